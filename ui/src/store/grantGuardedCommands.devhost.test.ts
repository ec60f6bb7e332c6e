// @vitest-environment node
// Grant-guarded scans, box and pallet closes, their evidence links and the
// evidence commit guard, on the real SQLite through the development host,
// after the schema was applied twice.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { evidenceCommitGuardStatement } from "./grantCommands";
import {
  command,
  consumed,
  decisionOf,
  eventPayload,
  floorReady,
  installed,
  one,
  OPERATOR,
  resetGrantStore,
  SHIFT,
} from "../../test/fixtures/store/grantStoreFixtures";
import { applyMigrations } from "./migrations";
import { createStationDb, type StationDb } from "./station-db";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  await applyMigrations(db);
});
beforeEach(async () => {
  await resetGrantStore(db);
  await floorReady(db);
});

const count = async (table: string) => (await one<{ n: number }>(db, `SELECT COUNT(*) AS n FROM ${table}`))!.n;
const evidence = (eventId: string) => one(db, "SELECT grant_id, compact, outbox_id, scan_pending FROM offline_grant_event_evidence WHERE event_id = ?", [eventId]);
const UNITS = "shift.scan.v1:units";
const EVENTS = "shift.scan.v1:events";

const scanEvent = { shiftId: SHIFT, terminalId: "T1", raw: "RAW-1", verdict: "accepted", scannedAt: "2030-01-01T10:00:00.000Z", operatorId: OPERATOR };
const CODE = { codeHash: "hash-1", gtin14: "04601234567890", serial: "S1", boxId: "box-1" };
const scan = (change: Record<string, unknown> = {}, grant: Record<string, unknown> = {}) => ({
  grantCommand: eventPayload({ cost: { [EVENTS]: 1 }, ...grant }),
  event: scanEvent,
  code: CODE,
  ...change,
});

