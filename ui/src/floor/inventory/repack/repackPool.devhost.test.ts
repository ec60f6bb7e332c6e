// @vitest-environment node
// The repack inventory's own SSCC block in the real pool through the
// development host: its serials leave in order and only from its own
// range, a production block of the same prefix is never touched, and the
// block's cursor only ever moves forward.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../../test/devhost";
import { applyMigrations } from "../../../store/migrations";
import { insertSsccBlock } from "../../../store/sscc/pool";
import { createStationDb } from "../../../store/station-db";
import type { InventoryManifest, InventorySsccBlock } from "../protocol/records";
import { peekRepackSerial, raiseRepackSerialStatement, removeInventorySsccBlock, storeInventorySsccBlock, takeRepackSerial } from "./repackPool";

connectedDevhost();
const db = createStationDb();
const PREFIX = "460123456";
const block = (change: Partial<InventorySsccBlock> = {}): InventorySsccBlock => ({
  allocationOrder: 1,
  issuerPrefix: PREFIX,
  extensionDigit: 0,
  fromSerial: 5000,
  toSerial: 5002,
  consumedThroughSerial: null,
  ...change,
});
const manifest = (sscc: InventorySsccBlock | null, change: Partial<InventoryManifest> = {}) =>
  ({ mode: "repack", sscc, ssccRevokedFrom: [], ...change }) as InventoryManifest;
const rows = () => db.all("SELECT from_serial, to_serial, next_serial FROM sscc_pool ORDER BY from_serial");
const PRODUCTION = { from_serial: 100, to_serial: 4999, next_serial: 100 };

beforeAll(async () => {
  await applyMigrations(db);
});
beforeEach(async () => {
  await db.run("DELETE FROM sscc_pool");
  await insertSsccBlock(db, { issuerPrefix: PREFIX, extensionDigit: 0, fromSerial: 100, toSerial: 4999, consumedThroughSerial: null });
});

describe("a repack's own SSCC block", () => {
  it("hands out its serials in order up to its last, then none, and leaves the production block alone", async () => {
    const live = block();
    await storeInventorySsccBlock(db, manifest(live));
    const taken: Array<number | null> = [];
    for (let i = 0; i < 4; i++) taken.push(await takeRepackSerial(db, live));
    expect(taken).toEqual([5000, 5001, 5002, null]);
    await expect(peekRepackSerial(db, live)).resolves.toBeNull();
    expect(await rows()).toEqual([PRODUCTION, { from_serial: 5000, to_serial: 5002, next_serial: 5003 }]);
  });

  it("starts after the serials the server says were used, and a manifest with an older cursor never moves it back", async () => {
    await storeInventorySsccBlock(db, manifest(block({ toSerial: 5099, consumedThroughSerial: 5009 })));
    await storeInventorySsccBlock(db, manifest(block({ toSerial: 5099, consumedThroughSerial: 5004 })));
    await expect(takeRepackSerial(db, block({ toSerial: 5099 }))).resolves.toBe(5010);
    await storeInventorySsccBlock(db, manifest(block({ toSerial: 5099, consumedThroughSerial: 5020 })));
    await expect(peekRepackSerial(db, block({ toSerial: 5099 }))).resolves.toMatchObject({ serial: 5021 });
    expect((await rows())[0]).toEqual(PRODUCTION);
  });

  it("raises the serial in a batch only while it is still the one offered and inside the block", async () => {
    const live = block({ toSerial: 5001 });
    await storeInventorySsccBlock(db, manifest(live));
    const first = (await peekRepackSerial(db, live))!;
    expect(first.serial).toBe(5000);
    await db.atomic([raiseRepackSerialStatement(first.poolRowId, first.serial)]);
    // The same serial offered a second time: taken meanwhile, the batch is refused.
    await expect(db.atomic([raiseRepackSerialStatement(first.poolRowId, first.serial)])).rejects.toThrow();
    await db.atomic([raiseRepackSerialStatement(first.poolRowId, 5001)]);
    // Past the block's last serial nothing is left to raise.
    await expect(db.atomic([raiseRepackSerialStatement(first.poolRowId, 5002)])).rejects.toThrow();
    expect(await rows()).toEqual([PRODUCTION, { from_serial: 5000, to_serial: 5001, next_serial: 5002 }]);
  });

  it.each<[string, InventoryManifest]>([
    ["a check inventory", manifest(block(), { mode: "check" })],
    ["a block of another extension digit", manifest(block({ extensionDigit: 1 }))],
    ["no block", manifest(null)],
  ])("is not stored for %s, and its removal leaves the production block", async (_what, m) => {
    await storeInventorySsccBlock(db, m);
    expect(await rows()).toEqual([PRODUCTION]);
    await removeInventorySsccBlock(db, m);
    expect(await rows()).toEqual([PRODUCTION]);
  });

  it("drops the revoked blocks' rows and keeps the live one's, with the serials it gave, when a manifest is refreshed", async () => {
    await storeInventorySsccBlock(db, manifest(block({ fromSerial: 6000, toSerial: 6009 })));
    await storeInventorySsccBlock(db, manifest(block({ fromSerial: 7000, toSerial: 7009 })));
    await expect(takeRepackSerial(db, block({ fromSerial: 7000, toSerial: 7009 }))).resolves.toBe(7000);
    // A revocation list naming the live block too must not hand its serials out again.
    await storeInventorySsccBlock(db, manifest(block({ fromSerial: 7000, toSerial: 7009 }), { ssccRevokedFrom: [6000, 7000] }));
    expect(await rows()).toEqual([PRODUCTION, { from_serial: 7000, to_serial: 7009, next_serial: 7001 }]);
    await removeInventorySsccBlock(db, manifest(block({ fromSerial: 7000, toSerial: 7009 })));
    expect(await rows()).toEqual([PRODUCTION]);
  });
});
