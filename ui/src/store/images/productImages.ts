// Product photos on the station. The server names each product's current
// image by checksum in its bundle; the bytes are fetched once and kept in
// two places, a row of `station_product_images` and an entry of the
// browser view's Cache Storage, and `product_mirror.image_pointer_checksum`
// says which copy is in use. Every copy is checked against the server's
// checksum, type and size before anything uses it, and a copy that fails
// is removed from where it was found. Only WebP is shown from the database
// copy. Nothing here fails its caller: errors are logged and read as
// "no image", so a missing photo never stops the floor.
import { AnswerTooLargeError, apiPath, type StationApiClient } from "../../link/api";
import type { StationDb } from "../station-db";

export const PRODUCT_IMAGE_CACHE = "dorvane-station-product-images-v1";
/** Cache keys live under a host of the reserved ".invalid" domain, which
 * never resolves, so an entry can never be mistaken for a real fetch. */
export const PRODUCT_IMAGE_CACHE_BASE = "https://station-cache.invalid";
export const IMAGE_SLICE_BYTES = 32_768;
export const SHOWN_DB_CONTENT_TYPE = "image/webp";

export const METADATA_MISMATCH = "station product image metadata mismatch";
export const CHECKSUM_MISMATCH = "station product image checksum mismatch";
export const INVALID_CACHED_CONTENT_TYPE = "invalid cached image content type";
export const CACHE_STORAGE_UNAVAILABLE = "Cache Storage unavailable";

export const IMAGE_SYNC_FAILED_LOG = "station: product image sync failed";
export const IMAGE_LISTENER_FAILED_LOG = "station: product image cache listener failed";
export const IMAGE_PREFETCH_FAILED_LOG = "station: product image prefetch failed";
export const IMAGE_CACHE_CLEAR_FAILED_LOG = "station: product image cache clear failed";

/** What the server says of a product's image. */
export interface ProductImageMeta {
  readonly checksum: string;
  readonly contentType: string;
  readonly byteSize: number;
  readonly width: number;
  readonly height: number;
}

type Checked = Pick<ProductImageMeta, "checksum" | "contentType" | "byteSize">;

/** A product as a bundle or the shift list describes it: `image` absent is
 * "not known to this server", null is "no image". */
export interface ImageProduct {
  readonly id: string;
  readonly image?: ProductImageMeta | null;
}

/** Answers true when the work should stop. */
export type CancelCheck = () => boolean;

type ImageDb = Pick<StationDb, "run" | "all">;
type DownloadClient = Pick<StationApiClient, "download">;

// --- bytes -------------------------------------------------------------

/** Standard base64 of the bytes, made a slice at a time so that no call
 * gets more arguments than the browser view allows. */
export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let start = 0; start < bytes.length; start += IMAGE_SLICE_BYTES) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(start, start + IMAGE_SLICE_BYTES) as unknown as number[]));
  }
  return btoa(parts.join(""));
}