describe("scan command", () => {
  it("stores a new code, journals and queues the scan, and links its evidence to the delivery row", async () => {
    await installed(db);
    await command(db, "scan", "e-1", scan());
    expect(await one(db, "SELECT code_hash, shift_id, gtin14, serial, scanned_at, box_id FROM codes_mirror")).toEqual({
      code_hash: "hash-1",
      shift_id: SHIFT,
      gtin14: CODE.gtin14,
      serial: "S1",
      scanned_at: scanEvent.scannedAt,
      box_id: "box-1",
    });
    expect(await one(db, "SELECT shift_id, terminal_id, raw, verdict, operator_id FROM scan_events_mirror")).toEqual({
      shift_id: SHIFT,
      terminal_id: "T1",
      raw: "RAW-1",
      verdict: "accepted",
      operator_id: OPERATOR,
    });
    const outbox = await one<{ id: number; code_hash: string; box_id: string; verdict: string }>(db, "SELECT id, code_hash, box_id, verdict FROM outbox");
    expect(outbox).toMatchObject({ code_hash: "hash-1", box_id: "box-1", verdict: "accepted" });
    expect(await evidence("e-1")).toEqual({ grant_id: "task-1", compact: "compact.task-1", outbox_id: outbox!.id, scan_pending: 0 });
    expect(await one(db, "SELECT stored_code FROM offline_grant_scan_commands")).toEqual({ stored_code: 1 });
    expect(await one(db, "SELECT result_json FROM offline_grant_decisions")).toEqual({ result_json: '{"storedCode":true,"alreadyPresent":false}' });
    expect(await consumed(db, UNITS)).toBe(1);
    expect(await consumed(db, EVENTS)).toBe(1);
  });

  it("journals a code already stored as a duplicate, queues it without code and charges nothing", async () => {
    await installed(db);
    await command(db, "scan", "e-1", scan());
    await command(db, "scan", "e-2", scan({ event: { ...scanEvent, raw: "RAW-2", scannedAt: "2030-01-01T10:00:01.000Z" } }));
    expect(await count("codes_mirror")).toBe(1);
    expect(await one(db, "SELECT verdict FROM scan_events_mirror WHERE raw = 'RAW-2'")).toEqual({ verdict: "duplicate" });
    expect(await one(db, "SELECT verdict, code_hash, gtin14, serial, box_id FROM outbox WHERE raw = 'RAW-2'")).toEqual({
      verdict: "duplicate",
      code_hash: null,
      gtin14: null,
      serial: null,
      box_id: null,
    });
    expect(await one(db, "SELECT result_json FROM offline_grant_decisions WHERE event_id = 'e-2'")).toEqual({
      result_json: '{"storedCode":false,"alreadyPresent":true}',
    });
    expect(await one(db, "SELECT stored_code FROM offline_grant_scan_commands WHERE event_id = 'e-2'")).toEqual({ stored_code: 0 });
    expect(await decisionOf(db, "e-2")).toEqual({ allow: true, reason: null, mode: "strict" });
    expect(await consumed(db, UNITS)).toBe(1);
    expect(await consumed(db, EVENTS)).toBe(1);
  });

  it("leaves no code, journal or delivery row for a strict scan whose budget is spent, and records the denial", async () => {
    await installed(db);
    await db.run(
      `INSERT INTO offline_grant_consumption (tenant_id, device_id, credential_epoch, task_kind, task_id, snapshot_digest, budget_line_id, consumed)
       VALUES ('t-1', 'd-1', 5, 'shift', ?, 'sd-1', ?, 10)`,
      [SHIFT, UNITS],
    );
    await command(db, "scan", "e-1", scan());
    expect(await decisionOf(db, "e-1")).toEqual({ allow: false, reason: "budget_exhausted", mode: "strict" });
    for (const table of ["codes_mirror", "scan_events_mirror", "outbox"]) expect(await count(table), table).toBe(0);
    expect(await evidence("e-1")).toMatchObject({ outbox_id: null, scan_pending: 0 });
    expect(await consumed(db, EVENTS)).toBeUndefined();
  });

  it("records a strict denial of a plain event as a decision, not an error", async () => {
    await installed(db);
    await command(db, "event", "e-1", eventPayload({ preDecision: { allow: false, reason: "expired" } }));
    await command(db, "event", "e-2", eventPayload({ preDecision: { allow: false, reason: "expired" }, resultJson: '{"scanOutbox":1}' }));
    expect(await decisionOf(db, "e-1")).toEqual({ allow: false, reason: "expired", mode: "strict" });
    expect(await evidence("e-2")).toMatchObject({ scan_pending: 0, outbox_id: null });
  });

  it("records an observe-mode scan with an exhausted budget as allowed, journals it and consumes nothing", async () => {
    await installed(db, "observe");
    await db.run(
      `INSERT INTO offline_grant_consumption (tenant_id, device_id, credential_epoch, task_kind, task_id, snapshot_digest, budget_line_id, consumed)
       VALUES ('t-1', 'd-1', 5, 'shift', ?, 'sd-1', ?, 10)`,
      [SHIFT, UNITS],
    );
    await command(db, "scan", "e-1", scan({}, { mode: "observe" }));
    expect(await decisionOf(db, "e-1")).toEqual({ allow: true, reason: "budget_exhausted", mode: "observe" });
    expect(await count("outbox")).toBe(1);
    expect(await consumed(db, UNITS)).toBe(10);
  });

  it("gives a replayed delivery row no pending link, and links the next plain one", async () => {
    await installed(db);
    await command(db, "event", "e-1", eventPayload({ resultJson: '{"scanOutbox":1}' }));
    expect(await evidence("e-1")).toMatchObject({ scan_pending: 1, outbox_id: null });
    const outbox = "INSERT INTO outbox (shift_id, raw, verdict, scanned_at, replay_origin) VALUES (?, 'R', 'accepted', 't', ?)";
    await db.run(outbox, [SHIFT, 1]);
    expect(await evidence("e-1")).toMatchObject({ scan_pending: 1, outbox_id: null });
    await db.run(outbox, [SHIFT, 0]);
    const id = (await one<{ id: number }>(db, "SELECT MAX(id) AS id FROM outbox"))!.id;
    expect(await evidence("e-1")).toMatchObject({ scan_pending: 0, outbox_id: id });
  });

  it("refuses a delivery row while two scans wait for one, and the scan command that would add it", async () => {
    await installed(db);
    await command(db, "event", "e-1", eventPayload({ resultJson: '{"scanOutbox":1}' }));
    await command(db, "event", "e-2", eventPayload({ resultJson: '{"scanOutbox":true}' }));
    await expect(db.run("INSERT INTO outbox (shift_id, raw, verdict, scanned_at) VALUES (?, 'R', 'accepted', 't')", [SHIFT])).rejects.toThrow(
      "OFFLINE_GRANT_SCAN_ASSOCIATION_CONFLICT",
    );
    await expect(command(db, "scan", "e-3", scan())).rejects.toThrow("OFFLINE_GRANT_SCAN_ASSOCIATION_CONFLICT");
    for (const table of ["codes_mirror", "outbox", "offline_grant_scan_commands"]) expect(await count(table), table).toBe(0);
    expect(await evidence("e-3")).toBeUndefined();
  });

  it.each<[string, unknown, string | RegExp]>([
    ["text that is not JSON", "{", /CHECK constraint failed/],
    ["a grant command that is not an object", scan({ grantCommand: "x" }), "OFFLINE_GRANT_STALE_OWNER"],
    ["a grant command of another owner", scan({}, { owner: { tenantId: "t-1", deviceId: "d-1", kind: "station", credentialEpoch: 9 } }), "OFFLINE_GRANT_STALE_OWNER"],
    ["a code hash that is a number", scan({ code: { ...CODE, codeHash: 7 } }), "OFFLINE_GRANT_STALE_OWNER"],
    ["a code without GTIN", scan({ code: { ...CODE, gtin14: undefined } }), "OFFLINE_GRANT_STALE_OWNER"],
    ["an event without raw text", scan({ event: { ...scanEvent, raw: null } }), "OFFLINE_GRANT_STALE_OWNER"],
    ["no event", scan({ event: undefined }), "OFFLINE_GRANT_STALE_OWNER"],
  ])("refuses a scan command with %s and leaves nothing", async (_, payload, refusal) => {
    await installed(db);
    await expect(command(db, "scan", "e-1", payload)).rejects.toThrow(refusal);
    for (const table of ["codes_mirror", "scan_events_mirror", "outbox", "offline_grant_decisions", "offline_grant_event_evidence"]) {
      expect(await count(table), table).toBe(0);
    }
  });
});

