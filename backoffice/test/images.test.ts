import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { IMAGE_FIXTURES, SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../src/index.js";
import { API_KEY, DEVICE, LINE, OTHER_KEY, TENANT } from "./fixtures.js";

const W = SHIFT_WORLD;
const KEFIR = W.products.kefir;
const YOGURT = W.products.yogurt;
const sha = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");
const blue = IMAGE_FIXTURES.kefirBlue;
const green = IMAGE_FIXTURES.kefirGreen;

function seed(): SeedData {
  return {
    tenants: [
      { id: TENANT, organizationName: "Test Org" },
      { id: "tenant-2", organizationName: "Other Org" },
    ],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line A" }],
    devices: [
      { id: DEVICE, tenantId: TENANT, name: "Station 1", lineId: LINE, apiKey: API_KEY },
      { id: "device-other", tenantId: "tenant-2", name: "Elsewhere", lineId: null, apiKey: OTHER_KEY },
    ],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, "2026-12-16"),
  };
}

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(seed());
});

const imagePath = (productId: string, checksum: string) => `/station/products/${encodeURIComponent(productId)}/image/${encodeURIComponent(checksum)}`;

async function download(productId: string, checksum: string, key: string | null = API_KEY) {
  const res = await fetch(bo.url + imagePath(productId, checksum), { headers: key === null ? {} : { "x-api-key": key } });
  return { status: res.status, type: res.headers.get("content-type"), bytes: Buffer.from(await res.arrayBuffer()) };
}

async function bundleProduct(shiftId: string) {
  const res = await fetch(`${bo.url}/shifts/${shiftId}/bundle`, { headers: { "x-api-key": API_KEY } });
  return ((await res.json()) as { product: Record<string, unknown> }).product;
}

const control = (path: string, body: unknown) =>
  fetch(`${bo.url}/__control${path}`, {
    method: "POST",
    headers: { "x-control-token": bo.controlToken, "content-type": "application/json" },
    body: JSON.stringify(body),
  });

describe("the seeded photos", () => {
  it("are a lossless WebP and a PNG, drawn 48 pixels square", () => {
    expect(blue.bytes.subarray(0, 4).toString("latin1")).toBe("RIFF");
    expect(blue.bytes.subarray(8, 12).toString("latin1")).toBe("WEBP");
    expect(IMAGE_FIXTURES.yogurtRaspberry.bytes.subarray(1, 4).toString("latin1")).toBe("PNG");
    expect(sha(blue.bytes)).not.toBe(sha(green.bytes));
  });

  it.each([
    ["kefir", W.shifts.aggregationWithPallets, blue],
    ["yogurt", W.shifts.aggregation, IMAGE_FIXTURES.yogurtRaspberry],
  ])("the %s bundle and the shift list describe the image the route serves", async (_name, shiftId, fixture) => {
    const image = { checksum: sha(fixture.bytes), contentType: fixture.contentType, byteSize: fixture.bytes.length, width: 48, height: 48 };
    const product = await bundleProduct(shiftId);
    expect(product.image).toEqual(image);
    const list = (await (await fetch(`${bo.url}/shifts`, { headers: { "x-api-key": API_KEY } })).json()) as { items: Array<{ id: string; image: unknown }> };
    expect(list.items.find((s) => s.id === shiftId)?.image).toEqual(image);

    const answer = await download(String(product.id), image.checksum);
    expect(answer).toMatchObject({ status: 200, type: fixture.contentType });
    expect(answer.bytes.equals(fixture.bytes)).toBe(true);
    expect(bo.control.requests({ path: imagePath(String(product.id), image.checksum) })).toMatchObject([{ method: "GET", status: 200, outcome: "answered" }]);
  });
});

