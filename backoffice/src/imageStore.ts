import { createHash } from "node:crypto";

// The keeping of product photos: every image a product ever had, by
// checksum. The state seeds its images through here and the image control
// stores new ones through here, so neither imports the other for it.

export interface ProductImage {
  checksum: string;
  contentType: string;
  byteSize: number;
  width: number;
  height: number;
}

export interface StoredImage {
  bytes: Buffer;
  contentType: string;
  width: number;
  height: number;
  /** Served instead of `bytes` when set: same size, other content. */
  served: Buffer | null;
}

export interface ImageInput {
  bytes: Uint8Array;
  contentType: string;
  width: number;
  height: number;
}

export function imageChecksum(bytes: Uint8Array): string {
  return createHash("sha256").update(bytes).digest("hex");
}

const whole = (n: unknown) => Number.isSafeInteger(n) && (n as number) >= 0;

function checkInput(input: ImageInput): void {
  if (!ArrayBuffer.isView(input.bytes) || input.bytes.byteLength === 0) throw new Error("an image needs bytes");
  if (typeof input.contentType !== "string" || !/^[a-z]+\/[a-z0-9.+-]+$/.test(input.contentType)) throw new Error("not a content type");
  if (!whole(input.width) || !whole(input.height)) throw new Error("not an image size");
}

/** Where the images are kept: the state's map of product id to images by checksum. */
export interface ImageShelf {
  readonly productImages: Map<string, Map<string, StoredImage>>;
}

/** Keeps the bytes under their checksum and answers the image record. */
export function storeProductImage(state: ImageShelf, productId: string, input: ImageInput): ProductImage {
  checkInput(input);
  const bytes = Buffer.from(input.bytes);
  const checksum = imageChecksum(bytes);
  let images = state.productImages.get(productId);
  if (!images) state.productImages.set(productId, (images = new Map()));
  images.set(checksum, { bytes, contentType: input.contentType, width: input.width, height: input.height, served: null });
  return { checksum, contentType: input.contentType, byteSize: bytes.length, width: input.width, height: input.height };
}

