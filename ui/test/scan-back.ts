// Reads a printed label back as a scanner would: the ZPL is drawn by an
// independent ZPL renderer and the picture read by an independent barcode
// decoder, both from disk.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { ready } from "zpl-renderer-js";
import { prepareZXingModule, readBarcodes } from "zxing-wasm/reader";

const require = createRequire(import.meta.url);
let prepared = false;

export interface LabelSize {
  widthMm: number;
  heightMm: number;
  dpi: 203 | 300;
}

/** The barcodes of a ZPL label, as `{format, text}`. */
/** A code read off a label: its format, its text, and the symbology identifier a scanner sends before it ("]d2" for a GS1 Data Matrix). */
export interface ScannedCode {
  format: string;
  text: string;
  symbology: string;
}

export async function scanBackZpl(zpl: string, size: LabelSize): Promise<ScannedCode[]> {
  if (!prepared) {
    // The decoder would fetch its module from the network; it is on disk.
    prepareZXingModule({ overrides: { wasmBinary: readFileSync(require.resolve("zxing-wasm/reader/zxing_reader.wasm")) } });
    prepared = true;
  }
  const { api } = await ready;
  const png = Buffer.from(await api.zplToBase64Async(zpl, size.widthMm, size.heightMm, size.dpi === 300 ? 12 : 8), "base64");
  const found = await readBarcodes(new Uint8Array(png), { formats: ["Code128", "DataMatrix", "QRCode"], tryHarder: true, textMode: "Plain" });
  return found.map((r) => ({ format: r.format, text: r.text, symbology: r.symbologyIdentifier }));
}
