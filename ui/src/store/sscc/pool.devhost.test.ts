// @vitest-environment node
// The SSCC pool on the real database: the development host, the native SQL
// facility with its pool of connections, and the station's schema.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../migrations";
import { createStationDb, type StationDb } from "../station-db";
import {
  countSsccSerialsLeft,
  deleteSsccBlocks,
  insertSsccBlock,
  INVALID_SSCC_BLOCK,
  INVALID_SSCC_REVOCATION,
  storeBundleSsccBlocks,
  takeNextSsccSerial,
  type SsccBlock,
} from "./pool";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
});
beforeEach(() => db.run("DELETE FROM sscc_pool"));

const PREFIX = "4607001234"; // ten digits: serials 0 to 999999
const box = (fromSerial: number, toSerial: number, consumedThroughSerial?: number | null): SsccBlock => ({
  issuerPrefix: PREFIX,
  extensionDigit: 0,
  fromSerial,
  toSerial,
  ...(consumedThroughSerial === undefined ? {} : { consumedThroughSerial }),
});
const pallet = (fromSerial: number, toSerial: number): SsccBlock => ({ ...box(fromSerial, toSerial), extensionDigit: 1 });

const rows = () =>
  db.all("SELECT issuer_prefix, extension_digit, from_serial, to_serial, next_serial FROM sscc_pool ORDER BY extension_digit, from_serial");

describe("storing blocks", () => {
  it("starts a box block from 0 at serial 1 and a pallet block from 0 at serial 0", async () => {
    await insertSsccBlock(db, box(0, 9));
    await insertSsccBlock(db, pallet(0, 9));
    expect(await takeNextSsccSerial(db, PREFIX, 0)).toBe(1);
    expect(await takeNextSsccSerial(db, PREFIX, 1)).toBe(0);
  });

  it.each([
    ["no serial used", undefined, 100],
    ["null", null, 100],
    ["the serial before the block", 99, 100],
    ["some used", 149, 150],
    ["all used", 199, 200],
  ])("hands out from the serial after the last one used: %s", async (_name, consumed, next) => {
    await insertSsccBlock(db, box(100, 199, consumed));
    expect(await rows()).toEqual([{ issuer_prefix: PREFIX, extension_digit: 0, from_serial: 100, to_serial: 199, next_serial: next }]);
    expect(await countSsccSerialsLeft(db, PREFIX, 0)).toBe(200 - next);
  });

  it("never moves a held block backwards: a smaller progress leaves it, a larger one raises it", async () => {
    await insertSsccBlock(db, box(100, 199, 149));
    await insertSsccBlock(db, box(100, 199, 120));
    await insertSsccBlock(db, box(100, 199));
    expect((await rows())[0]).toMatchObject({ next_serial: 150 });
    await insertSsccBlock(db, box(100, 199, 169));
    expect((await rows())[0]).toMatchObject({ next_serial: 170 });
  });

  it("refuses a block whose serials do not fit the prefix and stores nothing of it", async () => {
    // A 12-digit prefix leaves four digits for the serial: 0 to 9999.
    const prefix = "460700123456";
    const fits = { issuerPrefix: prefix, extensionDigit: 0, fromSerial: 9990, toSerial: 9999 };
    const beyond = { ...fits, toSerial: 10_000 };
    await expect(insertSsccBlock(db, beyond)).rejects.toThrow(INVALID_SSCC_BLOCK);
    await expect(storeBundleSsccBlocks(db, { box: { block: beyond, revokedFrom: [] }, pallet: null })).rejects.toThrow(INVALID_SSCC_BLOCK);
    // A good box block beside a pallet block beyond the capacity: neither is stored.
    const palletBeyond = { ...fits, extensionDigit: 1, fromSerial: 10_000, toSerial: 10_005 };
    await expect(
      storeBundleSsccBlocks(db, { box: { block: fits, revokedFrom: [] }, pallet: { block: palletBeyond, revokedFrom: [] } }),
    ).rejects.toThrow(INVALID_SSCC_BLOCK);
    expect(await rows()).toEqual([]);
    await insertSsccBlock(db, fits);
    expect(await countSsccSerialsLeft(db, prefix, 0)).toBe(10);
  });
});

