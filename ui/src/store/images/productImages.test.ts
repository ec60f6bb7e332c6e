// @vitest-environment node
import { createHash } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startLoopbackHttp, type LoopbackHttp } from "../../../test/loopback-http";
import { createStationApiClient } from "../../link/api";
import {
  base64ToBytes,
  bytesToBase64,
  CHECKSUM_MISMATCH,
  IMAGE_PREFETCH_FAILED_LOG,
  IMAGE_SLICE_BYTES,
  METADATA_MISMATCH,
  prefetchProductImage,
  productImageCacheKey,
  verifyProductImage,
} from "./productImages";

const pattern = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 0xff);

describe("base64 of image bytes", () => {
  it.each([0, 1, 2, 3, IMAGE_SLICE_BYTES - 1, IMAGE_SLICE_BYTES, IMAGE_SLICE_BYTES + 1, IMAGE_SLICE_BYTES * 3 + 5])("%i bytes are standard base64 and come back whole", (n) => {
    const bytes = pattern(n);
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(bytes))).toBe(true);
  });

  it.each(["!!!!", "ab$c", "é"])("refuses %j", (text) => {
    expect(() => base64ToBytes(text)).toThrow();
  });
});

describe("verification", () => {
  const bytes = pattern(100);
  const checksum = createHash("sha256").update(bytes).digest("hex");
  const blob = (type = "image/webp", data: Uint8Array = bytes) => new Blob([data as BlobPart], { type });

  it.each([
    ["the right image", blob(), { checksum, contentType: "image/webp", byteSize: 100 }, null],
    ["another type", blob("image/png"), { checksum, contentType: "image/webp", byteSize: 100 }, METADATA_MISMATCH],
    ["another size (the digest is not looked at)", blob(), { checksum: "0".repeat(64), contentType: "image/webp", byteSize: 99 }, METADATA_MISMATCH],
    ["other bytes of the same size", blob("image/webp", pattern(100).reverse()), { checksum, contentType: "image/webp", byteSize: 100 }, CHECKSUM_MISMATCH],
    ["an upper-case checksum", blob(), { checksum: checksum.toUpperCase(), contentType: "image/webp", byteSize: 100 }, CHECKSUM_MISMATCH],
  ])("%s", async (_name, b, meta, error) => {
    const outcome = verifyProductImage(b, meta);
    if (error === null) await expect(outcome).resolves.toBeUndefined();
    else await expect(outcome).rejects.toThrow(error);
  });
});

describe("cache keys", () => {
  it("encode the product id and the checksum as one segment each, under a host that never resolves", () => {
    expect(productImageCacheKey("p-1", "ab")).toBe("https://station-cache.invalid/product-images/p-1/ab");
    expect(productImageCacheKey("a/b?c#d", "../x")).toBe("https://station-cache.invalid/product-images/a%2Fb%3Fc%23d/..%2Fx");
    expect(new URL(productImageCacheKey("a/b", "c")).pathname.split("/")).toEqual(["", "product-images", "a%2Fb", "c"]);
  });
});

describe("a download from a hostile server", () => {
  let server: LoopbackHttp;
  beforeAll(async () => {
    server = await startLoopbackHttp();
  });
  afterAll(() => server.close());

  const bytes = pattern(100);
  const image = { checksum: createHash("sha256").update(bytes).digest("hex"), contentType: "image/webp", byteSize: 100, width: 1, height: 1 };

  /** Serves the image followed by `extra` bytes (forever when null); resolves
   * when the connection ends, with whether the whole answer went out. */
  function serveLongImage(extra: number | null): Promise<boolean> {
    return new Promise((ended) => {
      server.handle((_req, res) => {
        res.writeHead(200, { "content-type": "image/webp" });
        res.write(bytes);
        let left = extra ?? Infinity;
        const pump = () => {
          while (!res.destroyed && left > 0) {
            const size = Math.min(64 * 1024, left);
            left -= size;
            if (left === 0) res.end(Buffer.alloc(size, 7));
            else if (!res.write(Buffer.alloc(size, 7))) return;
          }
        };
        res.on("drain", pump);
        res.on("close", () => ended(res.writableFinished));
        pump();
      });
    });
  }

  async function prefetchLogged(): Promise<unknown> {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      const client = createStationApiClient({ machineId: "m-1", serverUrl: server.url, apiKey: "k" });
      await prefetchProductImage(client, { id: "p-1", image }, () => false);
      expect(warn).toHaveBeenCalledTimes(1);
      expect(warn.mock.calls[0]![0]).toBe(IMAGE_PREFETCH_FAILED_LOG);
      return warn.mock.calls[0]![1];
    } finally {
      warn.mockRestore();
    }
  }

  it("one byte more than declared is a size mismatch", async () => {
    const ended = serveLongImage(1);
    expect(await prefetchLogged()).toMatchObject({ message: METADATA_MISMATCH });
    await ended;
  });

  it.each([
    ["64 MiB more than declared", 64 * 1024 * 1024],
    ["an endless body", null],
  ])("%s is a size mismatch, and the station hangs up without reading on", async (_name, extra) => {
    const ended = serveLongImage(extra);
    expect(await prefetchLogged()).toMatchObject({ message: METADATA_MISMATCH });
    expect(await ended).toBe(false);
  });
});
