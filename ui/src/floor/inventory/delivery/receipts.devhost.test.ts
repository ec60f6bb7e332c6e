// @vitest-environment node
// Inventory receipts on the real SQLite through the development host, on a
// fresh file and after a second start: batch answers against their pin and
// outbox rows, progress pages against the pointer and the terminal's
// cursor, and what an accepted receipt does to claims, conflicts and boxes.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../../../test/devhost";
import {
  AT, boxWithItems, clearInventory, closeBox, count, DAY, DEVICE, finishPrint, hash, INVENTORY, joinInventory, journal, one,
  OTHER_DEVICE, OWNERSHIP, POINTER, SNAPSHOT, startPrint, uuid,
} from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { parseInventoryBatchResponse } from "../protocol/parsers";
import type { InventoryBatchResponse, InventoryEventBatch, InventoryProgressItem, InventoryProgressPage } from "../protocol/records";
import {
  ACK_RECEIPT_CHANGED, ACK_RECEIPT_INVALID, batchPinKey, PROGRESS_CIVIL_DATE_INVALID, PROGRESS_RECEIPT_INVALID, storeBatchAnswer,
  storeProgressPage, type BatchPin, type ProgressRequest,
} from "./receipts";

connectedDevhost();
const db = createStationDb();

async function wipe(): Promise<void> {
  const objects = await db.all<{ type: string; name: string }>(
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND type IN ('view', 'table')",
  );
  const drops = objects.map((o) => `DROP ${o.type.toUpperCase()} IF EXISTS "${o.name}";`);
  if (drops.length > 0) await db.run(["PRAGMA defer_foreign_keys = ON;", ...drops].join("\n"));
}

const BOX = uuid(100);
const PRINTED_BOX = uuid(101);
const WINNER = { eventId: uuid(900), deviceId: OTHER_DEVICE, scannedAt: "2026-03-02T09:00:00Z" };

interface QueuedEvent {
  id: number;
  event_id: string;
  device_sequence: number;
  kind: string;
  code_hash: string | null;
  payload_json: string;
}

// Pins every queued outbox row as one batch and stores the pin.
async function pinQueue(): Promise<{ pinValue: string; pin: BatchPin; events: QueuedEvent[] }> {
  const events = await db.all<QueuedEvent>(
    `SELECT o.id, o.event_id, o.device_sequence, e.kind, e.code_hash, o.payload_json
     FROM inventory_outbox o JOIN inventory_scan_events_mirror e ON e.event_id = o.event_id ORDER BY o.device_sequence`,
  );
  const request = {
    batchId: "batch-1", payloadDigest: hash(99), snapshotId: SNAPSHOT, snapshotRevision: 1,
    sequenceCeiling: events[events.length - 1]!.device_sequence, pendingEventCount: 0, openBoxCount: 1,
    events: events.map((e) => ({ eventId: e.event_id, deviceSequence: e.device_sequence, scannedAt: AT, kind: e.kind, codeHash: e.code_hash })),
  } as unknown as InventoryEventBatch;
  const pin: BatchPin = {
    inventoryId: INVENTORY, snapshotId: SNAPSHOT, deviceId: DEVICE, request,
    outboxRows: events.map((e) => ({ id: e.id, eventId: e.event_id, payloadJson: e.payload_json })),
  };
  const pinValue = JSON.stringify(pin);
  await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [batchPinKey(INVENTORY, SNAPSHOT), pinValue]);
  return { pinValue, pin, events };
}

// The answer to the pinned batch: item events claim their code, or lose it
// to another station when listed in `lost`; other events apply without claims.
function answerTo(events: QueuedEvent[], lost: string[] = [], resultRevision = 3): InventoryBatchResponse {
  return parseInventoryBatchResponse({
    inventoryId: INVENTORY, snapshotId: SNAPSHOT, snapshotRevision: 1, batchId: "batch-1", payloadDigest: hash(99),
    sequenceCeiling: events[events.length - 1]!.device_sequence, resultRevision,
    outcomes: events.map((e) => {
      if (e.kind !== "item") return { eventId: e.event_id, status: "applied", reasonCode: "CLAIM_APPLIED", claimedCount: 0, conflictCount: 0, claims: [] };
      const duplicate = lost.includes(e.event_id);
      return {
        eventId: e.event_id,
        status: duplicate ? "duplicate" : "applied",
        reasonCode: duplicate ? "CLAIM_LOST" : "CLAIM_APPLIED",
        claimedCount: duplicate ? 0 : 1,
        conflictCount: duplicate ? 1 : 0,
        claims: [{
          codeHash: e.code_hash, status: duplicate ? "duplicate" : "claimed",
          winner: duplicate ? { codeHash: e.code_hash, ...WINNER } : { codeHash: e.code_hash, eventId: e.event_id, deviceId: DEVICE, scannedAt: AT },
        }],
      };
    }),
  });
}

