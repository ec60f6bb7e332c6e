// @vitest-environment node
// The one-time repairs of inventory data on a file of the older form (events
// without a commit state), and what a start does on a current file.
import { beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { applyMigrations } from "./migrations";
import { AT, DAY, DEVICE, hash, INVENTORY, OPERATOR, OWNERSHIP, SNAPSHOT, uuid } from "../../test/fixtures/store/inventoryStoreFixtures";
import { migrationStatements } from "./schema/statement-list";
import { createStationDb, type SqlValue } from "./station-db";

connectedDevhost();
const db = createStationDb();

async function wipe(): Promise<void> {
  const objects = await db.all<{ type: string; name: string }>(
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND type IN ('view', 'table')",
  );
  const drops = objects.map((o) => `DROP ${o.type.toUpperCase()} IF EXISTS "${o.name}";`);
  if (drops.length > 0) await db.run(["PRAGMA defer_foreign_keys = ON;", ...drops].join("\n"));
}

// The inventory tables as the first release made them: the meta table and
// the creates before any later column.
async function olderForm(): Promise<void> {
  await wipe();
  for (const s of [migrationStatements[0]!, ...migrationStatements.slice(45, 62)]) await db.run(s.sql!);
}

const BOX_SSCC = "046000000000000017";
const OTHER_SSCC = "046000000000000031";

interface LegacyEvent {
  id: string;
  sequence: number;
  kind: "item" | "known_box";
  verdict: string;
  code?: string;
  sscc?: string;
  outbox?: "same" | "changed" | "none";
}

async function legacyEvent(e: LegacyEvent): Promise<void> {
  const identity = e.kind === "item" ? `item:${e.code}` : `known_box:${e.sscc}`;
  const raw = e.kind === "item" ? `raw-${e.code}` : e.sscc!;
  await db.run(
    `INSERT INTO inventory_scan_events_mirror (inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind,
      normalized_identity, code_hash, raw_payload, active_production_date, local_verdict) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    [INVENTORY, SNAPSHOT, e.id, DEVICE, e.sequence, OPERATOR, AT, e.kind, identity, e.code ?? null, raw, DAY, e.verdict],
  );
  if (e.outbox === "none") return;
  const payload = {
    eventId: e.id, deviceSequence: e.sequence, operatorId: OPERATOR, scannedAt: AT, kind: e.kind, normalizedIdentity: identity,
    codeHash: e.code ?? null, canonicalRaw: raw, activeProductionDate: DAY,
    localVerdict: e.outbox === "changed" ? "unknown" : e.verdict,
  };
  await db.run(
    "INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
    [INVENTORY, SNAPSHOT, e.id, e.sequence, JSON.stringify(payload), AT],
  );
}

async function result(code: string, owner: string, origin: string, observed: string = DAY): Promise<void> {
  await db.run("INSERT INTO inventory_code_results_mirror VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", [
    INVENTORY, SNAPSHOT, code, owner, DEVICE, AT, observed, origin, origin, AT,
  ] as SqlValue[]);
}

async function snapshotCode(code: string, parent: string | null, expected = 1): Promise<void> {
  await db.run("INSERT INTO inventory_snapshot_codes_mirror VALUES (?, ?, ?, '04600000000017', ?, 'INTRODUCED', NULL, ?, ?, ?, 0)", [
    SNAPSHOT, code, `raw-${code}`, `S-${code}`, DAY, parent, expected,
  ]);
}

const states = async () =>
  Object.fromEntries(
    (await db.all<{ event_id: string; commit_state: string; legacy_audit_version: number }>(
      "SELECT event_id, commit_state, legacy_audit_version FROM inventory_scan_events_mirror",
    )).map((r) => [r.event_id, `${r.commit_state}/${r.legacy_audit_version}`]),
  );
const owners = async () =>
  (await db.all<{ o: string }>("SELECT DISTINCT first_accepted_event_id AS o FROM inventory_code_results_mirror ORDER BY o")).map((r) => r.o);

describe("repairs of a file from before the commit state", () => {
  beforeEach(olderForm);

  it("ends every legacy event committed or failed and deletes the results of the failed ones", async () => {
    await db.run("INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id) VALUES (?, 'INV-1', ?)", [INVENTORY, SNAPSHOT]);
    const [good, noOutbox, changed, box, lateItem, leaningBox, dup] = [1, 2, 3, 4, 5, 6, 7].map((n) => uuid(100 + n));
    // Stands: an item with its outbox row and its one matching result.
    await legacyEvent({ id: good!, sequence: 1, kind: "item", verdict: "expected", code: hash(1) });
    await result(hash(1), good!, "expected");
    // Fails the first audit: no outbox row, or one that says something else.
    await legacyEvent({ id: noOutbox!, sequence: 2, kind: "item", verdict: "expected", code: hash(2), outbox: "none" });
    await result(hash(2), noOutbox!, "expected");
    await legacyEvent({ id: changed!, sequence: 3, kind: "item", verdict: "protected", code: hash(3), outbox: "changed" });
    await result(hash(3), changed!, "protected");
    // Stands: a box event owning both children of its box.
    await snapshotCode(hash(10), BOX_SSCC);
    await snapshotCode(hash(11), BOX_SSCC, 0);
    await legacyEvent({ id: box!, sequence: 4, kind: "known_box", verdict: "expected", sscc: BOX_SSCC });
    await result(hash(10), box!, "expected");
    await result(hash(11), box!, "known-ineligible");
    // Passes the first audit, fails the second (its result has another
    // date); the box event that leans on its claim fails with it.
    await snapshotCode(hash(20), OTHER_SSCC);
    await snapshotCode(hash(21), OTHER_SSCC);
    await legacyEvent({ id: lateItem!, sequence: 5, kind: "item", verdict: "expected", code: hash(20) });
    await result(hash(20), lateItem!, "expected", "2026-01-01");
    await legacyEvent({ id: leaningBox!, sequence: 6, kind: "known_box", verdict: "expected", sscc: OTHER_SSCC });
    await result(hash(21), leaningBox!, "expected");
    // A duplicate claims nothing and is not one of the classes an audit keeps.
    await legacyEvent({ id: dup!, sequence: 7, kind: "item", verdict: "duplicate", code: hash(1) });

    await applyMigrations(db);
    expect(await states()).toEqual({
      [good!]: "committed/1",
      [noOutbox!]: "failed/1",
      [changed!]: "failed/1",
      [box!]: "committed/1",
      [lateItem!]: "failed/1",
      [leaningBox!]: "failed/1",
      [dup!]: "failed/1",
    });
    expect(await owners()).toEqual([good!, box!].sort());

    // A second start changes nothing of it.
    await applyMigrations(db);
    expect(await states()).toMatchObject({ [good!]: "committed/1", [box!]: "committed/1" });
    expect(await owners()).toEqual([good!, box!].sort());
  });

  it("gives unowned rows the ownership of a well-formed floor pointer, resets other unowned staged snapshots, and names the source of invalidated boxes", async () => {
    const other = uuid(20);
    const pointer = (extra: Record<string, unknown>) =>
      JSON.stringify({ inventoryId: INVENTORY, snapshotId: SNAPSHOT, credentialOwnership: OWNERSHIP, ...extra });
    await db.run("INSERT INTO station_meta VALUES ('active_inventory_floor_task_v1', ?)", [pointer({ activationId: "a1" })]);
    await db.run("INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id, staged_snapshot_id) VALUES (?, 'INV-1', ?, ?)", [INVENTORY, SNAPSHOT, uuid(21)]);
    await db.run(
      "INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id, staged_snapshot_id, staged_code_count, staging_generation) VALUES (?, 'INV-2', ?, ?, 5, 3)",
      [other, uuid(22), uuid(23)],
    );
    await db.run("INSERT INTO inventory_snapshot_codes_mirror VALUES (?, ?, 'r', '04600000000017', 's', 'INTRODUCED', NULL, NULL, NULL, 0, 0)", [uuid(23), hash(1)]);
    await db.run(
      `INSERT INTO inventory_repack_boxes_mirror (inventory_id, snapshot_id, box_id, new_sscc, owner_device_id, capacity, production_date, state, print_state, opened_at, updated_at)
       VALUES (?, ?, ?, '046000000000000024', ?, 10, ?, 'invalidated', 'failed', ?, ?)`,
      [INVENTORY, SNAPSHOT, uuid(30), DEVICE, DAY, AT, AT],
    );
    await applyMigrations(db);
    expect(await db.all("SELECT inventory_id, credential_ownership, staged_snapshot_id, staged_reset_snapshot_id, staged_code_count, staging_generation FROM inventory_task_mirror ORDER BY inventory_number")).toEqual([
      { inventory_id: INVENTORY, credential_ownership: OWNERSHIP, staged_snapshot_id: uuid(21), staged_reset_snapshot_id: null, staged_code_count: null, staging_generation: 0 },
      { inventory_id: other, credential_ownership: null, staged_snapshot_id: null, staged_reset_snapshot_id: uuid(23), staged_code_count: null, staging_generation: 4 },
    ]);
    expect(await db.all("SELECT snapshot_id FROM inventory_snapshot_codes_mirror")).toEqual([]);
    expect(await db.all("SELECT invalidation_source FROM inventory_repack_boxes_mirror")).toEqual([{ invalidation_source: "claim_lost" }]);
  });

  it.each([
    ["an unknown key", { activationId: "a1", more: 1 }],
    ["an empty activation id", { activationId: "" }],
    ["an upper-case ownership", { credentialOwnership: "C".repeat(64) }],
    ["a snapshot id of version 9", { snapshotId: SNAPSHOT.replace("-4000-", "-9000-") }],
  ] as Array<[string, Record<string, unknown>]>)("leaves ownership unset for a pointer with %s", async (_, change) => {
    await db.run("INSERT INTO station_meta VALUES ('active_inventory_floor_task_v1', ?)", [
      JSON.stringify({ inventoryId: INVENTORY, snapshotId: SNAPSHOT, credentialOwnership: OWNERSHIP, ...change }),
    ]);
    await db.run("INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id) VALUES (?, 'INV-1', ?)", [INVENTORY, (change.snapshotId as string | undefined) ?? SNAPSHOT]);
    await applyMigrations(db);
    expect(await db.all("SELECT credential_ownership FROM inventory_task_mirror")).toEqual([{ credential_ownership: null }]);
  });
});

describe("a start on a current file", () => {
  it("skips the one-time repairs and still sends unaudited committed events back to the engine", async () => {
    await wipe();
    await applyMigrations(db);
    // An event without outbox row or audit: the one-time repairs would fail
    // it and delete its result; the start only marks it pending.
    await legacyEvent({ id: uuid(1), sequence: 1, kind: "item", verdict: "expected", code: hash(1), outbox: "none" });
    await result(hash(1), uuid(1), "expected");
    await db.run(
      `INSERT INTO inventory_scan_events_mirror (inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind,
        normalized_identity, local_verdict, commit_state) VALUES (?, ?, ?, ?, 2, ?, ?, 'item', 'item:x', 'unknown', 'failed')`,
      [INVENTORY, SNAPSHOT, uuid(2), DEVICE, OPERATOR, AT],
    );
    await applyMigrations(db);
    expect(await states()).toEqual({ [uuid(1)]: "pending/0", [uuid(2)]: "failed/0" });
    expect(await owners()).toEqual([uuid(1)]);
  });
});
