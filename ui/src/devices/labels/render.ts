// A checked label template and its field values become one label program in
// the printer's language. Text outside printable ASCII is drawn into a
// one-bit image and embedded, never sent as printer text.
//
// Field values and template literals come from the server. Nothing of them
// may turn into a printer command: text is escaped (ZPL) or quoted (TSPL),
// and barcode data that the language cannot carry is refused.
import { DomainError } from "../codes/domain-error";
import { GS } from "../codes/marking-code";
import { rasterBytes, wrapText, type RasterImage, type RasterizeText } from "./raster";
import { dataMatrixInput, dataMatrixSymbol, loadBarcodeEncoder, qrSymbol, rasterizeDuplicateCode } from "./symbols";
import {
  mmToDots,
  ptToDots,
  withPrinterDpi,
  type BarcodeElement,
  type FieldElement,
  type LabelFieldValues,
  type LabelTemplate,
  type LineElement,
  type TextElement,
} from "./template";
import { renderFieldText } from "./fields";

export type LabelLanguage = "zpl" | "tspl";

export interface RenderOptions {
  rasterizeText?: RasterizeText;
  dpi?: 203 | 300 | null;
  kmDataMatrix?: "raster";
}

const PRINTABLE_ASCII = /^[\x20-\x7e]*$/;

export function needsRaster(text: string): boolean {
  return !PRINTABLE_ASCII.test(text);
}

export function alignOffset(align: TextElement["align"], blockWidth: number | undefined, actualWidth: number): number {
  if (blockWidth === undefined) return 0;
  const free = blockWidth - actualWidth;
  if (align === "center") return Math.max(0, Math.round(free / 2));
  if (align === "right") return Math.max(0, free);
  return 0;
}

export function estimatedTextWidthMm(line: string, fontSizePt: number): number {
  return Math.max(Array.from(line).length, 1) * ((fontSizePt / 72) * 25.4) * 0.55;
}

async function rasterize(element: TextElement | FieldElement, text: string, dpi: number, options: RenderOptions): Promise<RasterImage> {
  if (!options.rasterizeText) {
    throw new DomainError(
      "RASTER_REQUIRED",
      `label text ${JSON.stringify(text)} contains characters outside printable ASCII and needs image rendering, but no rasterizeText dependency was provided`,
    );
  }
  return options.rasterizeText(text, {
    fontFamily: "sans-serif",
    fontSizePx: ptToDots(element.fontSizePt, dpi),
    bold: element.bold ?? false,
    ...(element.maxWidthMm !== undefined ? { maxWidthPx: mmToDots(element.maxWidthMm, dpi) } : {}),
    maxLines: element.maxLines ?? 1,
  });
}

function elementText(element: TextElement | FieldElement, values: LabelFieldValues): string {
  return element.kind === "text" ? element.text : renderFieldText(element.field, values, element.textFormat);
}

// Where a text element goes and what it prints; text outside printable
// ASCII comes back as its image, already aligned within the text block.
async function placeText(element: TextElement | FieldElement, values: LabelFieldValues, dpi: number, options: RenderOptions) {
  const x = mmToDots(element.xMm, dpi);
  const y = mmToDots(element.yMm, dpi);
  const text = elementText(element, values);
  const block = element.maxWidthMm !== undefined ? mmToDots(element.maxWidthMm, dpi) : undefined;
  if (!needsRaster(text)) return { x, y, text, block, raster: null };
  const image = await rasterize(element, text, dpi, options);
  return { x, y, text, block, raster: { x: x + alignOffset(element.align, block, image.width), image } };
}

function barcodeValue(element: BarcodeElement, values: LabelFieldValues): string {
  return typeof element.data === "string" ? (values[element.data] ?? "") : element.data.literal;
}

const unprintable = (value: string) =>
  new DomainError("LABEL_DATA_UNPRINTABLE", `barcode data ${JSON.stringify(value)} holds characters the printer cannot carry`);

// Barcode data travels as printer text: only Latin-1 without control
// characters, and GS where the symbology uses it as a separator.
function checkBarcodeData(value: string, allowGs: boolean): void {
  for (const ch of value) {
    const c = ch.codePointAt(0)!;
    if (c > 0xff || (c < 0x20 && !(allowGs && ch === GS)) || (c >= 0x7f && c < 0xa0)) throw unprintable(value);
  }
}

