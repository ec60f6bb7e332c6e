// Barcode symbols built with the barcode encoder: the module matrix of a
// Data Matrix or QR code (to size the printer's own symbol, or to draw it as
// a bitmap) and the Code 128 preview for screens.
//
// The encoder is nearly half of the interface's script, and no screen
// before the floor needs it, so it is loaded on first use: the label
// renderers wait for it, and the symbol functions below answer only once
// it is there.
import type bwipjsModule from "bwip-js/browser";

import { DomainError } from "../codes/domain-error";
import { GS, parseCompleteMarkingCode } from "../codes/marking-code";
import { packRaster, type RasterImage } from "./raster";

export interface ModuleMatrix {
  columns: number;
  rows: number;
  modules: ArrayLike<number>; // row-major, 1 is dark
}

interface RawSymbol {
  pixs: number[];
  pixx: number;
  pixy: number;
}

// The encoder answered, but not with the one symbol asked for: unlike a
// refusal of the data, this is a fault of the symbol's geometry.
class SymbolCountError extends Error {
  constructor() {
    super("unexpected symbol count");
  }
}

type Encoder = typeof bwipjsModule;
let encoder: Encoder | null = null;
let loading: Promise<void> | null = null;

export const BARCODE_ENCODER_NOT_LOADED = "the barcode encoder is not loaded";

/** Loads the encoder once; a failed load is tried again by the next call. */
export function loadBarcodeEncoder(): Promise<void> {
  loading ??= import("bwip-js/browser").then(
    (module) => {
      encoder = module.default;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

export const barcodeEncoderLoaded = (): boolean => encoder !== null;

function loadedEncoder(): Encoder {
  if (!encoder) throw new Error(BARCODE_ENCODER_NOT_LOADED);
  return encoder;
}

function encode(bcid: string, text: string, extra: Record<string, unknown> = {}): ModuleMatrix {
  const raw = loadedEncoder().raw({ bcid, text, ...extra } as Parameters<Encoder["raw"]>[0]) as unknown as RawSymbol[];
  if (!Array.isArray(raw) || raw.length !== 1) throw new SymbolCountError();
  const s = raw[0]!;
  return { columns: s.pixx, rows: s.pixy, modules: s.pixs };
}

// The encoder's FNC1 syntax: every caret of the data is doubled.
const escapeCarets = (text: string) => text.replace(/\^/g, "^^");

// The GS1 Data Matrix input of a marking code: FNC1, AI 01 and 21, then each
// trailing AI behind its own FNC1 (which a reader reports as GS).
export function gs1DataMatrixInput(code: { gtin14: string; serial: string; ais: Record<string, string> }, order?: string[]): string {
  let text = "^FNC101" + code.gtin14 + "21" + escapeCarets(code.serial);
  for (const ai of order ?? Object.keys(code.ais)) text += "^FNC1" + ai + escapeCarets(code.ais[ai]!);
  return text;
}

// The input for data that is not a parsed marking code: a leading FNC1 when
// `gs1` is set, every GS as FNC1.
export function dataMatrixInput(data: string, gs1: boolean): string {
  return (gs1 ? "^FNC1" : "") + data.split(GS).map(escapeCarets).join("^FNC1");
}

export function dataMatrixSymbol(input: string): ModuleMatrix {
  return encode("datamatrix", input, { parsefnc: true });
}

export function qrSymbol(data: string, eclevel: "M" | "Q"): ModuleMatrix {
  return encode("qrcode", data, { eclevel });
}

export const RASTER_EXTENT_LIMIT = 3543; // 300 mm at 300 dpi

const tooSmall = () =>
  new DomainError("DUPLICATE_LABEL_TOO_SMALL", "Cannot fit the product code in the requested raster extent");

// The marking code as a GS1 Data Matrix bitmap of extent × extent dots,
// centred, with at least one module of quiet zone around the symbol.
export function rasterizeDuplicateCode(codeText: string, extent: number): RasterImage {
  const code = parseCompleteMarkingCode(codeText);
  if (!Number.isInteger(extent) || extent < 1 || extent > RASTER_EXTENT_LIMIT) throw tooSmall();
  const order = parseOrder(code.raw);
  const badGeometry = () => new DomainError("DUPLICATE_LABEL_ENCODING_FAILED", "Unexpected product label symbol geometry");
  let symbol: ModuleMatrix;
  try {
    symbol = dataMatrixSymbol(gs1DataMatrixInput(code, order));
  } catch (error) {
    if (error instanceof SymbolCountError) throw badGeometry();
    throw new DomainError("DUPLICATE_LABEL_ENCODING_FAILED", "Unable to encode the product label");
  }
  const { columns, rows, modules } = symbol;
  if (!(columns >= 1 && columns <= 144 && rows >= 1 && rows <= 144) || modules?.length !== columns * rows) {
    throw badGeometry();
  }
  const module = Math.floor(extent / (Math.max(columns, rows) + 2));
  if (module < 1) throw tooSmall();
  const left = Math.floor((extent - columns * module) / 2);
  const top = Math.floor((extent - rows * module) / 2);
  const bits = new Uint8Array(extent * extent);
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < columns; c++) {
      if (!modules[r * columns + c]) continue;
      for (let dy = 0; dy < module; dy++) {
        bits.fill(1, (top + r * module + dy) * extent + left + c * module, (top + r * module + dy) * extent + left + (c + 1) * module);
      }
    }
  }
  return packRaster(bits, extent, extent);
}

// The trailing AIs in the order the code carries them.
function parseOrder(raw: string): string[] {
  return raw
    .split(GS)
    .slice(1)
    .map((segment) => segment.slice(0, 2));
}

// A Code 128 drawing for screens: the encoder's scale 2, bars 10 mm high,
// the human-readable text centred under the bars unless switched off.
export function code128Preview(text: string, includeText = true): string {
  return loadedEncoder().toSVG({
    bcid: "code128",
    text,
    scale: 2,
    height: 10,
    includetext: includeText,
    textxalign: "center",
  });
}
