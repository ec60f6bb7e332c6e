import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// The product photos of the seeded world, drawn by
// fixtures/product-images/make-fixtures.py and committed beside it.

export interface ImageFixture {
  bytes: Buffer;
  contentType: string;
  width: number;
  height: number;
}

// A plain path, not `new URL(…, import.meta.url)`: bundlers that load this
// module for the interface's tests would take that form for an asset import.
const folder = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "product-images");

function fixture(file: string, contentType: string): ImageFixture {
  return { bytes: readFileSync(join(folder, file)), contentType, width: 48, height: 48 };
}

/** A blue bottle on white (WebP), its green successor (WebP) and a raspberry cup on transparency (PNG). */
export const IMAGE_FIXTURES = {
  kefirBlue: fixture("kefir-blue.webp", "image/webp"),
  kefirGreen: fixture("kefir-green.webp", "image/webp"),
  yogurtRaspberry: fixture("yogurt-raspberry.png", "image/png"),
} as const;