function lineGeometry(element: LineElement, dpi: number) {
  const t = mmToDots(element.thicknessMm, dpi);
  return {
    left: Math.min(mmToDots(element.xMm, dpi), mmToDots(element.x2Mm, dpi)),
    top: Math.min(mmToDots(element.yMm, dpi), mmToDots(element.y2Mm, dpi)),
    w: Math.max(mmToDots(Math.abs(element.x2Mm - element.xMm), dpi), t),
    h: Math.max(mmToDots(Math.abs(element.y2Mm - element.yMm), dpi), t),
    t,
  };
}

// Dots per module for a symbol of `count` modules that should span `extent`
// dots; the printer commands take the module size, not the symbol's side.
function moduleFor(extent: number, count: number, max = Infinity): number {
  return Math.min(max, Math.max(1, Math.floor(extent / count)));
}

// A field without a value (a product without an EGAIS code, the marking code
// on a box label) still prints its label: the encoder refuses empty data, so
// such a symbol is sized as the smallest one of its kind.
const SMALLEST_DATA_MATRIX = 10;
const SMALLEST_QR = 21;

function qrModules(value: string, eclevel: "M" | "Q"): number {
  return value === "" ? SMALLEST_QR : qrSymbol(value, eclevel).columns;
}

// ---------------------------------------------------------------- ZPL

const CODE128_INVOCATIONS: Record<string, string> = { ">": ">0", "^": "><", "~": ">=" };

