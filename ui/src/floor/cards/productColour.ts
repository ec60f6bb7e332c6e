// The colour of a product on its cards: the dominant hue of its photo when
// the photo has one, else a hue derived from the GTIN, so that the same
// product looks the same on every station and after every restart.

/** How the photo is drawn for its accent, and what counts in it. */
export const ACCENT_SIZE = 16;
const BORDER_PIXELS = ACCENT_SIZE * 4 - 4;
const OPAQUE_ALPHA = 250;
const OPAQUE_BORDER_SHARE = 0.75;
const BINS = 12;
const BIN_DEGREES = 360 / BINS;
const MIN_BIN_WEIGHT = 0.5;

export interface ProductAccent {
  /** 0 to 359, or null when the photo has no dominant hue. */
  readonly hue: number | null;
  /** Whether the photo fills its square edge to edge. */
  readonly opaque: boolean;
}

/** FNV-1a over the UTF-16 code units of the GTIN text, modulo 360. */
export function gtinHue(gtin: string): number {
  let hash = 2166136261;
  for (let i = 0; i < gtin.length; i++) {
    hash ^= gtin.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return (hash >>> 0) % 360;
}

function isBorder(index: number): boolean {
  const x = index % ACCENT_SIZE;
  const y = Math.floor(index / ACCENT_SIZE);
  return x === 0 || y === 0 || x === ACCENT_SIZE - 1 || y === ACCENT_SIZE - 1;
}

function hueOf(r: number, g: number, b: number, max: number, delta: number): number {
  let hue: number;
  if (max === r) hue = 60 * (((g - b) / delta) % 6);
  else if (max === g) hue = 60 * ((b - r) / delta + 2);
  else hue = 60 * ((r - g) / delta + 4);
  return hue < 0 ? hue + 360 : hue;
}

/** The accent of 16 × 16 RGBA pixels (row by row, four bytes each). */
export function accentFromPixels(pixels: ArrayLike<number>): ProductAccent {
  const weights = new Array<number>(BINS).fill(0);
  const weightedHues = new Array<number>(BINS).fill(0);
  let opaqueBorder = 0;
  const count = Math.min(ACCENT_SIZE * ACCENT_SIZE, Math.floor(pixels.length / 4));
  for (let i = 0; i < count; i++) {
    const r = pixels[i * 4]!;
    const g = pixels[i * 4 + 1]!;
    const b = pixels[i * 4 + 2]!;
    const a = pixels[i * 4 + 3]!;
    if (isBorder(i) && a > OPAQUE_ALPHA) opaqueBorder++;
    if (a < 128) continue;
    const max = Math.max(r, g, b);
    const min = Math.min(r, g, b);
    if (max > 235 && min > 210) continue; // near white
    if (max < 30) continue; // near black
    if (max - min < 24) continue; // grey
    const hue = hueOf(r, g, b, max, max - min);
    const weight = (max - min) / 255;
    const bin = Math.min(BINS - 1, Math.floor(hue / BIN_DEGREES));
    weights[bin]! += weight;
    weightedHues[bin]! += weight * hue;
  }
  let best = 0;
  for (let bin = 1; bin < BINS; bin++) if (weights[bin]! > weights[best]!) best = bin;
  const weight = weights[best]!;
  const hue = weight < MIN_BIN_WEIGHT ? null : Math.round(weightedHues[best]! / weight) % 360;
  return { hue, opaque: opaqueBorder >= OPAQUE_BORDER_SHARE * BORDER_PIXELS };
}

/** The hue a card is tinted with: the photo's, else the GTIN's, else none. */
export function productHue(accent: ProductAccent | null, gtin: string | null | undefined): number | null {
  if (accent?.hue !== null && accent?.hue !== undefined) return accent.hue;
  return gtin ? gtinHue(gtin) : null;
}

// Accents by image checksum, for the life of the program: a photo is drawn
// for its colour once, however often its cards are drawn.
const accents = new Map<string, Promise<ProductAccent | null>>();

async function drawPixels(blob: Blob): Promise<Uint8ClampedArray | null> {
  if (typeof createImageBitmap !== "function" || typeof document === "undefined") return null;
  const bitmap = await createImageBitmap(blob);
  try {
    const canvas = document.createElement("canvas");
    canvas.width = ACCENT_SIZE;
    canvas.height = ACCENT_SIZE;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return null;
    context.drawImage(bitmap, 0, 0, ACCENT_SIZE, ACCENT_SIZE);
    return context.getImageData(0, 0, ACCENT_SIZE, ACCENT_SIZE).data;
  } finally {
    bitmap.close();
  }
}

/** The accent of a photo, or null when this view cannot decode images. */
export function imageAccent(blob: Blob, checksum: string): Promise<ProductAccent | null> {
  let accent = accents.get(checksum);
  if (!accent) {
    accent = drawPixels(blob).then(
      (pixels) => (pixels === null ? null : accentFromPixels(pixels)),
      () => null,
    );
    accents.set(checksum, accent);
  }
  return accent;
}