const progressRequest = (change: Partial<ProgressRequest> = {}): ProgressRequest => ({
  inventoryId: INVENTORY, snapshotId: SNAPSHOT, deviceId: DEVICE, requestedCursor: null, priorResultRevision: 0,
  pointerValue: POINTER, credentialOwnership: OWNERSHIP, ...change,
});
const pageOf = (items: InventoryProgressItem[], resultRevision = 5): InventoryProgressPage => {
  const last = items[items.length - 1];
  return {
    inventoryId: INVENTORY, snapshotId: SNAPSHOT, snapshotRevision: 1, cursor: null, resultRevision, items,
    nextCursor: last ? `${last.revision}:${last.id}` : null,
  };
};
const claim = (n: number, code: string, winner: Record<string, string> | null, date: string | null = DAY): InventoryProgressItem =>
  ({
    id: uuid(700 + n), revision: n, correctedAt: `2026-03-02T12:00:0${n}Z`, kind: "claim", codeHash: code, classification: "expected",
    observedProductionDate: date, winner: winner && { codeHash: code, ...winner },
  }) as InventoryProgressItem;

describe.each([1, 2])("inventory receipts after %i start(s)", (starts) => {
  beforeAll(async () => {
    await wipe();
    for (let i = 0; i < starts; i++) await applyMigrations(db);
  });
  beforeEach(async () => {
    await clearInventory(db);
    await joinInventory(db);
  });

  describe("batch answers", () => {
    it("applies an accepted answer once: outcomes, claims, the pinned rows and the pin go, later rows stay; the same answer again changes nothing", async () => {
      await boxWithItems(db, BOX, [hash(1), hash(2)], 1);
      const { pinValue, events } = await pinQueue();
      await journal(db, { eventId: uuid(50), sequence: 9, action: "change-date", boxId: BOX, productionDate: DAY });
      const answer = answerTo(events);
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answer)).toMatchObject({ ok: true });
      expect(await db.all("SELECT event_id FROM inventory_outbox")).toEqual([{ event_id: uuid(50) }]);
      expect(await count(db, "station_meta", "key = ?", [batchPinKey(INVENTORY, SNAPSHOT)])).toBe(0);
      expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict = 'applied' AND server_result_revision = 3")).toBe(3);
      expect(await count(db, "inventory_event_claim_outcomes_mirror", "status = 'claimed'")).toBe(2);
      const before = await db.all("SELECT * FROM inventory_scan_events_mirror ORDER BY event_id");
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answer)).toMatchObject({ ok: true });
      expect(await db.all("SELECT * FROM inventory_scan_events_mirror ORDER BY event_id")).toEqual(before);
      expect(await count(db, "inventory_sync_ack_receipts_v3")).toBe(1);
      expect(await count(db, "inventory_sync_ack_receipts")).toBe(1);
    });

    it("refuses other content under a stored receipt id", async () => {
      await boxWithItems(db, BOX, [hash(1)], 1);
      const { pinValue, events } = await pinQueue();
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answerTo(events))).toMatchObject({ ok: true });
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answerTo(events, [], 4))).toEqual({ ok: false, error: ACK_RECEIPT_CHANGED });
    });

    it("refuses an answer whose pinned outbox row changed after pinning, and leaves the outbox and the pin as they were", async () => {
      await boxWithItems(db, BOX, [hash(1)], 1);
      const { pinValue, events } = await pinQueue();
      await db.run("UPDATE inventory_outbox SET payload_json = '{\"changed\":true}' WHERE event_id = ?", [events[1]!.event_id]);
      const outbox = await db.all("SELECT * FROM inventory_outbox ORDER BY id");
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answerTo(events))).toEqual({ ok: false, error: ACK_RECEIPT_INVALID });
      expect(await db.all("SELECT * FROM inventory_outbox ORDER BY id")).toEqual(outbox);
      expect(await count(db, "station_meta", "key = ?", [batchPinKey(INVENTORY, SNAPSHOT)])).toBe(1);
      expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict IS NOT NULL")).toBe(0);
    });

    it.each([
      ["a claim count that does not count its claims", (a: Record<string, any>) => { a.outcomes[1].claimedCount = 2; }],
      ["a claimed claim won by another device", (a: Record<string, any>) => { a.outcomes[1].claims[0].winner.deviceId = OTHER_DEVICE; }],
      ["an old box with a claim", (a: Record<string, any>) => { a.outcomes[0].claims = a.outcomes[1].claims; a.outcomes[0].claimedCount = 1; }],
      ["a ninth key", (a: Record<string, any>) => { a.extra = 1; }],
      ["an outcome count that is text", (a: Record<string, any>) => { a.outcomes[0].conflictCount = "0"; }],
      ["a missing outcome", (a: Record<string, any>) => { a.outcomes.pop(); }],
      ["over 8 MiB of text", (a: Record<string, any>) => { a.outcomes[0].reasonCode = "x".repeat(8_400_000); }],
    ])("refuses an answer with %s", async (_, spoil) => {
      await boxWithItems(db, BOX, [hash(1)], 1);
      const { pinValue, events } = await pinQueue();
      const answer = structuredClone(answerTo(events)) as unknown as Record<string, any>;
      spoil(answer);
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answer as unknown as InventoryBatchResponse)).toEqual({ ok: false, error: ACK_RECEIPT_INVALID });
      expect(await count(db, "inventory_outbox")).toBe(2);
    });

    it("invalidates a closed box with its label pending for a lost claim and marks the print failed, and leaves a printed box alone", async () => {
      const [lostPending] = await boxWithItems(db, BOX, [hash(1)], 1);
      await closeBox(db, BOX, 3);
      const [lostPrinted] = await boxWithItems(db, PRINTED_BOX, [hash(2)], 10);
      await closeBox(db, PRINTED_BOX, 12);
      await startPrint(db, PRINTED_BOX, uuid(60), 1);
      await finishPrint(db, PRINTED_BOX, uuid(60), 1, 13);
      const { pinValue, events } = await pinQueue();
      expect(await storeBatchAnswer(db, INVENTORY, pinValue, answerTo(events, [lostPending!, lostPrinted!]))).toMatchObject({ ok: true });
      expect(await db.all("SELECT box_id, state, print_state, invalidation_source, invalidated_at FROM inventory_repack_boxes_mirror ORDER BY box_id")).toEqual([
        { box_id: BOX, state: "invalidated", print_state: "failed", invalidation_source: "claim_lost", invalidated_at: AT },
        { box_id: PRINTED_BOX, state: "closed", print_state: "printed", invalidation_source: null, invalidated_at: null },
      ]);
      expect(await db.all("SELECT conflict_id, losing_event_id, state FROM inventory_conflicts_mirror ORDER BY conflict_id")).toEqual(
        [lostPending!, lostPrinted!].sort().map((e) => ({
          conflict_id: `${e}:${e === lostPending ? hash(1) : hash(2)}:${WINNER.eventId}`, losing_event_id: e, state: "open",
        })),
      );
      expect(await one(db, "SELECT server_winner_device_id AS d, server_reason_code AS r FROM inventory_scan_events_mirror WHERE event_id = ?", [lostPending!]))
        .toEqual({ d: OTHER_DEVICE, r: "CLAIM_LOST" });
    });
  });

  describe("progress pages", () => {
    it.each([
      ["2026-02-30", PROGRESS_CIVIL_DATE_INVALID],
      ["2026-02-29", PROGRESS_CIVIL_DATE_INVALID],
      ["2026-2-28", PROGRESS_CIVIL_DATE_INVALID],
      ["2024-02-29", null],
    ])("checks a claim dated %s against the calendar", async (date, error) => {
      const outcome = await storeProgressPage(db, progressRequest(), pageOf([claim(1, hash(1), { eventId: uuid(901), deviceId: DEVICE, scannedAt: AT }, date)]));
      if (error) {
        expect(outcome).toEqual({ ok: false, error });
        expect(await count(db, "inventory_code_results_mirror")).toBe(0);
      } else {
        expect(outcome).toMatchObject({ ok: true });
        expect(await one(db, "SELECT observed_production_date AS d FROM inventory_code_results_mirror")).toEqual({ d: date });
      }
    });

    it("moves the terminal's cursor once, takes the same page again without change, and refuses a page asked for at a cursor that moved on", async () => {
      const page = pageOf([claim(1, hash(1), { eventId: uuid(901), deviceId: DEVICE, scannedAt: AT })]);
      expect(await storeProgressPage(db, progressRequest(), page)).toMatchObject({ ok: true });
      expect(await one(db, "SELECT progress_cursor AS c, progress_result_revision AS r, updated_at AS u FROM inventory_terminal_state"))
        .toEqual({ c: `1:${uuid(701)}`, r: 5, u: "2026-03-02T12:00:01Z" });
      expect(await storeProgressPage(db, progressRequest(), page)).toMatchObject({ ok: true });
      expect(await count(db, "inventory_progress_receipts_v2")).toBe(1);
      const other = pageOf([claim(1, hash(2), null)], 6);
      expect(await storeProgressPage(db, progressRequest(), other)).toEqual({ ok: false, error: PROGRESS_RECEIPT_INVALID });
      expect(await count(db, "inventory_code_results_mirror", "code_hash = ?", [hash(2)])).toBe(0);
    });

    it.each([
      ["items out of order", () => pageOf([claim(2, hash(1), null), claim(1, hash(2), null)])],
      ["a next cursor that is not the last item's", () => ({ ...pageOf([claim(1, hash(1), null)]), nextCursor: `9:${uuid(1)}` })],
      ["an empty page with a next cursor", () => ({ ...pageOf([]), nextCursor: `1:${uuid(1)}` })],
      ["an item revision above the page's", () => pageOf([claim(9, hash(1), null)], 5)],
    ])("refuses a page with %s", async (_, page) => {
      expect(await storeProgressPage(db, progressRequest(), page() as InventoryProgressPage)).toEqual({ ok: false, error: PROGRESS_RECEIPT_INVALID });
    });

    it("refuses a page under another floor pointer or ownership", async () => {
      const page = pageOf([]);
      expect(await storeProgressPage(db, progressRequest({ credentialOwnership: "d".repeat(64) }), page)).toEqual({ ok: false, error: PROGRESS_RECEIPT_INVALID });
      await db.run("UPDATE station_meta SET value = ? WHERE key = 'active_inventory_floor_task_v1'", [POINTER.replace("act-1", "act-2")]);
      expect(await storeProgressPage(db, progressRequest(), page)).toEqual({ ok: false, error: PROGRESS_RECEIPT_INVALID });
    });

    it("opens a conflict for the station's earliest event of a code another station won, and invalidates the open box holding it", async () => {
      const [local] = await boxWithItems(db, BOX, [hash(1)], 1);
      expect(await storeProgressPage(db, progressRequest(), pageOf([claim(1, hash(1), WINNER)]))).toMatchObject({ ok: true });
      expect(await one(db, "SELECT conflict_id, losing_event_id, winning_device_id, detected_at FROM inventory_conflicts_mirror")).toEqual({
        conflict_id: `${local}:${WINNER.eventId}`, losing_event_id: local, winning_device_id: OTHER_DEVICE, detected_at: "2026-03-02T12:00:01Z",
      });
      expect(await one(db, "SELECT state, invalidation_source FROM inventory_repack_boxes_mirror")).toEqual({ state: "invalidated", invalidation_source: "claim_lost" });
      expect(await one(db, "SELECT first_accepted_event_id AS e, winning_device_id AS d, origin_classification AS o FROM inventory_code_results_mirror"))
        .toEqual({ e: WINNER.eventId, d: OTHER_DEVICE, o: "expected" });
    });

    // SQLite runs one insert's triggers newest first; the corrections are
    // made after the invalidation, so they remove the item before the
    // invalidation looks for it.
    it("lets a removal on the same page win over the lost claim of the removed item", async () => {
      await boxWithItems(db, BOX, [hash(1)], 1);
      const removal = {
        id: uuid(799), revision: 2, correctedAt: "2026-03-02T12:00:09Z", kind: "remove_item", boxId: BOX, resultId: uuid(798),
        codeHash: hash(1), ownerDeviceId: DEVICE, removedAt: "2026-03-02T12:00:08Z",
      } as InventoryProgressItem;
      expect(await storeProgressPage(db, progressRequest(), pageOf([claim(1, hash(1), WINNER), removal]))).toMatchObject({ ok: true });
      expect(await one(db, "SELECT state, invalidation_source FROM inventory_repack_boxes_mirror")).toEqual({ state: "open", invalidation_source: null });
      expect(await one(db, "SELECT removed_at FROM inventory_repack_items_mirror")).toEqual({ removed_at: "2026-03-02T12:00:08Z" });
    });

    it("adds a reprint request for this station's printed box only", async () => {
      await boxWithItems(db, PRINTED_BOX, [hash(2)], 1);
      await closeBox(db, PRINTED_BOX, 3);
      await startPrint(db, PRINTED_BOX, uuid(60), 1);
      await finishPrint(db, PRINTED_BOX, uuid(60), 1, 4);
      const reprint = (n: number, owner: string) =>
        ({ id: uuid(780 + n), revision: n, correctedAt: `2026-03-02T12:00:0${n}Z`, kind: "reprint", boxId: PRINTED_BOX, ownerDeviceId: owner }) as InventoryProgressItem;
      expect(await storeProgressPage(db, progressRequest(), pageOf([reprint(1, OTHER_DEVICE), reprint(2, DEVICE)]))).toMatchObject({ ok: true });
      expect(await db.all("SELECT correction_id, requested_at FROM inventory_remote_reprint_requests")).toEqual([
        { correction_id: uuid(782), requested_at: "2026-03-02T12:00:02Z" },
      ]);
    });
  });
});
