// @vitest-environment node
// Product photos from the real test server into the real database, through
// the development host's SQL facility and the station's own API client.
// Node has no Cache Storage, so the database copy stands alone here.
import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { IMAGE_FIXTURES, SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { patience } from "../../../test/patience";
import { createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { ingestShiftBundle, parseShiftBundle, type BundleProduct } from "../ingest";
import { downloadShiftBundle, awaitShiftBundleDownloads } from "../../link/shiftBundle";
import { applyMigrations } from "../migrations";
import { createStationDb, type StationDb } from "../station-db";
import {
  awaitProductImageSyncs,
  bytesToBase64,
  CHECKSUM_MISMATCH,
  clearProductImageCache,
  IMAGE_LISTENER_FAILED_LOG,
  IMAGE_PREFETCH_FAILED_LOG,
  IMAGE_SYNC_FAILED_LOG,
  METADATA_MISMATCH,
  onProductImageChange,
  prefetchProductImage,
  readCachedProductImage,
  readProductImage,
  syncProductImage,
  trackProductImageSync,
  type CancelCheck,
  type ImageProduct,
} from ".";

connectedDevhost();

const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const API_KEY = "key-of-the-station";
const W = SHIFT_WORLD;
const KEFIR = W.products.kefir;
const YOGURT = W.products.yogurt;
const KEFIR_SHIFT = W.shifts.aggregationWithPallets;
const YOGURT_SHIFT = W.shifts.aggregation;
const { kefirBlue: blue, kefirGreen: green, yogurtRaspberry: raspberry } = IMAGE_FIXTURES;
const sha = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");

function seed(): SeedData {
  return {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, "2026-12-16"),
  };
}

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let changes: string[];
let stopListening: () => void;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  generation = createCredentialGeneration(API_KEY);
  await db.run("DELETE FROM shift_mirror; DELETE FROM product_mirror; DELETE FROM station_product_images;");
  changes = [];
  stopListening = onProductImageChange((id) => changes.push(id));
});
afterEach(async () => {
  stopListening();
  await awaitShiftBundleDownloads();
  await awaitProductImageSyncs();
  await bo.control.reset(seed());
  vi.restoreAllMocks();
});

const imagePath = (productId: string, checksum: string) => `/station/products/${productId}/image/${checksum}`;
const downloads = () => bo.control.requests().filter((r) => r.path.startsWith("/station/products/"));
const goOn: CancelCheck = () => false;

/** The shift's bundle from the server, written into the mirror as the download would. */
async function ingest(shiftId: string): Promise<BundleProduct> {
  const bundle = parseShiftBundle(await client.get(`/shifts/${shiftId}/bundle`));
  await ingestShiftBundle(db, bundle, "full");
  return bundle.product;
}

async function pointer(productId: string): Promise<unknown> {
  return (await db.all<{ p: unknown }>("SELECT image_pointer_checksum AS p FROM product_mirror WHERE id = ?", [productId]))[0]?.p;
}

const rows = () => db.all<{ checksum: string; content_type: string; byte_size: number }>("SELECT checksum, content_type, byte_size FROM station_product_images ORDER BY checksum");

async function bytesOf(blob: Blob | null): Promise<Buffer | null> {
  return blob === null ? null : Buffer.from(await blob.arrayBuffer());
}

