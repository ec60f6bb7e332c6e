// @vitest-environment node
// The inventory store on the real SQLite through the development host, on a
// fresh file and after a second start: the live triggers and indexes,
// repack journals, label prints and a deleted box's print destination.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { applyMigrations, normalizeStatementText } from "./migrations";
import {
  AT, boxWithItems, clearInventory, closeBox, count, DAY, DEVICE, finishPrint, hash, INVENTORY, joinInventory, journal, one,
  OTHER_DEVICE, SNAPSHOT, startPrint, uuid,
} from "../../test/fixtures/store/inventoryStoreFixtures";
import { createStationDb } from "./station-db";

connectedDevhost();
const db = createStationDb();

async function wipe(): Promise<void> {
  const objects = await db.all<{ type: string; name: string }>(
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND type IN ('view', 'table')",
  );
  const drops = objects.map((o) => `DROP ${o.type.toUpperCase()} IF EXISTS "${o.name}";`);
  if (drops.length > 0) await db.run(["PRAGMA defer_foreign_keys = ON;", ...drops].join("\n"));
}

const inventoryTriggers = async () =>
  (
    await db.all<{ name: string; sql: string }>(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND (name LIKE 'inventory%' OR tbl_name LIKE 'inventory%') ORDER BY name",
    )
  ).map((t) => ({ name: t.name, sql: normalizeStatementText(t.sql) }));