describe("the image route", () => {
  const checksum = () => sha(blue.bytes);
  it.each([
    ["no key", () => [KEFIR, checksum(), null] as const, 401],
    ["another tenant's key", () => [KEFIR, checksum(), OTHER_KEY] as const, 404],
    ["an unknown checksum", () => [KEFIR, "0".repeat(64), API_KEY] as const, 404],
    ["another product's checksum", () => [YOGURT, checksum(), API_KEY] as const, 404],
    ["an unknown product", () => ["no-such-product", checksum(), API_KEY] as const, 404],
    ["an id that is a path", () => [`../products/${KEFIR}`, checksum(), API_KEY] as const, 404],
    ["a checksum with a slash", () => [KEFIR, `${checksum()}/x`, API_KEY] as const, 404],
  ])("refuses %s", async (_name, args, status) => {
    const [productId, sum, key] = args();
    const answer = await download(productId, sum, key);
    expect(answer.status).toBe(status);
    expect(answer.type).toMatch(/^application\/json/);
  });

  it("serves a product id that needs encoding", async () => {
    const id = "prod/ü 1";
    bo.control.state.products.set(id, { id, tenantId: TENANT, name: "Odd", printName: null, gtin14: "04601234567893" });
    const image = bo.control.images.set(id, blue);
    const answer = await download(id, image.checksum);
    expect(answer.status).toBe(200);
    expect(bo.control.requests()[0]!.path).toBe(imagePath(id, image.checksum));
  });

  it("holds downloads until released", async () => {
    const release = bo.control.images.hold(KEFIR);
    const pending = download(KEFIR, checksum());
    await bo.control.waitForRequest({ path: imagePath(KEFIR, checksum()) });
    const other = await download(YOGURT, sha(IMAGE_FIXTURES.yogurtRaspberry.bytes));
    expect(other.status).toBe(200);
    expect(bo.control.requests({ path: imagePath(KEFIR, checksum()) })[0]!.outcome).toBe("pending");
    release();
    expect((await pending).status).toBe(200);
  });

  it("holds only the named image of a product", async () => {
    const release = bo.control.images.hold(KEFIR, checksum());
    const pending = download(KEFIR, checksum());
    await bo.control.waitForRequest({ path: imagePath(KEFIR, checksum()) });
    const next = bo.control.images.set(KEFIR, green);
    expect((await download(KEFIR, next.checksum)).status).toBe(200);
    release();
    expect((await pending).bytes.equals(blue.bytes)).toBe(true);
  });

  it("lets held downloads go on a reset", async () => {
    bo.control.images.hold();
    const pending = download(KEFIR, checksum());
    await bo.control.waitForRequest({ path: imagePath(KEFIR, checksum()) });
    await bo.control.reset(seed());
    expect((await pending).status).toBe(200);
  });
});

describe("control of images", () => {
  it("sets a new image over HTTP; the old one stays downloadable", async () => {
    const old = sha(blue.bytes);
    const res = await control("/images", { productId: KEFIR, bytesBase64: green.bytes.toString("base64"), contentType: "image/webp", width: 48, height: 48 });
    expect(res.status).toBe(200);
    const image = { checksum: sha(green.bytes), contentType: "image/webp", byteSize: green.bytes.length, width: 48, height: 48 };
    expect(await res.json()).toEqual(image);
    expect((await bundleProduct(W.shifts.aggregationWithPallets)).image).toEqual(image);
    expect((await download(KEFIR, image.checksum)).bytes.equals(green.bytes)).toBe(true);
    expect((await download(KEFIR, old)).bytes.equals(blue.bytes)).toBe(true);
  });

  it("removes a product's image: bundles say null", async () => {
    expect((await control("/images/remove", { productId: KEFIR })).status).toBe(200);
    expect((await bundleProduct(W.shifts.aggregationWithPallets)).image).toBeNull();
  });

  it("serves other bytes of the same size when told", async () => {
    expect((await control("/images/serve-other", { productId: KEFIR })).status).toBe(200);
    const answer = await download(KEFIR, sha(blue.bytes));
    expect(answer.bytes.length).toBe(blue.bytes.length);
    expect(answer.bytes.equals(blue.bytes)).toBe(false);
    expect((await bundleProduct(W.shifts.aggregationWithPallets)).image).toMatchObject({ checksum: sha(blue.bytes) });
  });

  it.each([
    ["/images", { productId: "nope", bytesBase64: "AAAA", contentType: "image/webp", width: 1, height: 1 }],
    ["/images", { productId: KEFIR, bytesBase64: "not base64!", contentType: "image/webp", width: 1, height: 1 }],
    ["/images", { productId: KEFIR, bytesBase64: "", contentType: "image/webp", width: 1, height: 1 }],
    ["/images", { productId: KEFIR, bytesBase64: "AAAA", contentType: "image/webp\r\nX: y", width: 1, height: 1 }],
    ["/images", { productId: KEFIR, bytesBase64: "AAAA", contentType: "image/webp", width: -1, height: 1 }],
    ["/images", { productId: KEFIR, bytesBase64: 7, contentType: "image/webp", width: 1, height: 1 }],
    ["/images/remove", { productId: "nope" }],
    ["/images/serve-other", { productId: KEFIR, bytesBase64: "AAAA" }],
    ["/images/serve-other", { productId: KEFIR, checksum: "0".repeat(64) }],
  ])("refuses %s with %j", async (path, body) => {
    const res = await control(path, body);
    expect(res.status).toBe(400);
    expect(await res.json()).toEqual({ message: expect.any(String) });
  });

  it("seeds an image from base64 over HTTP", async () => {
    const res = await control("/seed", {
      products: [{ id: "p-new", tenantId: TENANT, name: "New", printName: null, gtin14: "04601234567893" }],
      productImages: [{ productId: "p-new", bytesBase64: green.bytes.toString("base64"), contentType: "image/webp", width: 48, height: 48 }],
    });
    expect(res.status).toBe(200);
    expect((await download("p-new", sha(green.bytes))).bytes.equals(green.bytes)).toBe(true);
  });
});