describe("box and pallet close commands", () => {
  const SSCC = "046012345600000429";
  beforeEach(async () => {
    await installed(db);
    await db.run("INSERT INTO sscc_pool (issuer_prefix, extension_digit, from_serial, to_serial, next_serial) VALUES ('4601234', 0, 40, 41, 42)");
    await db.run("INSERT INTO sscc_pool (issuer_prefix, extension_digit, from_serial, to_serial, next_serial) VALUES ('4601234', 1, 1, 100, 42)");
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at, print_state, print_error_code) VALUES ('box-1', ?, 'o', 'failed', 'E1')", [SHIFT]);
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('box-2', ?, 'o')", [SHIFT]);
  });
  const poolRow = async () => (await one<{ rowid: number }>(db, "SELECT rowid FROM sscc_pool WHERE extension_digit = 1"))!.rowid;
  const boxClose = async (boxId: string, change: Record<string, unknown> = {}) => ({
    grantCommand: eventPayload({ cost: { "shift.box.close.v1:events": 1, "shift.box.close.v1:containers": 1 } }),
    poolRowId: await poolRow(),
    serial: 42,
    shiftId: SHIFT,
    boxId,
    sscc: SSCC,
    closedAt: "2030-01-01T11:00:00.000Z",
    operatorId: OPERATOR,
    palletId: "pal-1",
    pallet: { palletId: "pal-1", terminalId: "T1" },
    ...change,
  });

  it("takes the serial, closes the box for printing and opens the new pallet", async () => {
    await command(db, "boxClose", "c-1", await boxClose("box-1"));
    expect(await one(db, "SELECT next_serial FROM sscc_pool WHERE extension_digit = 1")).toEqual({ next_serial: 43 });
    expect(await one(db, "SELECT sscc, closed_at, closed_by, pallet_id, print_state, print_error_code FROM boxes_mirror WHERE box_id = 'box-1'")).toEqual({
      sscc: SSCC,
      closed_at: "2030-01-01T11:00:00.000Z",
      closed_by: OPERATOR,
      pallet_id: "pal-1",
      print_state: "pending",
      print_error_code: null,
    });
    expect(await one(db, "SELECT pallet_id, shift_id, terminal_id, opened_at, closed_at FROM pallets_mirror")).toEqual({
      pallet_id: "pal-1",
      shift_id: SHIFT,
      terminal_id: "T1",
      opened_at: "2030-01-01T11:00:00.000Z",
      closed_at: null,
    });
    expect(await evidence("c-1")).toMatchObject({ grant_id: "task-1", scan_pending: 0 });
  });

  it("refuses the second close for one serial and keeps nothing of it", async () => {
    await command(db, "boxClose", "c-1", await boxClose("box-1"));
    await expect(command(db, "boxClose", "c-2", await boxClose("box-2", { pallet: null }))).rejects.toThrow("OFFLINE_GRANT_BOX_CLOSE_CONFLICT");
    expect(await one(db, "SELECT sscc, closed_at FROM boxes_mirror WHERE box_id = 'box-2'")).toEqual({ sscc: null, closed_at: null });
    expect(await one(db, "SELECT next_serial FROM sscc_pool WHERE extension_digit = 1")).toEqual({ next_serial: 43 });
    expect(await decisionOf(db, "c-2")).toBeUndefined();
    expect(await evidence("c-2")).toBeUndefined();
    expect(await consumed(db, "shift.box.close.v1:containers")).toBe(1);
  });

  it.each<[string, () => Promise<Record<string, unknown>>]>([
    ["a pool row whose range is used up", async () => boxClose("box-1", { poolRowId: (await one<{ rowid: number }>(db, "SELECT rowid FROM sscc_pool WHERE extension_digit = 0"))!.rowid })],
    ["a box closed already", async () => {
      await db.run("UPDATE boxes_mirror SET closed_at = 'earlier' WHERE box_id = 'box-1'");
      return boxClose("box-1");
    }],
    ["a box that does not exist", async () => boxClose("box-9")],
  ])("refuses a close with %s, without the new pallet", async (_, payload) => {
    await expect(command(db, "boxClose", "c-1", await payload())).rejects.toThrow("OFFLINE_GRANT_BOX_CLOSE_CONFLICT");
    expect(await count("pallets_mirror")).toBe(0);
    expect(await one(db, "SELECT next_serial FROM sscc_pool WHERE extension_digit = 1")).toEqual({ next_serial: 42 });
  });

  it("records a denied close without closing anything", async () => {
    const denied = { ...(await boxClose("box-1")), grantCommand: eventPayload({ preDecision: { allow: false, reason: "expired" } }) };
    await command(db, "boxClose", "c-1", denied);
    expect(await decisionOf(db, "c-1")).toEqual({ allow: false, reason: "expired", mode: "strict" });
    expect(await one(db, "SELECT closed_at FROM boxes_mirror WHERE box_id = 'box-1'")).toEqual({ closed_at: null });
    expect(await count("pallets_mirror")).toBe(0);
  });

  it.each<[string, Record<string, unknown>]>([
    ["a serial given as text", { serial: "42" }],
    ["no box id", { boxId: undefined }],
    ["a pallet that is a list", { pallet: [] }],
  ])("refuses a close command with %s", async (_, change) => {
    await expect(command(db, "boxClose", "c-1", await boxClose("box-1", change))).rejects.toThrow("OFFLINE_GRANT_STALE_OWNER");
    expect(await count("offline_grant_decisions")).toBe(0);
  });

  it("closes a pallet once for its serial", async () => {
    await db.run("INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at) VALUES ('pal-7', ?, 'T7', 'o')", [SHIFT]);
    await db.run("INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at) VALUES ('pal-8', ?, 'T8', 'o')", [SHIFT]);
    const palletClose = async (palletId: string) => ({
      grantCommand: eventPayload({ cost: { "shift.pallet.close.v1:events": 1, "shift.pallet.close.v1:containers": 1 } }),
      poolRowId: await poolRow(),
      serial: 42,
      palletId,
      sscc: "146012345600000006",
      closedAt: "2030-01-01T12:00:00.000Z",
      operatorId: OPERATOR,
    });
    await command(db, "palletClose", "p-1", await palletClose("pal-7"));
    expect(await one(db, "SELECT sscc, closed_at, closed_by, print_state FROM pallets_mirror WHERE pallet_id = 'pal-7'")).toEqual({
      sscc: "146012345600000006",
      closed_at: "2030-01-01T12:00:00.000Z",
      closed_by: OPERATOR,
      print_state: "pending",
    });
    await expect(command(db, "palletClose", "p-2", await palletClose("pal-8"))).rejects.toThrow("OFFLINE_GRANT_PALLET_CLOSE_CONFLICT");
    expect(await one(db, "SELECT closed_at FROM pallets_mirror WHERE pallet_id = 'pal-8'")).toEqual({ closed_at: null });
    expect(await one(db, "SELECT next_serial FROM sscc_pool WHERE extension_digit = 1")).toEqual({ next_serial: 43 });
  });
});