describe("a sync", () => {
  it("brings a WebP photo in with one download, one row, the pointer and one notice; a second sync does nothing", async () => {
    const product = await ingest(KEFIR_SHIFT);
    await syncProductImage(db, client, product, goOn);
    expect(downloads().map((r) => [r.path, r.status])).toEqual([[imagePath(KEFIR, sha(blue.bytes)), 200]]);
    expect(await rows()).toEqual([{ checksum: sha(blue.bytes), content_type: "image/webp", byte_size: blue.bytes.length }]);
    expect(await pointer(KEFIR)).toBe(sha(blue.bytes));
    expect(changes).toEqual([KEFIR]);
    expect((await bytesOf(await readProductImage(db, KEFIR)))?.equals(blue.bytes)).toBe(true);

    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    expect(downloads()).toHaveLength(1);
    expect(changes).toEqual([KEFIR]);
  });

  it("stores the bytes as standard base64", async () => {
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    const [row] = await db.all<{ bytes_base64: string }>("SELECT bytes_base64 FROM station_product_images");
    expect(row!.bytes_base64).toBe(blue.bytes.toString("base64"));
  });

  it.each([
    ["right size, wrong bytes", () => bo.control.images.serveOther(KEFIR), CHECKSUM_MISMATCH],
    ["a size other than announced", () => bo.control.shifts.setImage(KEFIR_SHIFT, { ...bo.control.state.products.get(KEFIR)!.image!, byteSize: 1 }), METADATA_MISMATCH],
    ["a type other than announced", () => bo.control.shifts.setImage(KEFIR_SHIFT, { ...bo.control.state.products.get(KEFIR)!.image!, contentType: "image/png" }), METADATA_MISMATCH],
    ["an image the server does not have", () => bo.control.shifts.setImage(KEFIR_SHIFT, { ...bo.control.state.products.get(KEFIR)!.image!, checksum: "0".repeat(64) }), "Product image not found"],
  ])("%s: no row, no pointer, no notice, the failure logged", async (_name, arrange, message) => {
    arrange();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    expect(await rows()).toEqual([]);
    expect(await pointer(KEFIR)).toBeNull();
    expect(changes).toEqual([]);
    expect(warn).toHaveBeenCalledWith(IMAGE_SYNC_FAILED_LOG, expect.objectContaining({ message }));
  });

  it("keeps a PNG row only until it is read, then fetches it again", async () => {
    const product = await ingest(YOGURT_SHIFT);
    await syncProductImage(db, client, product, goOn);
    expect(await rows()).toEqual([{ checksum: sha(raspberry.bytes), content_type: "image/png", byte_size: raspberry.bytes.length }]);
    expect(await pointer(YOGURT)).toBe(sha(raspberry.bytes));

    expect(await readProductImage(db, YOGURT)).toBeNull();
    expect(await rows()).toEqual([]);
    await syncProductImage(db, client, product, goOn);
    expect(downloads()).toHaveLength(2);
  });

  it("tells the listeners when it stores a copy again under a pointer that already named it", async () => {
    const product = await ingest(KEFIR_SHIFT);
    await syncProductImage(db, client, product, goOn);
    expect(changes).toEqual([KEFIR]);
    // The copy is gone (a failed check removes it) while the pointer stays:
    // a card reading now finds nothing.
    await db.run("DELETE FROM station_product_images");
    expect(await readProductImage(db, KEFIR)).toBeNull();

    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    expect(await pointer(KEFIR)).toBe(sha(blue.bytes));
    expect(changes).toEqual([KEFIR, KEFIR]);
    expect((await bytesOf(await readProductImage(db, KEFIR)))?.equals(blue.bytes)).toBe(true);
  });

  it("a null image clears the pointer", async () => {
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    await db.run("UPDATE product_mirror SET image_pointer_checksum = image_checksum WHERE id = ?", [KEFIR]);
    bo.control.images.remove(KEFIR);
    const product = await ingest(KEFIR_SHIFT);
    await db.run("UPDATE product_mirror SET image_pointer_checksum = ? WHERE id = ?", [sha(blue.bytes), KEFIR]);
    await syncProductImage(db, client, product, goOn);
    expect(await pointer(KEFIR)).toBeNull();
  });

  it("an image left out of the bundle changes nothing", async () => {
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    bo.control.shifts.setImage(KEFIR_SHIFT, undefined);
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    expect(await pointer(KEFIR)).toBe(sha(blue.bytes));
    expect(downloads()).toHaveLength(1);
  });

  it("stops before anything when cancelled, and quietly between steps", async () => {
    const product = await ingest(KEFIR_SHIFT);
    await syncProductImage(db, client, product, () => true);
    expect(downloads()).toEqual([]);

    const warn = vi.spyOn(console, "warn");
    let cancelled = false;
    const release = bo.control.images.hold(KEFIR);
    const sync = syncProductImage(db, client, product, () => cancelled);
    await bo.control.waitForRequest({ path: imagePath(KEFIR, sha(blue.bytes)) });
    cancelled = true;
    release();
    await sync;
    expect(await rows()).toEqual([]);
    expect(await pointer(KEFIR)).toBeNull();
    expect(warn).not.toHaveBeenCalled();
  });

  it("a slow sync of image A does not point the product back at A once B is announced", async () => {
    const a = await ingest(KEFIR_SHIFT);
    const release = bo.control.images.hold(KEFIR, sha(blue.bytes));
    const slow = syncProductImage(db, client, a, goOn);
    await bo.control.waitForRequest({ path: imagePath(KEFIR, sha(blue.bytes)) });

    bo.control.images.set(KEFIR, green);
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    expect(await pointer(KEFIR)).toBe(sha(green.bytes));

    release();
    await slow;
    expect(await pointer(KEFIR)).toBe(sha(green.bytes));
    expect((await bytesOf(await readProductImage(db, KEFIR)))?.equals(green.bytes)).toBe(true);
  });

  it("calls every listener, logging one that throws", async () => {
    const error = new Error("listener broke");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stop = onProductImageChange(() => {
      throw error;
    });
    const later: string[] = [];
    const stopLater = onProductImageChange((id) => later.push(id));
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    stop();
    stopLater();
    expect(warn).toHaveBeenCalledWith(IMAGE_LISTENER_FAILED_LOG, error);
    expect([changes, later]).toEqual([[KEFIR], [KEFIR]]);
  });
});

