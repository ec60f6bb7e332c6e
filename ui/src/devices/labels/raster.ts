// One-bit images for label text outside printable ASCII (and for the raster
// Data Matrix): thresholding, packing, word wrapping and the canvas
// rasteriser that draws with the interface's own packed fonts.
export interface RasterImage {
  hex: string; // upper-case hexadecimal, two digits a byte
  totalBytes: number;
  bytesPerRow: number;
  width: number;
  height: number;
}

export interface RasterizeRequest {
  fontFamily: string;
  fontSizePx: number;
  bold: boolean;
  maxWidthPx?: number;
  maxLines: number;
}

export type RasterizeText = (text: string, request: RasterizeRequest) => Promise<RasterImage> | RasterImage;

export class RasterUnavailableError extends Error {
  constructor() {
    super("2D canvas rendering context is unavailable in this environment");
    this.name = "RasterUnavailableError";
  }
}

// 1 is black. Luma above 127 is white; alpha is ignored.
export function thresholdPixels(rgba: ArrayLike<number>, width: number, height: number): Uint8Array {
  const bits = new Uint8Array(width * height);
  for (let i = 0; i < bits.length; i++) {
    const luma = 0.299 * rgba[i * 4]! + 0.587 * rgba[i * 4 + 1]! + 0.114 * rgba[i * 4 + 2]!;
    bits[i] = luma > 127 ? 0 : 1;
  }
  return bits;
}

const HEX = "0123456789ABCDEF";

// Row by row, eight pixels a byte, the first pixel in the most significant
// bit; the end of a row is padded with white.
export function packRaster(bits: ArrayLike<number>, width: number, height: number): RasterImage {
  const bytesPerRow = Math.ceil(width / 8);
  const bytes = new Uint8Array(bytesPerRow * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (bits[y * width + x]) bytes[y * bytesPerRow + (x >> 3)]! |= 0x80 >> (x & 7);
    }
  }
  let hex = "";
  for (const b of bytes) hex += HEX[b >> 4]! + HEX[b & 15]!;
  return { hex, totalBytes: bytes.length, bytesPerRow, width, height };
}

export function rasterBytes(image: RasterImage): Uint8Array {
  const out = new Uint8Array(image.totalBytes);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(image.hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

export type Measure = (text: string) => number;

export function ellipsize(line: string, measure: Measure, maximum: number, ellipsis = "…"): string {
  if (measure(ellipsis) > maximum) return "";
  const chars = Array.from(line);
  let lo = 0;
  let hi = chars.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(chars.slice(0, mid).join("") + ellipsis) <= maximum) lo = mid;
    else hi = mid - 1;
  }
  return chars.slice(0, lo).join("") + ellipsis;
}

export function wrapText(
  text: string,
  measure: Measure,
  maximumWidth: number,
  maximumLines: number,
  ellipsis = "…",
): string[] {
  if (!(Number.isFinite(maximumWidth) && maximumWidth > 0)) return [text];
  const allowed = Math.max(1, Math.trunc(maximumLines));
  const words = text.split(/\s+/).filter((w) => w.length > 0);
  if (words.length === 0) return [text];
  const lines: string[] = [];
  let current = "";
  for (const word of words) {
    const candidate = current ? `${current} ${word}` : word;
    if (measure(candidate) <= maximumWidth) {
      current = candidate;
      continue;
    }
    if (current) lines.push(current);
    current = "";
    if (measure(word) <= maximumWidth) {
      current = word;
      continue;
    }
    // A word wider than the line is broken between characters; each piece
    // keeps at least one character.
    let piece = "";
    for (const ch of Array.from(word)) {
      if (piece && measure(piece + ch) > maximumWidth) {
        lines.push(piece);
        piece = ch;
      } else {
        piece += ch;
      }
    }
    current = piece;
  }
  if (current) lines.push(current);
  if (lines.length === 0) return [""];
  if (lines.length <= allowed) return lines;
  const kept = lines.slice(0, allowed);
  kept[allowed - 1] = ellipsize(kept[allowed - 1]!, measure, maximumWidth, ellipsis);
  return kept;
}

const FAMILIES: Record<string, string> = {
  "sans-serif": "IBM Plex Sans, sans-serif",
  monospace: "IBM Plex Mono, monospace",
};

type Canvas2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

function makeContext(width: number, height: number): Canvas2D | null {
  if (typeof OffscreenCanvas !== "undefined") {
    const ctx = new OffscreenCanvas(width, height).getContext("2d");
    if (ctx) return ctx;
  }
  if (typeof document !== "undefined") {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext("2d");
    if (ctx) return ctx;
  }
  return null;
}

// The station's rasteriser: the packed Plex fonts, loaded before drawing.
export const rasterizeTextOnCanvas: RasterizeText = async (text, request) => {
  const font = `${request.bold ? 700 : 400} ${request.fontSizePx}px ${FAMILIES[request.fontFamily] ?? request.fontFamily}`;
  try {
    if (typeof document !== "undefined" && document.fonts) await document.fonts.load(font, text);
  } catch {
    // A font that cannot load falls back to the family's next choice.
  }
  const measurer = makeContext(1, 1);
  if (!measurer) throw new RasterUnavailableError();
  measurer.font = font;
  const measure: Measure = (t) => measurer.measureText(t).width;
  const maxWidth = request.maxWidthPx;
  const lines = maxWidth !== undefined && maxWidth > 0 ? wrapText(text, measure, maxWidth, request.maxLines) : [text];
  const lineHeight = Math.ceil(request.fontSizePx * 1.5);
  let width = Math.ceil(Math.max(...lines.map(measure)));
  if (maxWidth !== undefined && maxWidth > 0) width = Math.min(width, Math.ceil(maxWidth));
  width = Math.max(1, width);
  const height = lineHeight * lines.length;
  const ctx = makeContext(width, height);
  if (!ctx) throw new RasterUnavailableError();
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = "#000";
  ctx.font = font;
  ctx.textBaseline = "middle";
  lines.forEach((line, i) => ctx.fillText(line, 0, i * lineHeight + lineHeight / 2));
  const pixels = ctx.getImageData(0, 0, width, height).data;
  return packRaster(thresholdPixels(pixels, width, height), width, height);
};
