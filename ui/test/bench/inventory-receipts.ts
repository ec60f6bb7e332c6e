// Benchmark (not a test): storing inventory receipts in the real database
// through the development host, each one statement whose triggers check
// and apply it. A batch answer of 100 events carrying 10 000 claims (100
// known-box events of 100 claimed codes each) against its pin and outbox
// rows; a progress page of 200 claims over 20 000 stored results. Prints
// the median of BENCH_ROUNDS stores of each; BENCH_SHORT=1 makes the data
// small.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/inventory-receipts.ts
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { storeBatchAnswer, storeProgressPage, batchPinKey } from "../../src/floor/inventory/delivery/receipts";
import type { InventoryBatchResponse, InventoryProgressPage } from "../../src/floor/inventory/protocol/records";
import { applyMigrations } from "../../src/store/migrations";
import { AT, clearInventory, DEVICE, hash, INVENTORY, joinInventory, OTHER_DEVICE, OWNERSHIP, POINTER, SNAPSHOT, uuid } from "../fixtures/store/inventoryStoreFixtures";
import { createStationDb, type StationDb } from "../../src/store/station-db";

const SHORT = process.env.BENCH_SHORT === "1";
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const EVENTS = SHORT ? 10 : 100;
const CLAIMS_PER_EVENT = SHORT ? 10 : 100;
const RESULTS = SHORT ? 500 : 20_000;
const PAGE_ITEMS = SHORT ? 20 : 200;

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

const code = (event: number, claim: number) => hash(event * 100_000 + claim + 1);

// The queued known-box events, their outbox rows and the pin of their batch.
async function pinnedBatch(db: StationDb): Promise<string> {
  await clearInventory(db);
  await joinInventory(db);
  await db.run(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO inventory_scan_events_mirror (inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind,
  normalized_identity, raw_payload, active_production_date, local_verdict, legacy_audit_version)
SELECT ?, ?, printf('00000000-0000-4000-8000-%012d', 10000 + i), ?, i, ?, ?, 'known_box', 'known_box:' || printf('%018d', i),
  printf('%018d', i), '2026-03-01', 'expected', 1 FROM n`,
    [EVENTS, INVENTORY, SNAPSHOT, DEVICE, uuid(5), AT],
  );
  await db.run(
    `INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at)
SELECT inventory_id, snapshot_id, event_id, device_sequence, json_object('eventId', event_id, 'deviceSequence', device_sequence), scanned_at
FROM inventory_scan_events_mirror ORDER BY device_sequence`,
  );
  const rows = await db.all<{ id: number; eventId: string; payloadJson: string; sequence: number }>(
    "SELECT id, event_id AS eventId, payload_json AS payloadJson, device_sequence AS sequence FROM inventory_outbox ORDER BY device_sequence",
  );
  const pin = {
    inventoryId: INVENTORY, snapshotId: SNAPSHOT, deviceId: DEVICE,
    request: {
      batchId: "bench-batch", payloadDigest: hash(99), snapshotId: SNAPSHOT, snapshotRevision: 1, sequenceCeiling: EVENTS,
      pendingEventCount: 0, openBoxCount: 0,
      events: rows.map((r) => ({ eventId: r.eventId, deviceSequence: r.sequence, scannedAt: AT, kind: "known_box", codeHash: null })),
    },
    outboxRows: rows.map(({ id, eventId, payloadJson }) => ({ id, eventId, payloadJson })),
  };
  const value = JSON.stringify(pin);
  await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [batchPinKey(INVENTORY, SNAPSHOT), value]);
  return value;
}

function batchAnswer(): InventoryBatchResponse {
  const outcomes = Array.from({ length: EVENTS }, (_, e) => {
    const eventId = uuid(10_000 + e + 1);
    const claims = Array.from({ length: CLAIMS_PER_EVENT }, (_, c) => ({
      codeHash: code(e, c), status: "claimed" as const, winner: { codeHash: code(e, c), eventId, deviceId: DEVICE, scannedAt: AT },
    }));
    return { eventId, status: "applied" as const, reasonCode: "CLAIM_APPLIED" as const, claimedCount: CLAIMS_PER_EVENT, conflictCount: 0, claims };
  });
  return {
    inventoryId: INVENTORY, snapshotId: SNAPSHOT, snapshotRevision: 1, batchId: "bench-batch", payloadDigest: hash(99),
    sequenceCeiling: EVENTS, resultRevision: 1, outcomes,
  };
}

async function storedResults(db: StationDb): Promise<void> {
  await clearInventory(db);
  await joinInventory(db);
  await db.run(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO inventory_code_results_mirror
SELECT ?, ?, printf('%064x', i), printf('00000000-0000-4000-8000-%012d', i), ?, ?, '2026-03-01', 'expected', 'expected', ? FROM n`,
    [RESULTS, INVENTORY, SNAPSHOT, DEVICE, AT, AT],
  );
}

function progressPage(): InventoryProgressPage {
  const step = Math.floor(RESULTS / PAGE_ITEMS);
  const items = Array.from({ length: PAGE_ITEMS }, (_, i) => ({
    id: uuid(200_000 + i), revision: i + 1, correctedAt: "2026-03-02T12:00:00Z", kind: "claim" as const,
    codeHash: (i * step + 1).toString(16).padStart(64, "0"), classification: "protected" as const, observedProductionDate: "2026-03-01",
    winner: { codeHash: (i * step + 1).toString(16).padStart(64, "0"), eventId: uuid(300_000 + i), deviceId: OTHER_DEVICE, scannedAt: AT },
  }));
  const last = items[items.length - 1]!;
  return { inventoryId: INVENTORY, snapshotId: SNAPSHOT, snapshotRevision: 1, cursor: null, resultRevision: PAGE_ITEMS, items, nextCursor: `${last.revision}:${last.id}` };
}

async function main(): Promise<void> {
  const host = await startDevhost();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    const answer = batchAnswer();
    const answerTimes: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      const pin = await pinnedBatch(db);
      const start = performance.now();
      const outcome = await storeBatchAnswer(db, INVENTORY, pin, answer);
      answerTimes.push(performance.now() - start);
      if (!outcome.ok) throw new Error(outcome.error);
    }
    const page = progressPage();
    const request = { inventoryId: INVENTORY, snapshotId: SNAPSHOT, deviceId: DEVICE, requestedCursor: null, priorResultRevision: 0, pointerValue: POINTER, credentialOwnership: OWNERSHIP };
    const pageTimes: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      await storedResults(db);
      const start = performance.now();
      const outcome = await storeProgressPage(db, request, page);
      pageTimes.push(performance.now() - start);
      if (!outcome.ok) throw new Error(outcome.error);
    }
    console.log(`batch answer, ${EVENTS} events with ${EVENTS * CLAIMS_PER_EVENT} claims, stored: median ${median(answerTimes).toFixed(0)} ms over ${ROUNDS}`);
    console.log(`progress page, ${PAGE_ITEMS} claims over ${RESULTS} results, stored: median ${median(pageTimes).toFixed(0)} ms over ${ROUNDS}`);
  } finally {
    disconnect();
    await host.stop();
  }
}

main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