describe("the schema after one and after two starts", () => {
  it("keeps the same live triggers, the one-running-print index and only the second print triggers", async () => {
    await wipe();
    await applyMigrations(db);
    const first = await inventoryTriggers();
    await applyMigrations(db);
    const second = await inventoryTriggers();
    expect(second).toEqual(first);
    const names = second.map((t) => t.name);
    expect(names).toEqual(expect.arrayContaining(["inventory_repack_claim_print_v2", "inventory_repack_apply_print_v2"]));
    for (const gone of [
      "inventory_repack_claim_print_v1", "inventory_repack_apply_print_v1", "inventory_repack_resolve_conflict_v1",
      "inventory_repack_invalidate_ack_v1", "inventory_repack_invalidate_ack_v2", "inventory_repack_invalidate_progress_v1",
      "inventory_repack_invalidate_progress_v2", "inventory_progress_validate_page_v2", "inventory_progress_validate_page_v3",
      "inventory_progress_validate_civil_date_v3", "inventory_progress_apply_admin_corrections_v1",
    ]) expect(names, gone).not.toContain(gone);
    const index = await one<{ sql: string }>(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'inventory_repack_print_one_active_uq'");
    expect(index?.sql).toMatch(/WHERE state = 'printing'/);
  });
});

describe.each([1, 2])("the inventory store after %i start(s)", (starts) => {
  beforeAll(async () => {
    await wipe();
    for (let i = 0; i < starts; i++) await applyMigrations(db);
  });
  beforeEach(async () => {
    await clearInventory(db);
    await joinInventory(db);
  });

  const BOX = uuid(100);
  const box = () => one<Record<string, unknown>>(db, "SELECT * FROM inventory_repack_boxes_mirror WHERE box_id = ?", [BOX]);

  it("opens a box, adds a claimed item, and queues every journal row with its event", async () => {
    await boxWithItems(db, BOX, [hash(1)], 1);
    expect(await box()).toMatchObject({ state: "open", print_state: "not_ready", owner_device_id: DEVICE, opened_event_id: uuid(1001) });
    expect(await one(db, "SELECT open_repack_box_id, source_parent_sscc FROM inventory_terminal_state")).toEqual({ open_repack_box_id: BOX, source_parent_sscc: "046000000000000017" });
    expect(await one(db, "SELECT first_accepted_event_id, classification, origin_classification FROM inventory_code_results_mirror"))
      .toEqual({ first_accepted_event_id: uuid(1002), classification: "expected", origin_classification: "expected" });
    expect(await count(db, "inventory_repack_items_mirror", "removed_at IS NULL AND source_event_id = ?", [uuid(1002)])).toBe(1);
    expect(await count(db, "inventory_scan_events_mirror", "commit_state = 'committed' AND legacy_audit_version = 1")).toBe(2);
    expect(await count(db, "inventory_outbox")).toBe(2);
  });

  it("records an add-item for a code another station won with its event and outbox row, but adds no item", async () => {
    await boxWithItems(db, BOX, [], 1);
    await db.run(
      `INSERT INTO inventory_code_results_mirror VALUES (?, ?, ?, ?, ?, ?, ?, 'expected', 'expected', ?)`,
      [INVENTORY, SNAPSHOT, hash(7), uuid(900), OTHER_DEVICE, AT, DAY, AT],
    );
    await journal(db, { eventId: uuid(2), sequence: 2, action: "add-item", boxId: BOX, codeHash: hash(7), itemId: uuid(50), position: 1 });
    expect(await count(db, "inventory_repack_items_mirror")).toBe(0);
    expect(await count(db, "inventory_scan_events_mirror", "event_id = ?", [uuid(2)])).toBe(1);
    expect(await count(db, "inventory_outbox", "event_id = ?", [uuid(2)])).toBe(1);
  });

  it("changes the date of an empty box only, and the terminal's active date always", async () => {
    await boxWithItems(db, BOX, [hash(1)], 1);
    await journal(db, { eventId: uuid(3), sequence: 3, action: "change-date", boxId: BOX, productionDate: "2026-02-01" });
    expect((await box())!.production_date).toBe(DAY);
    expect(await one(db, "SELECT active_production_date AS d FROM inventory_terminal_state")).toEqual({ d: "2026-02-01" });
  });

  it("prints a closed box once at a time, and a printed label frees the terminal's open box", async () => {
    await boxWithItems(db, BOX, [hash(1)], 1);
    await closeBox(db, BOX, 3);
    expect(await box()).toMatchObject({ state: "closed", print_state: "pending", closed_event_id: uuid(1003) });
    await startPrint(db, BOX, uuid(60), 1);
    expect(await box()).toMatchObject({ print_state: "printing", print_attempt_count: 1 });
    await expect(startPrint(db, BOX, uuid(61), 2)).rejects.toThrow(/UNIQUE constraint failed/);
    await finishPrint(db, BOX, uuid(60), 1, 4);
    expect(await box()).toMatchObject({ print_state: "printed", printed_at: AT });
    expect(await one(db, "SELECT state, completed_at FROM inventory_repack_print_attempts WHERE attempt_id = ?", [uuid(60)])).toEqual({ state: "printed", completed_at: AT });
    expect(await one(db, "SELECT open_repack_box_id FROM inventory_terminal_state")).toEqual({ open_repack_box_id: null });
    expect(await one(db, "SELECT kind, local_verdict, normalized_identity FROM inventory_scan_events_mirror WHERE event_id = ?", [uuid(1004)]))
      .toEqual({ kind: "repack_action", local_verdict: "repack-action", normalized_identity: `repack_action:print-outcome:${BOX}:1` });
    expect(await count(db, "inventory_outbox", "event_id = ?", [uuid(1004)])).toBe(1);
  });

  it("refuses a second running print of a box by the one-running-print index", async () => {
    await boxWithItems(db, BOX, [hash(1)], 1);
    await closeBox(db, BOX, 3);
    await startPrint(db, BOX, uuid(60), 1);
    // A reprint claim passes its own trigger only for a printed box: make the
    // box look printed so that only the index stands in the way.
    await db.run("UPDATE inventory_repack_boxes_mirror SET print_state = 'printed' WHERE box_id = ?", [BOX]);
    await expect(startPrint(db, BOX, uuid(61), 2, "reprint")).rejects.toThrow(/UNIQUE constraint failed: inventory_repack_print_attempts\.inventory_id, inventory_repack_print_attempts\.snapshot_id, inventory_repack_print_attempts\.box_id/);
    expect(await count(db, "inventory_repack_print_attempts")).toBe(1);
  });

  it.each([
    ["a print claim for an open box", async () => startPrint(db, BOX, uuid(60), 1), "inventory print claim rejected"],
    ["a reprint claim for an unprinted box", async () => startPrint(db, BOX, uuid(60), 1, "reprint"), "inventory reprint claim rejected"],
    ["a print result without its attempt", async () => finishPrint(db, BOX, uuid(60), 1, 9), "inventory print finalization rejected"],
  ])("refuses %s", async (_, write, text) => {
    await boxWithItems(db, BOX, [hash(1)], 1);
    await expect(write()).rejects.toThrow(text);
  });

  it("refuses to resolve a lost-claim box that already has a print attempt, and resolves one without", async () => {
    const [lost] = await boxWithItems(db, BOX, [hash(1)], 1);
    await closeBox(db, BOX, 3);
    const invalidate = () =>
      db.run("UPDATE inventory_repack_boxes_mirror SET state = 'invalidated', invalidation_source = 'claim_lost', invalidated_at = ? WHERE box_id = ?", [AT, BOX]);
    await db.run(
      "INSERT INTO inventory_conflicts_mirror VALUES (?, ?, 'c1', ?, ?, ?, ?, ?, ?, 'open')",
      [INVENTORY, SNAPSHOT, hash(1), lost!, uuid(900), OTHER_DEVICE, AT, AT],
    );
    await startPrint(db, BOX, uuid(60), 1);
    await finishPrint(db, BOX, uuid(60), 1, 4, "failed");
    await invalidate();
    const resolve = (sequence: number) => journal(db, { eventId: uuid(1000 + sequence), sequence, action: "resolve-conflict", boxId: BOX });
    await expect(resolve(5)).rejects.toThrow("inventory repack conflict resolution rejected");
    expect(await count(db, "inventory_repack_journal", "action = 'resolve-conflict'")).toBe(0);

    await db.run("DELETE FROM inventory_repack_print_attempts");
    await db.run("UPDATE inventory_repack_boxes_mirror SET print_attempt_count = 0, print_error_code = NULL");
    await resolve(5);
    expect(await box()).toMatchObject({ state: "open", print_state: "not_ready", closed_at: null, invalidation_source: null, invalidated_at: null });
    expect(await count(db, "inventory_repack_items_mirror", "removed_at IS NULL")).toBe(0);
    expect(await one(db, "SELECT state FROM inventory_conflicts_mirror")).toEqual({ state: "resolved" });
  });

  it("deletes a deleted box's print destination and leaves other purposes and boxes alone", async () => {
    await boxWithItems(db, BOX, [], 1);
    const scope = JSON.stringify([INVENTORY, SNAPSHOT, DEVICE]);
    for (const [purpose, job] of [["box", BOX], ["pallet", BOX], ["box", uuid(101)]]) {
      await db.run("INSERT INTO printer_destinations VALUES (?, ?, ?, 'a1', '{}')", [scope, purpose!, job!]);
    }
    await db.run("DELETE FROM inventory_repack_boxes_mirror WHERE box_id = ?", [BOX]);
    expect(await db.all("SELECT purpose, job_id FROM printer_destinations ORDER BY purpose, job_id")).toEqual([
      { purpose: "box", job_id: uuid(101) },
      { purpose: "pallet", job_id: BOX },
    ]);
  });

  it("takes a snapshot page once per new page digest and drops a reset snapshot's codes", async () => {
    await db.run("UPDATE inventory_task_mirror SET staged_snapshot_id = ?", [uuid(9)]);
    const code = (n: number) => ({
      codeHash: hash(n), canonicalRaw: `raw${n}`, gtin14: "04600000000017", serial: `S${n}`, sourceStatus: "INTRODUCED",
      sourceState: null, sourceProductionDate: DAY, parentSscc: null, expected: true, protected: false,
    });
    const accept = (digest: string, codes: unknown[]) =>
      db.run("UPDATE inventory_task_mirror SET staged_page_json = ?, staged_last_page_digest = ?", [JSON.stringify(codes), digest]);
    await accept(hash(1), [code(1), code(2)]);
    await accept(hash(1), [code(3)]);
    expect(await count(db, "inventory_snapshot_codes_mirror", "snapshot_id = ? AND expected = 1", [uuid(9)])).toBe(2);
    await accept(hash(2), [code(2), code(3)]);
    expect(await count(db, "inventory_snapshot_codes_mirror", "snapshot_id = ?", [uuid(9)])).toBe(3);
    await db.run("UPDATE inventory_task_mirror SET staged_reset_snapshot_id = ?", [SNAPSHOT]);
    expect(await count(db, "inventory_snapshot_codes_mirror")).toBe(3);
    await db.run("UPDATE inventory_task_mirror SET staged_reset_snapshot_id = ?", [uuid(9)]);
    expect(await count(db, "inventory_snapshot_codes_mirror")).toBe(0);
  });
});