describe("through the bundle download", () => {
  const full = (shiftId: string) => downloadShiftBundle(client, db, shiftId, generation);

  it("starts a tracked sync that the caller can wait for", async () => {
    expect(await full(KEFIR_SHIFT)).toBe(true);
    await awaitProductImageSyncs();
    expect(await pointer(KEFIR)).toBe(sha(blue.bytes));
    expect(changes).toEqual([KEFIR]);
  });

  it("A's download hangs while a newer bundle announces B: B lands, A is released and overtaken, the pointer stays on B", async () => {
    const warn = vi.spyOn(console, "warn");
    bo.control.fault({ path: imagePath(KEFIR, sha(blue.bytes)), hang: true, times: 1 });
    expect(await full(KEFIR_SHIFT)).toBe(true);
    await bo.control.waitForRequest({ path: imagePath(KEFIR, sha(blue.bytes)), outcome: "hung" });

    bo.control.images.set(KEFIR, green);
    expect(await full(KEFIR_SHIFT)).toBe(true);
    await bo.control.waitForRequest({ path: imagePath(KEFIR, sha(green.bytes)) });
    await expect.poll(() => pointer(KEFIR), patience).toBe(sha(green.bytes));

    bo.control.dropHung();
    await awaitProductImageSyncs();
    expect(await pointer(KEFIR)).toBe(sha(green.bytes));
    expect((await rows()).map((r) => r.checksum)).toEqual([sha(green.bytes)]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("a bundle that leaves the image out does not overtake a running sync", async () => {
    const release = bo.control.images.hold(KEFIR);
    expect(await full(KEFIR_SHIFT)).toBe(true);
    await bo.control.waitForRequest({ path: imagePath(KEFIR, sha(blue.bytes)) });
    bo.control.shifts.setImage(KEFIR_SHIFT, undefined);
    expect(await full(KEFIR_SHIFT)).toBe(true);
    release();
    await awaitProductImageSyncs();
    expect(await pointer(KEFIR)).toBe(sha(blue.bytes));
  });
});

describe("prefetch", () => {
  it("downloads into the database once and never moves the pointer", async () => {
    const product = await ingest(KEFIR_SHIFT);
    await prefetchProductImage(client, product, goOn, db);
    await prefetchProductImage(client, product, goOn, db);
    expect(downloads()).toHaveLength(1);
    expect((await rows()).map((r) => r.checksum)).toEqual([sha(blue.bytes)]);
    expect(await pointer(KEFIR)).toBeNull();
    expect(changes).toEqual([]);
    expect((await bytesOf(await readCachedProductImage(KEFIR, product.image!, db)))?.equals(blue.bytes)).toBe(true);
  });

  it.each<[string, ImageProduct, CancelCheck]>([
    ["no image", { id: KEFIR, image: null }, goOn],
    ["an unknown image", { id: KEFIR }, goOn],
    ["a cancelled prefetch", { id: KEFIR, image: { checksum: sha(blue.bytes), contentType: "image/webp", byteSize: blue.bytes.length, width: 48, height: 48 } }, () => true],
  ])("%s downloads nothing", async (_name, product, isCancelled) => {
    await prefetchProductImage(client, product, isCancelled, db);
    expect(downloads()).toEqual([]);
  });

  it("logs a failed download and stores nothing", async () => {
    bo.control.images.serveOther(KEFIR);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await prefetchProductImage(client, await ingest(KEFIR_SHIFT), goOn, db);
    expect(await rows()).toEqual([]);
    expect(warn).toHaveBeenCalledWith(IMAGE_PREFETCH_FAILED_LOG, expect.objectContaining({ message: CHECKSUM_MISMATCH }));
  });

  it("is tracked like a sync", async () => {
    const release = bo.control.images.hold(KEFIR);
    const product = await ingest(KEFIR_SHIFT);
    trackProductImageSync(prefetchProductImage(client, product, goOn, db));
    await bo.control.waitForRequest({ path: imagePath(KEFIR, sha(blue.bytes)) });
    let settled = false;
    const waited = awaitProductImageSyncs().then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    release();
    await waited;
    expect(await rows()).toHaveLength(1);
  });
});

describe("reading the database copy", () => {
  const blueMeta = () => ({ checksum: sha(blue.bytes), contentType: "image/webp", byteSize: blue.bytes.length, width: 48, height: 48 });

  it("answers null without a pointer, without a product, and without Cache Storage for a missing row", async () => {
    await ingest(KEFIR_SHIFT);
    expect(await readProductImage(db, KEFIR)).toBeNull();
    expect(await readProductImage(db, "no-such-product")).toBeNull();
    expect(await readCachedProductImage(KEFIR, blueMeta())).toBeNull();
    expect(await readCachedProductImage(KEFIR, blueMeta(), db)).toBeNull();
  });

  it.each([
    ["bytes that are not base64", (b64: string) => ({ bytes_base64: `${b64}!!` })],
    ["other bytes", () => ({ bytes_base64: bytesToBase64(new Uint8Array(blue.bytes.map((x) => x ^ 1))) })],
    ["a wrong stored size", () => ({ byte_size: 3 })],
    ["a PNG type", () => ({ content_type: "image/png" })],
    ["a huge text", () => ({ bytes_base64: "A".repeat(4_000_000) })],
    ["invalid UTF-8 turned text", () => ({ bytes_base64: Buffer.from([0xff, 0xfe, 0xfd]).toString("latin1") })],
    ["a number", () => ({ bytes_base64: 12345 })],
  ])("a row with %s is deleted and read as missing", async (_name, change) => {
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    const b64 = blue.bytes.toString("base64");
    const [column, value] = Object.entries(change(b64))[0]!;
    await db.run(`UPDATE station_product_images SET ${column} = ?`, [value as string | number]);
    expect(await readProductImage(db, KEFIR)).toBeNull();
    expect(await rows()).toEqual([]);
    expect(await pointer(KEFIR)).toBe(sha(blue.bytes));
  });

  it("with metadata of another image than the pointer's, still answers the pointer's copy", async () => {
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    const other = { ...blueMeta(), checksum: sha(green.bytes), byteSize: green.bytes.length };
    expect((await bytesOf(await readProductImage(db, KEFIR, other)))?.equals(blue.bytes)).toBe(true);
    expect(await rows()).toHaveLength(1);
  });
});

describe("clearing", () => {
  it("leaves no pointer and no row", async () => {
    await syncProductImage(db, client, await ingest(KEFIR_SHIFT), goOn);
    await syncProductImage(db, client, await ingest(YOGURT_SHIFT), goOn);
    expect(await rows()).toHaveLength(2);
    await clearProductImageCache(db);
    expect(await rows()).toEqual([]);
    expect(await db.all("SELECT id FROM product_mirror WHERE image_pointer_checksum IS NOT NULL")).toEqual([]);
  });
});