describe("evidence rows", () => {
  it.each<[string, string]>([
    ["another grant", "UPDATE offline_grant_event_evidence SET grant_id = 'x', compact = 'y'"],
    ["another delivery row after the link", "UPDATE offline_grant_event_evidence SET outbox_id = outbox_id + 100"],
    ["a pending mark set again", "UPDATE offline_grant_event_evidence SET scan_pending = 1"],
    ["a delete", "DELETE FROM offline_grant_event_evidence"],
  ])("refuses %s", async (_, sql) => {
    await installed(db);
    await command(db, "scan", "e-1", scan());
    const before = await evidence("e-1");
    await expect(db.run(sql)).rejects.toThrow("OFFLINE_GRANT_EVIDENCE_IMMUTABLE");
    expect(await evidence("e-1")).toEqual(before);
  });

  it("backfills a row, without scan link, for an event recorded before evidence was kept", async () => {
    await installed(db);
    await db.run("DROP TRIGGER offline_grant_event_evidence_capture");
    await command(db, "event", "e-old", eventPayload({ resultJson: '{"scanOutbox":1}' }));
    expect(await evidence("e-old")).toBeUndefined();
    await applyMigrations(db);
    expect(await evidence("e-old")).toEqual({ grant_id: "task-1", compact: "compact.task-1", outbox_id: null, scan_pending: 0 });
    await command(db, "event", "e-new", eventPayload());
    expect(await evidence("e-new")).toMatchObject({ grant_id: "task-1" });
  });

  it("captures no grant for an event without one", async () => {
    await installed(db, "observe");
    await command(db, "event", "e-1", eventPayload({ mode: "observe", grantId: "missing", preDecision: { allow: false, reason: "missing_grant" } }));
    expect(await evidence("e-1")).toEqual({ grant_id: null, compact: null, outbox_id: null, scan_pending: 0 });
    expect(await decisionOf(db, "e-1")).toEqual({ allow: true, reason: "missing_grant", mode: "observe" });
  });
});