/** The bytes of a base64 text; fails on a text that is not base64. */
export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function hex(buffer: ArrayBuffer): string {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Fails with the metadata text when type or size differ, then with the
 * checksum text when the digest of the bytes differs. */
export async function verifyProductImage(blob: Blob, meta: Checked): Promise<void> {
  if (blob.type !== meta.contentType || blob.size !== meta.byteSize) throw new Error(METADATA_MISMATCH);
  const digest = hex(await crypto.subtle.digest("SHA-256", new Uint8Array(await blob.arrayBuffer())));
  if (digest !== meta.checksum) throw new Error(CHECKSUM_MISMATCH);
}

async function verified(blob: Blob, meta: Checked): Promise<boolean> {
  try {
    await verifyProductImage(blob, meta);
    return true;
  } catch {
    return false;
  }
}

// --- the database copy -------------------------------------------------

/** The verified database copy of `checksum`, or null. A row of another
 * type than WebP, or one that fails verification against `meta` (or
 * without it against the checksum, WebP and the row's own size), is
 * deleted and read as missing. */
async function readDbCopy(db: ImageDb, checksum: string, meta?: Checked): Promise<Blob | null> {
  const rows = await db.all<{ content_type: unknown; byte_size: unknown; bytes_base64: unknown }>(
    "SELECT content_type, byte_size, bytes_base64 FROM station_product_images WHERE checksum = ?",
    [checksum],
  );
  const row = rows[0];
  if (!row) return null;
  const blob = dbBlob(row);
  const expected = meta ?? { checksum, contentType: SHOWN_DB_CONTENT_TYPE, byteSize: Number(row.byte_size) };
  if (blob !== null && (await verified(blob, expected))) return blob;
  await db.run("DELETE FROM station_product_images WHERE checksum = ?", [checksum]);
  return null;
}

function dbBlob(row: { content_type: unknown; bytes_base64: unknown }): Blob | null {
  try {
    if (row.content_type !== SHOWN_DB_CONTENT_TYPE) throw new Error(INVALID_CACHED_CONTENT_TYPE);
    if (typeof row.bytes_base64 !== "string") return null;
    return new Blob([base64ToBytes(row.bytes_base64) as BlobPart], { type: SHOWN_DB_CONTENT_TYPE });
  } catch {
    return null;
  }
}

async function writeDbCopy(db: ImageDb, checksum: string, blob: Blob): Promise<void> {
  const base64 = bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
  await db.run(
    `INSERT INTO station_product_images (checksum, content_type, byte_size, bytes_base64) VALUES (?, ?, ?, ?)
     ON CONFLICT (checksum) DO UPDATE SET content_type = excluded.content_type, byte_size = excluded.byte_size,
       bytes_base64 = excluded.bytes_base64`,
    [checksum, blob.type, blob.size, base64],
  );
}

// --- the cache copy ----------------------------------------------------

function productKeyPrefix(productId: string): string {
  return new URL(`${PRODUCT_IMAGE_CACHE_BASE}/product-images/${encodeURIComponent(productId)}/`).href;
}

/** The synthetic address an image is kept under in Cache Storage. */
export function productImageCacheKey(productId: string, checksum: string): string {
  return `${PRODUCT_IMAGE_CACHE_BASE}/product-images/${encodeURIComponent(productId)}/${encodeURIComponent(checksum)}`;
}

function cacheStorage(): CacheStorage {
  const storage = (globalThis as { caches?: CacheStorage }).caches;
  if (!storage) throw new Error(CACHE_STORAGE_UNAVAILABLE);
  return storage;
}

async function openCache(): Promise<Cache> {
  return cacheStorage().open(PRODUCT_IMAGE_CACHE);
}

async function readCacheCopy(productId: string, meta: Checked): Promise<Blob | null> {
  try {
    const cache = await openCache();
    const key = productImageCacheKey(productId, meta.checksum);
    const response = await cache.match(key);
    if (!response) return null;
    const blob = await response.blob();
    if (await verified(blob, meta)) return blob;
    await cache.delete(key);
    return null;
  } catch {
    return null;
  }
}

async function putCacheCopy(productId: string, checksum: string, blob: Blob): Promise<void> {
  try {
    const cache = await openCache();
    await cache.put(productImageCacheKey(productId, checksum), new Response(blob, { headers: { "Content-Type": blob.type } }));
  } catch {
    // The database copy is enough; a cache that refuses is no failure.
  }
}

async function deleteProductCacheEntries(productId: string): Promise<void> {
  try {
    const cache = await openCache();
    const prefix = productKeyPrefix(productId);
    for (const request of await cache.keys()) {
      if (request.url.startsWith(prefix)) await cache.delete(request);
    }
  } catch {
    // Without Cache Storage there is nothing to remove.
  }
}

// --- listeners and in-flight syncs -------------------------------------

const listeners = new Set<(productId: string) => void>();
const inFlight = new Set<Promise<void>>();

/** Called with a product id whenever that product's image changes; answers
 * the function that removes the listener. */
export function onProductImageChange(listener: (productId: string) => void): () => void {
  const entry = (productId: string) => listener(productId);
  listeners.add(entry);
  return () => void listeners.delete(entry);
}

function notify(productId: string): void {
  for (const listener of [...listeners]) {
    try {
      listener(productId);
    } catch (error) {
      console.warn(IMAGE_LISTENER_FAILED_LOG, error);
    }
  }
}

/** Keeps a running sync in the in-flight set until it settles. */
export function trackProductImageSync(sync: Promise<unknown>): void {
  const settled = sync.then(
    () => undefined,
    () => undefined,
  );
  inFlight.add(settled);
  void settled.then(() => inFlight.delete(settled));
}

/** Resolves when every tracked sync (and any tracked meanwhile) has settled. */
export async function awaitProductImageSyncs(): Promise<void> {
  while (inFlight.size > 0) await Promise.all([...inFlight]);
}

// --- the operations ----------------------------------------------------

function imagePath(productId: string, checksum: string): string {
  return apiPath`/station/products/${productId}/image/${checksum}`;
}

async function fetchVerified(client: DownloadClient, productId: string, meta: Checked): Promise<Blob> {
  // The bundle declared the size: a longer answer is not this image, is not
  // read past it, and fails as any other size would.
  let blob: Blob;
  try {
    blob = await client.download(imagePath(productId, meta.checksum), meta.byteSize);
  } catch (err) {
    if (err instanceof AnswerTooLargeError && err.limit === meta.byteSize) throw new Error(METADATA_MISMATCH);
    throw err;
  }
  await verifyProductImage(blob, meta);
  return blob;
}

class Cancelled extends Error {}

/** Brings the product's current image into both stores and points the
 * product at it. Never fails: errors are logged, a cancellation ends it
 * quietly. */
export async function syncProductImage(db: ImageDb, client: DownloadClient, product: ImageProduct, isCancelled: CancelCheck): Promise<void> {
  const step = () => {
    if (isCancelled()) throw new Cancelled();
  };
  try {
    step();
    if (!Object.prototype.hasOwnProperty.call(product, "image") || product.image === undefined) return;
    const meta = product.image;
    if (meta === null) {
      await db.run("UPDATE product_mirror SET image_pointer_checksum = NULL WHERE id = ?", [product.id]);
      step();
      await deleteProductCacheEntries(product.id);
      return;
    }
    step();
    const before = await db.all<{ pointer: unknown }>("SELECT image_pointer_checksum AS pointer FROM product_mirror WHERE id = ?", [product.id]);
    const remembered = before[0]?.pointer ?? null;

    step();
    let stored = false;
    if ((await readDbCopy(db, meta.checksum, meta)) === null) {
      step();
      const cached = await readCacheCopy(product.id, meta);
      step();
      if (cached !== null) {
        await writeDbCopy(db, meta.checksum, cached);
      } else {
        const blob = await fetchVerified(client, product.id, meta);
        step();
        await writeDbCopy(db, meta.checksum, blob);
        step();
        await putCacheCopy(product.id, meta.checksum, blob);
      }
      stored = true;
    }

    step();
    // A newer bundle may have named another image meanwhile: the pointer
    // moves only while the product still names this one.
    await db.run("UPDATE product_mirror SET image_pointer_checksum = ?1 WHERE id = ?2 AND image_checksum = ?1", [meta.checksum, product.id]);
    // A copy stored again under a pointer that already named it is news
    // too: a card that read while the copy was missing (a restart's first
    // read racing this sync) shows its monogram until it is told.
    if (remembered !== meta.checksum || stored) notify(product.id);
  } catch (error) {
    // A sync overtaken while it waited (a download that failed after a
    // newer bundle took over, say) ends as quietly as one that saw it first.
    if (error instanceof Cancelled || isCancelled()) return;
    console.warn(IMAGE_SYNC_FAILED_LOG, error);
  }
}

/** Fetches the image into the stores unless a valid copy is there; never
 * moves the pointer and never fails. */
export async function prefetchProductImage(
  client: DownloadClient,
  product: ImageProduct,
  isCancelled: CancelCheck = () => false,
  db?: ImageDb,
): Promise<void> {
  const meta = product.image;
  if (!meta || isCancelled()) return;
  try {
    if (db && (await readDbCopy(db, meta.checksum, meta)) !== null) return;
    if (isCancelled()) return;
    const cached = await readCacheCopy(product.id, meta);
    if (isCancelled()) return;
    if (cached !== null) {
      if (db) await writeDbCopy(db, meta.checksum, cached);
      return;
    }
    const blob = await fetchVerified(client, product.id, meta);
    if (isCancelled()) return;
    if (db) await writeDbCopy(db, meta.checksum, blob);
    await putCacheCopy(product.id, meta.checksum, blob);
  } catch (error) {
    console.warn(IMAGE_PREFETCH_FAILED_LOG, error);
  }
}

function storedText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

function storedWhole(value: unknown): number | null {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : null;
}

/** The image the product points at, or null. */
export async function readProductImage(db: ImageDb, productId: string, meta?: ProductImageMeta): Promise<Blob | null> {
  try {
    const rows = await db.all<Record<string, unknown>>(
      `SELECT image_pointer_checksum, image_checksum, image_content_type, image_byte_size, image_width, image_height
         FROM product_mirror WHERE id = ?`,
      [productId],
    );
    const row = rows[0];
    const pointer = storedText(row?.image_pointer_checksum);
    if (!row || pointer === null) return null;
    const fromDb = await readDbCopy(db, pointer, meta?.checksum === pointer ? meta : undefined);
    if (fromDb !== null) return fromDb;
    if (meta) return await readCacheCopy(productId, meta);
    const stored = {
      checksum: storedText(row.image_checksum),
      contentType: storedText(row.image_content_type),
      byteSize: storedWhole(row.image_byte_size),
      width: storedWhole(row.image_width),
      height: storedWhole(row.image_height),
    };
    const usable =
      stored.checksum === pointer && stored.contentType === SHOWN_DB_CONTENT_TYPE && stored.byteSize !== null && stored.width !== null && stored.height !== null;
    return usable ? await readCacheCopy(productId, { checksum: pointer, contentType: SHOWN_DB_CONTENT_TYPE, byteSize: stored.byteSize! }) : null;
  } catch {
    return null;
  }
}

/** A verified copy of the described image, from the database (when given)
 * or the cache, or null. */
export async function readCachedProductImage(productId: string, meta: ProductImageMeta, db?: ImageDb): Promise<Blob | null> {
  try {
    if (db) {
      const fromDb = await readDbCopy(db, meta.checksum, meta);
      if (fromDb !== null) return fromDb;
    }
    return await readCacheCopy(productId, meta);
  } catch {
    return null;
  }
}

/** Clears every pointer, every database copy and the whole cache. A
 * database failure is passed on, so a wipe never counts as done while
 * copies remain; a cache that cannot be cleared is only logged. */
export async function clearProductImageCache(db: ImageDb): Promise<void> {
  await db.run("UPDATE product_mirror SET image_pointer_checksum = NULL WHERE image_pointer_checksum IS NOT NULL");
  await db.run("DELETE FROM station_product_images");
  const storage = (globalThis as { caches?: CacheStorage }).caches;
  if (!storage) return;
  try {
    await storage.delete(PRODUCT_IMAGE_CACHE);
  } catch (error) {
    console.warn(IMAGE_CACHE_CLEAR_FAILED_LOG, error);
  }
}
