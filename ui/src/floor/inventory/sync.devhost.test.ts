// @vitest-environment node
// Delivery of queued inventory events on the real SQLite through the
// development host, to the real test server: pinned batches of at most
// 100, retries on an injected clock, and a batch whose answer was lost
// sent again unchanged.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, inventorySeed, KEY_A, OPERATOR } from "../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient, type StationApiClient } from "../../link/api";
import { clearInventory, count, uuid } from "../../store/inventoryStoreFixtures";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { downloadInventoryBundle } from "./bundle";
import { setInventoryProductionDate } from "./engine";
import { createInventorySync, type InventorySyncState, type RetryScheduler } from "./sync";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
const KEY = { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT };
const BATCHES = `/station/inventories/${CHECK}/event-batches`;
const seed = () => inventorySeed({ checkCodes: 260, checkBoxes: { count: 1, size: 20 } });

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed() });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  await clearInventory(db);
  await expect(downloadInventoryBundle(client, db, CHECK)).resolves.toBe(true);
  await setInventoryProductionDate(db, KEY, DEVICE_A, OPERATOR, "2026-02-25", "2026-03-01T09:00:00.000Z");
});

// `n` committed item events of the snapshot's codes with their outbox rows, as the engine leaves them.
async function queueEvents(n: number): Promise<void> {
  const hashes = (await db.all<{ code_hash: string; canonical_raw: string }>(
    "SELECT code_hash, canonical_raw FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? ORDER BY code_hash LIMIT ?",
    [CHECK_SNAPSHOT, n],
  ));
  for (const [i, code] of hashes.entries()) {
    const eventId = uuid(10_000 + i);
    const at = new Date(Date.parse("2026-03-01T09:00:00.000Z") + i * 1000).toISOString();
    const payload = JSON.stringify({
      eventId, deviceSequence: i + 1, operatorId: OPERATOR, scannedAt: at, kind: "item", normalizedIdentity: `item:${code.code_hash}`,
      codeHash: code.code_hash, canonicalRaw: code.canonical_raw, activeProductionDate: "2026-02-25", localVerdict: "unknown",
    });
    await db.run(
      `INSERT INTO inventory_scan_events_mirror (inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind,
         normalized_identity, code_hash, raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version)
       VALUES (?, ?, ?, ?, ?, ?, ?, 'item', ?, ?, ?, '2026-02-25', 'unknown', 'committed', 1)`,
      [CHECK, CHECK_SNAPSHOT, eventId, DEVICE_A, i + 1, OPERATOR, at, `item:${code.code_hash}`, code.code_hash, code.canonical_raw],
    );
    await db.run(
      "INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      [CHECK, CHECK_SNAPSHOT, eventId, i + 1, payload, at],
    );
  }
  await db.run("UPDATE inventory_terminal_state SET next_device_sequence = ? WHERE device_id = ?", [n + 1, DEVICE_A]);
}

// A scheduler that keeps the retries for the test to run.
function fakeScheduler(): { schedule: RetryScheduler; delays: number[]; runNext: () => void } {
  const queued: Array<() => void> = [];
  const delays: number[] = [];
  return {
    schedule: (work, ms) => {
      delays.push(ms);
      queued.push(work);
      return () => {
        const i = queued.indexOf(work);
        if (i >= 0) queued.splice(i, 1);
      };
    },
    delays,
    runNext: () => {
      const work = queued.shift();
      if (!work) throw new Error("no retry is scheduled");
      work();
    },
  };
}

const sentBatches = () =>
  bo.control.requests({ method: "POST", path: BATCHES }).map((r) => JSON.parse(r.body) as { batchId: string; payloadDigest: string; pendingEventCount: number; events: unknown[] });

describe("createInventorySync", () => {
  it("sends 250 queued events as batches of 100, 100 and 50 with the events still queued behind each", async () => {
    await queueEvents(250);
    const states: InventorySyncState[] = [];
    const sync = createInventorySync(db, client, CHECK, CHECK_SNAPSHOT, (s) => states.push(s));
    sync.nudge();
    await sync.idle();
    expect(sentBatches().map((b) => [b.events.length, b.pendingEventCount])).toEqual([
      [100, 150],
      [100, 50],
      [50, 0],
    ]);
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect(await count(db, "inventory_sync_ack_receipts_v3")).toBe(3);
    expect(await count(db, "station_meta", "key LIKE 'inventory_sync_batch_v1:%'")).toBe(0);
    expect(states[states.length - 1]).toMatchObject({ pendingEventCount: 0, draining: false, lastError: null });
  });

  it("retries after 2, 4, 8, 16, 32, 60 and 60 seconds, the same batch every time", async () => {
    await queueEvents(3);
    bo.control.fault({ method: "POST", path: BATCHES, status: 503, body: { message: "busy", code: "UNAVAILABLE" }, times: 7 });
    const fake = fakeScheduler();
    const states: InventorySyncState[] = [];
    const sync = createInventorySync(db, client, CHECK, CHECK_SNAPSHOT, (s) => states.push(s), { schedule: fake.schedule });
    sync.nudge();
    await sync.idle();
    for (let i = 0; i < 7; i++) {
      expect(states[states.length - 1]!.lastError).toBe("busy");
      fake.runNext();
      await sync.idle();
    }
    expect(fake.delays).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]);
    expect(new Set(sentBatches().map((b) => b.batchId)).size).toBe(1);
    expect(states[states.length - 1]).toMatchObject({ pendingEventCount: 0, lastError: null });
    sync.stop();
  });

  it("sends a batch whose answer was lost again with the same id and digest, and stores one receipt of the replay", async () => {
    await queueEvents(5);
    bo.control.fault({ method: "POST", path: BATCHES, drop: "after", times: 1 });
    const fake = fakeScheduler();
    const sync = createInventorySync(db, client, CHECK, CHECK_SNAPSHOT, () => undefined, { schedule: fake.schedule });
    sync.nudge();
    await sync.idle();
    expect(await count(db, "inventory_outbox")).toBe(5);
    fake.runNext();
    await sync.idle();
    const [first, second] = sentBatches();
    expect(second).toMatchObject({ batchId: first!.batchId, payloadDigest: first!.payloadDigest });
    expect(await count(db, "inventory_sync_ack_receipts_v3")).toBe(1);
    expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict = 'replay'")).toBe(5);
    expect(await count(db, "inventory_outbox")).toBe(0);
  });
});