describe("evidence commit guard", () => {
  const guard = (current: string, original: string) => db.atomic([evidenceCommitGuardStatement(current, original)]);
  const recovery = (phase: string) =>
    db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, 'm', '{\"owner\":1}', ?, 'h2')", [phase]);

  it("passes for the same credential while no recovery row exists, and refuses another", async () => {
    await guard("h1", "h1");
    await expect(guard("h2", "h1")).rejects.toThrow("OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED");
    expect(await count("offline_grant_evidence_commit_guards")).toBe(0);
  });

  it.each<[string, string, string, string | null]>([
    ["the active credential and an earlier one of its owner", "active", "h1", null],
    ["the active credential itself", "active", "h2", null],
    ["a credential of another owner", "active", "h9", "OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED"],
    ["a recovery being sealed", "sealing", "h1", "OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED"],
  ])("with a recovery row: %s", async (_, phase, original, refusal) => {
    await db.run("INSERT INTO station_device_owners (credential_hash, owner_json) VALUES ('h1', '{\"owner\":1}'), ('h9', '{\"owner\":2}')");
    await recovery(phase);
    const attempt = db.atomic([evidenceCommitGuardStatement("h2", original), { sql: "INSERT INTO station_meta (key, value) VALUES ('after_guard', '1')" }]);
    if (refusal) await expect(attempt).rejects.toThrow(refusal);
    else await attempt;
    expect(await count("station_meta")).toBe(refusal ? 0 : 1);
    expect(await count("offline_grant_evidence_commit_guards")).toBe(0);
  });
});

describe("the rebuilt delivery-row link", () => {
  it("is the form that leaves replays alone after every start", async () => {
    const [row] = await db.all<{ sql: string }>("SELECT sql FROM sqlite_master WHERE name = 'offline_grant_scan_evidence_outbox'");
    expect(row!.sql).toContain("WHEN NEW.replay_origin = 0");
  });
});