function zplEscape(text: string): { fh: string; data: string } {
  if (!/[\^~_]/.test(text)) return { fh: "", data: text };
  const data = text.replace(/[\^~_]/g, (c) => "_" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
  return { fh: "^FH_", data };
}

// Characters that can serve as the Data Matrix escape character and as the
// field-hex indicator: "_" first, so the common case reads as usual.
const ESCAPE_CANDIDATES = "_`|{}@#$[]!&*=;";

function freeCharacter(value: string, taken = ""): string {
  for (const c of ESCAPE_CANDIDATES) if (!value.includes(c) && !taken.includes(c)) return c;
  throw unprintable(value);
}

// Data Matrix field data. The symbol's escape character introduces FNC1
// ("<escape>1", also written for every GS), and the field-hex indicator turns
// "^" and "~" into data; each is a character the value does not contain, so
// neither can misread the value, and the two never collide with each other.
function zplDataMatrixData(value: string, gs1: boolean): { escape: string; fh: string; data: string } {
  const escape = freeCharacter(value);
  const hex = /[\^~]/.test(value) ? freeCharacter(value, escape) : "";
  let data = gs1 ? escape + "1" : "";
  for (const ch of value) {
    if (ch === GS) data += escape + "1";
    else if (hex && (ch === "^" || ch === "~")) data += hex + ch.charCodeAt(0).toString(16).toUpperCase();
    else data += ch;
  }
  return { escape, fh: hex ? `^FH${hex}` : "", data };
}

function zplGraphic(x: number, y: number, image: RasterImage): string {
  return `^FO${x},${y}^GFA,${image.totalBytes},${image.totalBytes},${image.bytesPerRow},${image.hex}^FS`;
}

async function zplText(element: TextElement | FieldElement, values: LabelFieldValues, dpi: number, options: RenderOptions): Promise<string> {
  const { x, y, text, block, raster } = await placeText(element, values, dpi, options);
  if (raster) return zplGraphic(raster.x, y, raster.image);
  const h = ptToDots(element.fontSizePt, dpi);
  const justify = element.align === "center" ? "C" : element.align === "right" ? "R" : "L";
  const fb = block !== undefined ? `^FB${block},${element.maxLines ?? 1},0,${justify},0` : "";
  const { fh, data } = zplEscape(text);
  return `^FO${x},${y}^A0N,${h},${h}${fb}${fh}^FD${data}^FS`;
}

function zplBarcode(element: BarcodeElement, values: LabelFieldValues, dpi: number, options: RenderOptions): string {
  const x = mmToDots(element.xMm, dpi);
  const y = mmToDots(element.yMm, dpi);
  const size = mmToDots(element.sizeMm, dpi);
  const value = barcodeValue(element, values);
  const by = element.moduleWidthMm !== undefined ? `^BY${Math.min(10, Math.max(1, mmToDots(element.moduleWidthMm, dpi)))}` : "";
  switch (element.format) {
    case "code128": {
      checkBarcodeData(value, false);
      if (element.data === "sscc") return `^FO${x},${y}${by}^BCN,${size},N,N,N^FD>;>800${value}^FS`;
      // In Code 128 data ">" starts an invocation code; the three characters
      // that cannot be written as themselves have codes of their own.
      const data = value.replace(/[>^~]/g, (c) => CODE128_INVOCATIONS[c]!);
      return `^FO${x},${y}${by}^BCN,${size},N,N,N^FD${data}^FS`;
    }
    case "ean13": {
      checkBarcodeData(value, false);
      const { fh, data } = zplEscape(value);
      return `^FO${x},${y}${by}^BEN,${size}${fh}^FD${data}^FS`;
    }
    case "datamatrix": {
      const isCode = element.data === "km.code";
      if (isCode && options.kmDataMatrix === "raster") return zplGraphic(x, y, rasterizeDuplicateCode(value, size));
      checkBarcodeData(value, true);
      const symbol = value === "" ? null : dataMatrixSymbol(dataMatrixInput(value, isCode));
      const module = moduleFor(size, symbol ? Math.max(symbol.columns, symbol.rows) : SMALLEST_DATA_MATRIX);
      const shape = symbol ? `${symbol.columns},${symbol.rows}` : ",";
      const { escape, fh, data } = zplDataMatrixData(value, isCode);
      return `^FO${x},${y}^BXN,${module},200,${shape},,${escape}${fh}^FD${data}^FS`;
    }
    case "qr": {
      checkBarcodeData(value, false);
      const q = moduleFor(size, qrModules(value, "Q"), 10);
      const { fh, data } = zplEscape(value);
      return `^FO${x},${y}^BQN,2,${q}${fh}^FDQA,${data}^FS`;
    }
  }
}

export async function renderZpl(template: LabelTemplate, values: LabelFieldValues, options: RenderOptions = {}): Promise<string> {
  await loadBarcodeEncoder();
  const dpi = template.dpi;
  const lines = ["^XA", `^PW${mmToDots(template.widthMm, dpi)}`, `^LL${mmToDots(template.heightMm, dpi)}`];
  for (const element of template.elements) {
    switch (element.kind) {
      case "text":
      case "field":
        lines.push(await zplText(element, values, dpi, options));
        break;
      case "barcode":
        lines.push(zplBarcode(element, values, dpi, options));
        break;
      case "line": {
        const g = lineGeometry(element, dpi);
        lines.push(`^FO${g.left},${g.top}^GB${g.w},${g.h},${g.t}^FS`);
        break;
      }
      case "box":
        lines.push(
          `^FO${mmToDots(element.xMm, dpi)},${mmToDots(element.yMm, dpi)}^GB${mmToDots(element.widthMm, dpi)},${mmToDots(element.heightMm, dpi)},${mmToDots(element.thicknessMm, dpi)}^FS`,
        );
        break;
    }
  }
  lines.push("^XZ");
  return lines.join("\n") + "\n";
}

// ---------------------------------------------------------------- TSPL

// A double quote inside a TSPL string is written \["]; nothing else needs
// escaping once control characters are kept out.
function tsplQuote(text: string): string {
  return '"' + text.replace(/"/g, '\\["]') + '"';
}

function tsplBitmap(x: number, y: number, image: RasterImage): string {
  const bytes = rasterBytes(image);
  let body = "";
  // TSPL bitmaps are 0 for black.
  for (const b of bytes) body += String.fromCharCode(b ^ 0xff);
  return `BITMAP ${x},${y},${image.bytesPerRow},${image.height},0,${body}`;
}

async function tsplText(element: TextElement | FieldElement, values: LabelFieldValues, dpi: number, options: RenderOptions): Promise<string[]> {
  const { x, y, text, block, raster } = await placeText(element, values, dpi, options);
  if (raster) return [tsplBitmap(raster.x, y, raster.image)];
  const measure = (line: string) => estimatedTextWidthMm(line, element.fontSizePt);
  let lines = [text];
  if (element.maxWidthMm !== undefined) {
    // Printer text carries only ASCII, so a cut line ends in "..." here: "…"
    // would reach the printer as its low byte, an ampersand.
    const wrapped = wrapText(text, measure, element.maxWidthMm, element.maxLines ?? 1, "...");
    if (!(wrapped.length === 1 && wrapped[0] === text)) lines = wrapped;
  }
  const step = mmToDots((element.fontSizePt / 72) * 25.4 * 1.5, dpi);
  const p = String(element.fontSizePt);
  return lines.map((line, i) => {
    const offset = alignOffset(element.align, block, mmToDots(measure(line), dpi));
    return `TEXT ${x + offset},${y + i * step},"0",0,${p},${p},${tsplQuote(line)}`;
  });
}

function tsplBarcode(element: BarcodeElement, values: LabelFieldValues, dpi: number, options: RenderOptions): string {
  const x = mmToDots(element.xMm, dpi);
  const y = mmToDots(element.yMm, dpi);
  const size = mmToDots(element.sizeMm, dpi);
  const value = barcodeValue(element, values);
  const n = element.moduleWidthMm === undefined ? 2 : Math.max(1, mmToDots(element.moduleWidthMm, dpi));
  switch (element.format) {
    case "code128": {
      checkBarcodeData(value, false);
      // Start code C (!105) and FNC1 (!102) make it a GS1-128 symbol of AI 00.
      const data = element.data === "sscc" ? `!105!10200${value}` : value;
      return `BARCODE ${x},${y},"128",${size},0,0,${n},${n},${tsplQuote(data)}`;
    }
    case "ean13":
      checkBarcodeData(value, false);
      return `BARCODE ${x},${y},"EAN13",${size},0,0,${n},${n},${tsplQuote(value)}`;
    case "datamatrix":
      if (element.data === "km.code" && options.kmDataMatrix === "raster") {
        return tsplBitmap(x, y, rasterizeDuplicateCode(value, size));
      }
      checkBarcodeData(value, true);
      if (element.data === "km.code") {
        // A marking code is a GS1 Data Matrix: with "~" as the escape
        // character (c126) the data starts with FNC1 ("~1"), every GS is
        // written as FNC1 and a literal "~" as "~~".
        const data = "~1" + value.replace(/~/g, "~~").split(GS).join("~1");
        return `DMATRIX ${x},${y},${size},${size},c126,${tsplQuote(data)}`;
      }
      return `DMATRIX ${x},${y},${size},${size},${tsplQuote(value)}`;
    case "qr": {
      checkBarcodeData(value, false);
      const q = moduleFor(size, qrModules(value, "M"), 10);
      return `QRCODE ${x},${y},M,${q},A,0,${tsplQuote(value)}`;
    }
  }
}

export async function renderTspl(template: LabelTemplate, values: LabelFieldValues, options: RenderOptions = {}): Promise<string> {
  await loadBarcodeEncoder();
  const dpi = template.dpi;
  const lines = [`SIZE ${template.widthMm} mm, ${template.heightMm} mm`, "GAP 2 mm, 0 mm", "DIRECTION 1", "CLS"];
  for (const element of template.elements) {
    switch (element.kind) {
      case "text":
      case "field":
        lines.push(...(await tsplText(element, values, dpi, options)));
        break;
      case "barcode":
        lines.push(tsplBarcode(element, values, dpi, options));
        break;
      case "line": {
        const g = lineGeometry(element, dpi);
        lines.push(`BAR ${g.left},${g.top},${g.w},${g.h}`);
        break;
      }
      case "box": {
        const x = mmToDots(element.xMm, dpi);
        const y = mmToDots(element.yMm, dpi);
        lines.push(
          `BOX ${x},${y},${x + mmToDots(element.widthMm, dpi)},${y + mmToDots(element.heightMm, dpi)},${mmToDots(element.thicknessMm, dpi)}`,
        );
        break;
      }
    }
  }
  lines.push("PRINT 1");
  return lines.join("\n") + "\n";
}

// Each character of the program becomes one byte: the low 8 bits of its
// UTF-16 code unit. The language is the printer's, not the template's.
export async function renderLabel(
  template: LabelTemplate,
  values: LabelFieldValues,
  language: LabelLanguage,
  rasterizeText?: RasterizeText,
  options: Omit<RenderOptions, "rasterizeText"> = {},
): Promise<Uint8Array> {
  const effective = withPrinterDpi(template, options.dpi);
  const all: RenderOptions = { ...options, ...(rasterizeText ? { rasterizeText } : {}) };
  const program = language === "tspl" ? await renderTspl(effective, values, all) : await renderZpl(effective, values, all);
  const bytes = new Uint8Array(program.length);
  for (let i = 0; i < program.length; i++) bytes[i] = program.charCodeAt(i) & 0xff;
  return bytes;
}