describe("deleting blocks", () => {
  it("deletes only the named first serials of the prefix and extension digit; an empty list does nothing", async () => {
    await insertSsccBlock(db, box(1, 10));
    await insertSsccBlock(db, box(11, 20));
    await insertSsccBlock(db, pallet(1, 10));
    await insertSsccBlock(db, { ...box(1, 10), issuerPrefix: "4607009999" });
    await deleteSsccBlocks(db, PREFIX, 0, []);
    expect(await rows()).toHaveLength(4);
    await deleteSsccBlocks(db, PREFIX, 0, [1, 500]);
    expect((await rows()).map((r) => [r.issuer_prefix, r.extension_digit, r.from_serial])).toEqual([
      ["4607009999", 0, 1],
      [PREFIX, 0, 11],
      [PREFIX, 1, 1],
    ]);
  });

  it("takes a list of thousands of first serials in one statement", async () => {
    await insertSsccBlock(db, box(40_000, 40_009));
    await insertSsccBlock(db, box(50_000, 50_009));
    await deleteSsccBlocks(db, PREFIX, 0, Array.from({ length: 40_001 }, (_, i) => i));
    expect((await rows()).map((r) => r.from_serial)).toEqual([50_000]);
  });
});

describe("taking serials", () => {
  it("uses up the block with the smaller first serial before the next, then answers null", async () => {
    await insertSsccBlock(db, box(500, 501));
    await insertSsccBlock(db, box(100, 101));
    const taken = [];
    for (let i = 0; i < 5; i++) taken.push(await takeNextSsccSerial(db, PREFIX, 0));
    expect(taken).toEqual([100, 101, 500, 501, null]);
    expect(await countSsccSerialsLeft(db, PREFIX, 0)).toBe(0);
    // Used-up rows stay until the server revokes them.
    expect(await rows()).toHaveLength(2);
  });

  it("counts 0 for a prefix or extension digit the pool does not hold", async () => {
    await insertSsccBlock(db, box(1, 10));
    expect(await countSsccSerialsLeft(db, "4607009999", 0)).toBe(0);
    expect(await countSsccSerialsLeft(db, PREFIX, 1)).toBe(0);
    expect(await takeNextSsccSerial(db, PREFIX, 1)).toBeNull();
  });

  it("never hands one serial out twice to many callers on several connections, nor skips a block out of order", async () => {
    await insertSsccBlock(db, box(1, 10));
    await insertSsccBlock(db, box(100, 105));
    await insertSsccBlock(db, box(200, 299));
    // Several handles, each with calls in flight at once: the facility runs
    // them on its pool of connections side by side.
    const handles = Array.from({ length: 6 }, () => createStationDb());
    const taken = await Promise.all(
      handles.flatMap((handle) => Array.from({ length: 10 }, () => takeNextSsccSerial(handle, PREFIX, 0))),
    );
    const serials = taken.map(Number).sort((a, b) => a - b);
    const expected = [...range(1, 10), ...range(100, 105), ...range(200, 243)];
    expect(serials).toEqual(expected);
    expect(await countSsccSerialsLeft(db, PREFIX, 0)).toBe(299 - 243);
  });
});

describe("bundle blocks", () => {
  it("delete the revoked blocks except the bundle's own block, then store it, for boxes and pallets apart", async () => {
    await insertSsccBlock(db, box(1, 10));
    await insertSsccBlock(db, box(11, 20, 15));
    await insertSsccBlock(db, box(21, 30));
    await insertSsccBlock(db, pallet(1, 10));
    await insertSsccBlock(db, pallet(11, 20));
    await storeBundleSsccBlocks(db, {
      box: { block: box(11, 20, 12), revokedFrom: [1, 11] },
      pallet: { block: pallet(21, 30), revokedFrom: [11] },
    });
    expect((await rows()).map((r) => [r.extension_digit, r.from_serial, r.next_serial])).toEqual([
      [0, 11, 16],
      [0, 21, 21],
      [1, 1, 1],
      [1, 21, 21],
    ]);
  });

  it.each<[string, Parameters<typeof storeBundleSsccBlocks>[1], string]>([
    ["a block without a prefix", { box: { block: { ...box(1, 10), issuerPrefix: 4607001234 }, revokedFrom: [] }, pallet: null }, INVALID_SSCC_BLOCK],
    ["a pallet block in the box place", { box: { block: pallet(1, 10), revokedFrom: [] }, pallet: null }, INVALID_SSCC_BLOCK],
    ["a box block in the pallet place", { box: null, pallet: { block: box(1, 10), revokedFrom: [] } }, INVALID_SSCC_BLOCK],
    ["a revocation that is not a whole number", { box: null, pallet: { block: pallet(1, 10), revokedFrom: [1.5] } }, INVALID_SSCC_REVOCATION],
    ["revocations that are not a list", { box: { block: box(1, 10), revokedFrom: "1" }, pallet: null }, INVALID_SSCC_REVOCATION],
  ])("refuse %s and change nothing", async (_name, blocks, message) => {
    await insertSsccBlock(db, pallet(1, 10));
    await expect(storeBundleSsccBlocks(db, blocks)).rejects.toThrow(message);
    expect((await rows()).map((r) => [r.extension_digit, r.from_serial, r.next_serial])).toEqual([[1, 1, 1]]);
  });
});

function range(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}
