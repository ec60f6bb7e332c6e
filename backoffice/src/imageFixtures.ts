import { readFileSync } from "node:fs";

// The product photos of the seeded world, drawn by
// fixtures/product-images/make-fixtures.py and committed beside it.

export interface ImageFixture {
  bytes: Buffer;
  contentType: string;
  width: number;
  height: number;
}

function fixture(file: string, contentType: string): ImageFixture {
  return { bytes: readFileSync(new URL(`../fixtures/product-images/${file}`, import.meta.url)), contentType, width: 48, height: 48 };
}

/** A blue bottle on white (WebP), its green successor (WebP) and a raspberry cup on transparency (PNG). */
export const IMAGE_FIXTURES = {
  kefirBlue: fixture("kefir-blue.webp", "image/webp"),
  kefirGreen: fixture("kefir-green.webp", "image/webp"),
  yogurtRaspberry: fixture("yogurt-raspberry.png", "image/png"),
} as const;
