// @vitest-environment node
// Scans and box and pallet closes under offline grants, on the real database
// through the development host and its test clock, with grants issued by the
// real test server: what each decision lets through, and what it leaves
// behind when it denies.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { markingCodeHash } from "../../devices/codes";
import { apiPath, createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, sealCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { sampleGrantClock } from "../../link/grantClock";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, SHIFT, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { isOfflineGrantDenied } from "../../link/grants/offlineGrantDenied";
import { runShiftGrantStep } from "../../link/grants/taskEntry";
import { applyMigrations } from "../../store/migrations";
import { readShiftContext } from "../../store/ingest";
import { downloadShiftBundle } from "../../link/shiftBundle";
import { GRANT_COMMAND_TABLES_SQL } from "../../store/schema/grant-command-tables";
import { createStationDb, type StationDb } from "../../store/station-db";
import { closeBoxWithGrants, closePalletWithGrants, openBox, type CloseContext } from "../boxes/closes";
import { GTIN_B as OTHER_GTIN, km, testBox } from "../../../test/fixtures/floor/journal/journalFixtures";
import { createScanProcessor, type ScanProcessor } from "./processScan";
import type { ScanEvent } from "./records";
import { recordScanWithGrants } from "./scanWrite";

const dir = mkdtempSync(join(tmpdir(), "dorvane-grant-floor-"));
const clockFile = join(dir, "clock.json");
connectedDevhost(["--test-clock", clockFile]);
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const setClock = (value: unknown) => writeFileSync(clockFile, JSON.stringify(value));
const OTHER_BOOT = "0f0e0d0c-0b0a-4908-8706-050403020100";

const OPERATOR = "op-1";
const PALLETS = SHIFT_WORLD.shifts.aggregationWithPallets;
const PREFIX = SHIFT_WORLD.issuerPrefix;
const options = { sampleClock: () => sampleGrantClock(invoke) };

const TABLES = [
  ...GRANT_INSTALL_TABLES,
  "offline_grant_scan_commands",
  "offline_grant_box_close_commands",
  "offline_grant_pallet_close_commands",
  "offline_grant_event_commands",
  "offline_grant_consumption",
  "offline_grant_decisions",
  "operators_mirror",
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "box_exceptions_mirror",
  "boxes_mirror",
  "pallets_mirror",
];

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});

beforeEach(async () => {
  rmSync(clockFile, { force: true });
  await bo.control.reset(grantWorldSeed());
  bo.control.clearFaults();
  // Evidence rows refuse deletion by design; the test store starts over without them.
  await db.run(
    ["DROP TRIGGER offline_grant_event_evidence_no_delete", "DELETE FROM offline_grant_event_evidence", GRANT_COMMAND_TABLES_SQL[276]!].join(";\n"),
  );
  await emptyTables(db, TABLES);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(API_KEY);
});

const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
const rowCounts = async () => ({ codes: await count("codes_mirror"), journal: await count("scan_events_mirror"), outbox: await count("outbox") });
const decisions = () => db.all<{ decision_json: string }>("SELECT decision_json FROM offline_grant_decisions ORDER BY rowid").then((r) => r.map((d) => JSON.parse(d.decision_json) as unknown));

/** The shift entered online: its bundle, the grants installed for it and its admission. */
async function enter(shiftId: string = SHIFT, mode: "strict" | "observe" = "strict") {
  bo.control.grantIssuer.setPolicy(TENANT, { mode, revision: "policy-1" });
  if (shiftId !== SHIFT) await client.post(apiPath`/shifts/${shiftId}/open`, { entryMethod: "list" });
  await downloadShiftBundle(client, db, shiftId, generation);
  await runShiftGrantStep(
    { db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, sampleClock: options.sampleClock },
    shiftId,
  );
  const context = await readShiftContext(db, shiftId);
  return context!.gtin14!;
}

/** The server away: every grant route answers 503. */
function serverAway() {
  for (const name of ["keyset", "configuration", "device", "tasks", "readiness"]) bo.control.fault({ path: `/station/grants/v1/${name}`, status: 503 });
}

async function processor(shiftId: string, gtin14: string, boxId: string | null = null): Promise<ScanProcessor> {
  const keys = new Set((await db.all<{ code_hash: string }>("SELECT code_hash FROM codes_mirror")).map((r) => r.code_hash));
  return createScanProcessor({
    db,
    shift: { shiftId, gtin14, plannedQty: null },
    terminalId: DEVICE,
    currentOperatorId: () => OPERATOR,
    acceptedKeys: keys,
    ready: Promise.resolve(),
    productLabels: null,
    box: testBox(boxId),
    generation,
    grantOptions: options,
  });
}

async function deniedReason(work: Promise<unknown>): Promise<string> {
  const error = await work.then(
    () => null,
    (e: unknown) => e,
  );
  if (!isOfflineGrantDenied(error)) throw new Error(`expected a grant denial, got ${String(error)}`);
  return error.reason;
}


describe("scans under strict grants", () => {
  it("journals an accepted code once through one scan command, linked to the task grant's evidence", async () => {
    const gtin = await enter();
    const p = await processor(SHIFT, gtin);
    await expect(p.processScan(km(gtin, "OK001"))).resolves.toMatchObject({ verdict: "ok" });
    expect(await rowCounts()).toEqual({ codes: 1, journal: 1, outbox: 1 });
    expect(await count("offline_grant_scan_commands")).toBe(1);
    expect(await decisions()).toEqual([{ allow: true, reason: null, mode: "strict" }]);
    const evidence = await db.all<{ grant_id: string | null; outbox_id: number | null }>("SELECT grant_id, outbox_id FROM offline_grant_event_evidence");
    const outbox = await db.all<{ id: number }>("SELECT id FROM outbox");
    expect(evidence).toEqual([{ grant_id: expect.any(String), outbox_id: outbox[0]!.id }]);
  });

  it.each([
    ["the wall clock set back 10 minutes", { wallOffsetMs: -600_000 }],
    ["a new boot id", { bootId: OTHER_BOOT }],
  ])("during an outage with %s refuses a new code, leaving only its denial, and still journals a wrong-GTIN scan", async (_name, clock) => {
    const gtin = await enter();
    serverAway();
    setClock(clock);
    const p = await processor(SHIFT, gtin);
    await expect(deniedReason(p.processScan(km(gtin, "LATE1")))).resolves.toBe("clock_untrusted");
    expect(await rowCounts()).toEqual({ codes: 0, journal: 0, outbox: 0 });
    expect(await decisions()).toEqual([{ allow: false, reason: "clock_untrusted", mode: "strict" }]);

    // A scan that stores no code costs nothing and is allowed.
    await expect(p.processScan(km(OTHER_GTIN, "ELSE1"))).resolves.toMatchObject({ verdict: "wrong_gtin" });
    expect(await rowCounts()).toEqual({ codes: 0, journal: 1, outbox: 1 });
    expect(await db.all("SELECT verdict FROM scan_events_mirror")).toEqual([{ verdict: "wrong_gtin" }]);
  });

  it("denies the fourth new code of a 3-unit budget and journals a rescan of an accepted one as a duplicate", async () => {
    bo.control.grantIssuer.setBudget([
      { id: "shift.scan.v1:events", unit: "event", maximum: 100 },
      { id: "shift.scan.v1:units", unit: "unit", maximum: 3 },
    ]);
    const gtin = await enter();
    const p = await processor(SHIFT, gtin);
    for (const serial of ["B1", "B2", "B3"]) await expect(p.processScan(km(gtin, serial))).resolves.toMatchObject({ verdict: "ok" });
    await expect(deniedReason(p.processScan(km(gtin, "B4")))).resolves.toBe("budget_exhausted");
    expect(await rowCounts()).toEqual({ codes: 3, journal: 3, outbox: 3 });

    const again = await p.processScan(km(gtin, "B1"));
    expect(again).toMatchObject({ verdict: "duplicate", firstScannedAt: expect.any(String) });
    expect(await db.all("SELECT verdict FROM scan_events_mirror ORDER BY id")).toEqual([
      { verdict: "ok" },
      { verdict: "ok" },
      { verdict: "ok" },
      { verdict: "duplicate" },
    ]);
    // The duplicate used no unit: the budget is still spent by the three codes alone.
    expect(await db.all("SELECT consumed FROM offline_grant_consumption WHERE budget_line_id = 'shift.scan.v1:units'")).toEqual([{ consumed: 3 }]);
  });

  it("refuses a code of another GTIN than the scope's product as wrong_task and writes nothing", async () => {
    const gtin = await enter();
    const raw = km(OTHER_GTIN, "W1");
    const event: ScanEvent = { eventId: crypto.randomUUID(), shiftId: SHIFT, terminalId: DEVICE, raw, verdict: "ok", scannedAt: new Date().toISOString(), operatorId: OPERATOR };
    const code = { codeHash: markingCodeHash({ gtin14: OTHER_GTIN, serial: "W1" }), shiftId: SHIFT, gtin14: OTHER_GTIN, serial: "W1", scannedAt: event.scannedAt, boxId: null };
    await expect(deniedReason(recordScanWithGrants(db, event, code, generation, options))).resolves.toBe("wrong_task");
    expect(await rowCounts()).toEqual({ codes: 0, journal: 0, outbox: 0 });
    expect(gtin).not.toBe(OTHER_GTIN);
  });

  it("answers a repeated event with its stored result and refuses the same id for another scan", async () => {
    const gtin = await enter();
    const raw = km(gtin, "R1");
    const event = (): ScanEvent => ({ eventId: "e-repeat", shiftId: SHIFT, terminalId: DEVICE, raw, verdict: "ok", scannedAt: "2026-12-16T08:00:00.000Z", operatorId: OPERATOR });
    const code = { codeHash: markingCodeHash({ gtin14: gtin, serial: "R1" }), shiftId: SHIFT, gtin14: gtin, serial: "R1", scannedAt: "2026-12-16T08:00:00.000Z", boxId: null };
    await expect(recordScanWithGrants(db, event(), code, generation, options)).resolves.toEqual({ storedCode: true, alreadyPresent: false });
    await expect(recordScanWithGrants(db, event(), code, generation, options)).resolves.toEqual({ storedCode: true, alreadyPresent: false });
    expect(await rowCounts()).toEqual({ codes: 1, journal: 1, outbox: 1 });
    await expect(recordScanWithGrants(db, { ...event(), raw: `${raw}x` }, code, generation, options)).rejects.toThrow("offline grant event replay mismatch");
  });

  it.each([
    ["a lone surrogate", "\ud800abc"],
    ["64 KiB of text", "x".repeat(65_536)],
    ["nested brackets", "[".repeat(10_000)],
    ["control characters", "\u0000\u0001\u001b[31m"],
  ])("journals %s as a wrong code without consuming a unit", async (_name, text) => {
    const gtin = await enter();
    const p = await processor(SHIFT, gtin);
    await expect(p.processScan(text)).resolves.toMatchObject({ verdict: "invalid" });
    expect(await rowCounts()).toEqual({ codes: 0, journal: 1, outbox: 1 });
    expect(await db.all("SELECT budget_line_id FROM offline_grant_consumption WHERE budget_line_id LIKE '%units'")).toEqual([]);
  });

  it("refuses an operator outside the roster and a sealed credential before any decision", async () => {
    const gtin = await enter();
    const raw = km(gtin, "O1");
    const event: ScanEvent = { eventId: crypto.randomUUID(), shiftId: SHIFT, terminalId: DEVICE, raw, verdict: "invalid", scannedAt: new Date().toISOString(), operatorId: "op-gone" };
    await expect(deniedReason(recordScanWithGrants(db, event, null, generation, options))).resolves.toBe("operator_unauthorized");
    await expect(deniedReason(recordScanWithGrants(db, { ...event, operatorId: null }, null, generation, options))).resolves.toBe("operator_unauthorized");
    await sealCredentialGeneration(generation);
    await expect(deniedReason(recordScanWithGrants(db, { ...event, operatorId: OPERATOR }, null, generation, options))).resolves.toBe("stale_credential");
    expect(await count("offline_grant_decisions")).toBe(0);
    expect(await rowCounts()).toEqual({ codes: 0, journal: 0, outbox: 0 });
  });

  it("fails in strict mode on a stale scope and writes plainly in observe mode", async () => {
    const gtin = await enter(SHIFT, "strict");
    await db.run("UPDATE shift_mirror SET execution_scope_json = json_set(execution_scope_json, '$.shift.extra', 1) WHERE id = ?", [SHIFT]);
    const p = await processor(SHIFT, gtin);
    await expect(p.processScan(km(gtin, "S1"))).rejects.toThrow("offline grant active shift requires a fresh bundle");
    expect(await rowCounts()).toEqual({ codes: 0, journal: 0, outbox: 0 });
    await db.run("UPDATE offline_grant_install_state SET mode = 'observe'");
    await expect(p.processScan(km(gtin, "S1"))).resolves.toMatchObject({ verdict: "ok" });
    expect(await rowCounts()).toEqual({ codes: 1, journal: 1, outbox: 1 });
    expect(await count("offline_grant_decisions")).toBe(0);
  });
});

describe("scans under observed grants", () => {
  it("records a denial as allowed and lets the work go on", async () => {
    const gtin = await enter(SHIFT, "observe");
    setClock({ wallOffsetMs: -600_000 });
    const p = await processor(SHIFT, gtin);
    await expect(p.processScan(km(gtin, "V1"))).resolves.toMatchObject({ verdict: "ok" });
    expect(await rowCounts()).toEqual({ codes: 1, journal: 1, outbox: 1 });
    expect(await decisions()).toEqual([{ allow: true, reason: "clock_untrusted", mode: "observe" }]);
  });
});

describe("box and pallet closes under strict grants", () => {
  const context = (palletBoxCapacity: number | null = null): CloseContext => ({ db, issuerPrefix: PREFIX, palletBoxCapacity, terminalId: DEVICE });
  const pool = (digit: number) =>
    db.all<{ next_serial: number }>("SELECT next_serial FROM sscc_pool WHERE extension_digit = ? ORDER BY from_serial", [digit]).then((r) => r.map((x) => x.next_serial));

  async function fillBox(shiftId: string, gtin: string, serials: string[]): Promise<string> {
    const boxId = crypto.randomUUID();
    await openBox(db, shiftId, boxId, new Date().toISOString(), DEVICE);
    const p = await processor(shiftId, gtin, boxId);
    for (const serial of serials) await expect(p.processScan(km(gtin, serial))).resolves.toMatchObject({ verdict: "ok" });
    return boxId;
  }

  it("closes the box with the offered serial in one command and answers empty for a box without items", async () => {
    const gtin = await enter();
    const boxId = await fillBox(SHIFT, gtin, ["C1", "C2"]);
    const [before] = await pool(0);
    const closed = await closeBoxWithGrants(context(), SHIFT, OPERATOR, generation, options);
    expect(closed).toMatchObject({ kind: "closed", boxId, itemCount: 2, pallet: null });
    expect(await pool(0)).toEqual([before! + 1]);
    expect(await db.all("SELECT sscc, closed_by, print_state FROM boxes_mirror WHERE box_id = ?", [boxId])).toEqual([
      { sscc: (closed as { sscc: string }).sscc, closed_by: OPERATOR, print_state: "pending" },
    ]);
    expect(await count("offline_grant_box_close_commands")).toBe(1);
    await openBox(db, SHIFT, crypto.randomUUID(), new Date().toISOString(), DEVICE);
    await expect(closeBoxWithGrants(context(), SHIFT, OPERATOR, generation, options)).resolves.toEqual({ kind: "empty" });
  });

  it("answers already-closed when the offered serial was taken meanwhile, keeping nothing of the close", async () => {
    const gtin = await enter();
    const boxId = await fillBox(SHIFT, gtin, ["T1"]);
    const [before] = await pool(0);
    // Another close takes the serial between the read and the command.
    const racing: StationDb = {
      ...db,
      run: async (sql, values) => {
        if (sql.includes("offline_grant_box_close_commands")) await db.run("UPDATE sscc_pool SET next_serial = next_serial + 1 WHERE extension_digit = 0");
        return db.run(sql, values);
      },
    };
    await expect(closeBoxWithGrants({ ...context(), db: racing }, SHIFT, OPERATOR, generation, options)).resolves.toEqual({ kind: "already-closed" });
    expect(await pool(0)).toEqual([before! + 1]);
    expect(await db.all("SELECT closed_at FROM boxes_mirror WHERE box_id = ?", [boxId])).toEqual([{ closed_at: null }]);
    expect(await count("offline_grant_box_close_commands")).toBe(0);
    expect(await count("offline_grant_decisions")).toBe(1);
  });

  it.each([
    ["the wall clock set back", () => setClock({ wallOffsetMs: -600_000 }), "clock_untrusted"],
    [
      "a spent container budget",
      () => bo.control.grantIssuer.setBudget([{ id: "shift.scan.v1:events", unit: "event", maximum: 100 }, { id: "shift.scan.v1:units", unit: "unit", maximum: 100 }, { id: "shift.box.close.v1:events", unit: "event", maximum: 100 }, { id: "shift.box.close.v1:containers", unit: "container", maximum: 0 }]),
      "budget_exhausted",
    ],
  ])("denies the close with %s: the box stays open and the serial unused", async (_name, arrange, reason) => {
    if (reason === "budget_exhausted") arrange();
    const gtin = await enter();
    const boxId = await fillBox(SHIFT, gtin, ["D1"]);
    if (reason !== "budget_exhausted") arrange();
    const before = await pool(0);
    await expect(deniedReason(closeBoxWithGrants(context(), SHIFT, OPERATOR, generation, options))).resolves.toBe(reason);
    expect(await pool(0)).toEqual(before);
    expect(await db.all("SELECT closed_at FROM boxes_mirror WHERE box_id = ?", [boxId])).toEqual([{ closed_at: null }]);
  });

  it("opens the pallet with the first box and closes it after its last box, each with its own serial", async () => {
    const gtin = await enter(PALLETS);
    const boxPool = await pool(0);
    const palletPool = await pool(1);
    await fillBox(PALLETS, gtin, ["P1"]);
    const first = await closeBoxWithGrants(context(2), PALLETS, OPERATOR, generation, options);
    expect(first).toMatchObject({ kind: "closed", pallet: null });
    const [pallet] = await db.all<{ pallet_id: string; closed_at: string | null }>("SELECT pallet_id, closed_at FROM pallets_mirror");
    expect(pallet).toMatchObject({ closed_at: null });

    await fillBox(PALLETS, gtin, ["P2"]);
    const second = await closeBoxWithGrants(context(2), PALLETS, OPERATOR, generation, options);
    expect(second).toMatchObject({ kind: "closed", pallet: { kind: "closed", palletId: pallet!.pallet_id, boxCount: 2 } });
    expect(await pool(0)).toEqual(boxPool.map((n, i) => (i === 0 ? n + 2 : n)));
    expect(await pool(1)).toEqual(palletPool.map((n, i) => (i === 0 ? n + 1 : n)));
    expect(await count("offline_grant_pallet_close_commands")).toBe(1);
    await expect(closePalletWithGrants(context(2), PALLETS, OPERATOR, generation, options)).resolves.toEqual({ kind: "empty" });
  });

  it("refuses a close by an operator outside the roster before reading the box", async () => {
    const gtin = await enter();
    await fillBox(SHIFT, gtin, ["U1"]);
    await expect(deniedReason(closeBoxWithGrants(context(), SHIFT, "op-gone", generation, options))).resolves.toBe("operator_unauthorized");
    await expect(deniedReason(closePalletWithGrants(context(), SHIFT, null, generation, options))).resolves.toBe("operator_unauthorized");
  });
});

// The scan's reads go out together; these hold it to the order of its
// checks and to the rows it decides on.
describe("a scan's reads taken together", () => {
  const scanEvent = (gtin: string, serial: string, operatorId: string | null = OPERATOR): ScanEvent => ({
    eventId: crypto.randomUUID(),
    shiftId: SHIFT,
    terminalId: DEVICE,
    raw: km(gtin, serial),
    verdict: "ok",
    scannedAt: new Date().toISOString(),
    operatorId,
  });
  const codeOf = (event: ScanEvent, gtin: string, serial: string) => ({
    codeHash: markingCodeHash({ gtin14: gtin, serial }),
    shiftId: SHIFT,
    gtin14: gtin,
    serial,
    scannedAt: event.scannedAt,
    boxId: null,
  });
  const staleScope = () =>
    db.run("UPDATE shift_mirror SET execution_scope_json = json_set(execution_scope_json, '$.shift.extra', 1) WHERE id = ?", [SHIFT]);
  // The real database, but every read whose text matches `refused` fails.
  const refusing = (refused: RegExp): StationDb => ({
    run: (sql, values) => db.run(sql, values),
    atomic: (statements) => db.atomic(statements),
    all: <Row,>(sql: string, values?: readonly (string | number | boolean | null)[]) =>
      refused.test(sql) ? Promise.reject(new Error(`read refused: ${refused.exec(sql)![0]}`)) : db.all<Row>(sql, values),
  });

  it.each([
    ["an operator outside the roster, before a stale scope", "op-gone", true, "operator_unauthorized"],
    ["no operator, before a stale scope", null, true, "operator_unauthorized"],
    ["an operator outside the roster, before a repeated event id", "op-gone", false, "operator_unauthorized"],
  ])("reports %s", async (_name, operatorId, stale, reason) => {
    const gtin = await enter();
    const first = scanEvent(gtin, "D1");
    await recordScanWithGrants(db, first, codeOf(first, gtin, "D1"), generation, options);
    if (stale) await staleScope();
    const event = { ...scanEvent(gtin, "D2", operatorId), ...(stale ? {} : { eventId: first.eventId }) };
    await expect(deniedReason(recordScanWithGrants(db, event, codeOf(event, gtin, "D2"), generation, options))).resolves.toBe(reason);
    expect(await count("offline_grant_decisions")).toBe(1);
    expect(await rowCounts()).toEqual({ codes: 1, journal: 1, outbox: 1 });
  });

  it("reports a stale scope before a code of another GTIN", async () => {
    await enter();
    await staleScope();
    const event = scanEvent(OTHER_GTIN, "G1");
    await expect(recordScanWithGrants(db, event, codeOf(event, OTHER_GTIN, "G1"), generation, options)).rejects.toThrow(
      "offline grant active shift requires a fresh bundle",
    );
    expect(await count("offline_grant_decisions")).toBe(0);
  });

  it.each([
    // The install state, the clock anchor and the earlier decision come in one read, the first.
    ["the install state's read before the roster", /offline_grant_clock|operators_mirror/, "offline_grant_clock"],
    ["the roster before the grants", /operators_mirror|offline_grant_grants/, "operators_mirror"],
    ["the grants before the scope", /offline_grant_grants|shift_mirror/, "offline_grant_grants"],
    ["the scope before the snapshots", /shift_mirror|offline_grant_snapshots/, "shift_mirror"],
    ["the snapshots before the consumption", /offline_grant_snapshots|offline_grant_consumption/, "offline_grant_snapshots"],
  ])("fails with the first failed read in the order of the checks: %s", async (_name, refused, first) => {
    const gtin = await enter();
    const event = scanEvent(gtin, "F1");
    await expect(recordScanWithGrants(refusing(refused), event, codeOf(event, gtin, "F1"), generation, options)).rejects.toThrow(
      `read refused: ${first}`,
    );
    expect(await count("offline_grant_decisions")).toBe(0);
    expect(await rowCounts()).toEqual({ codes: 0, journal: 0, outbox: 0 });
  });

  it("writes plainly without installed grants, whatever the grant reads meanwhile meet", async () => {
    await downloadShiftBundle(client, db, SHIFT, generation);
    const gtin = (await readShiftContext(db, SHIFT))!.gtin14!;
    await staleScope();
    const event = scanEvent(gtin, "P1", "op-gone");
    const guarded = refusing(/offline_grant_grants|offline_grant_snapshots|offline_grant_consumption|operators_mirror|shift_mirror/);
    await expect(recordScanWithGrants(guarded, event, codeOf(event, gtin, "P1"), generation, options)).resolves.toEqual({
      storedCode: true,
      alreadyPresent: false,
    });
    expect(await rowCounts()).toEqual({ codes: 1, journal: 1, outbox: 1 });
  });

  it("decides against the consumption and snapshot of its own owner and digest, not others of the task", async () => {
    bo.control.grantIssuer.setBudget([
      { id: "shift.scan.v1:events", unit: "event", maximum: 100 },
      { id: "shift.scan.v1:units", unit: "unit", maximum: 2 },
    ]);
    const gtin = await enter();
    const other = "f".repeat(64);
    // Another snapshot of the same task whose scope matches nothing, and
    // budgets spent under it and by another device.
    await db.run(
      "INSERT INTO offline_grant_snapshots (task_kind, task_id, snapshot_digest, canonical, scope_json, installed_sequence) VALUES ('shift', ?, ?, '{}', '{}', 0)",
      [SHIFT, other],
    );
    const [own] = await db.all<{ snapshot_digest: string }>("SELECT snapshot_digest FROM offline_grant_snapshots WHERE task_id = ? AND snapshot_digest <> ?", [SHIFT, other]);
    for (const [device, digest] of [[DEVICE, other], ["another-device", own!.snapshot_digest]] as const) {
      await db.run(
        `INSERT INTO offline_grant_consumption (tenant_id, device_id, credential_epoch, task_kind, task_id, snapshot_digest, budget_line_id, consumed)
         VALUES (?, ?, 1, 'shift', ?, ?, 'shift.scan.v1:units', 1000)`,
        [TENANT, device, SHIFT, digest],
      );
    }
    const p = await processor(SHIFT, gtin);
    for (const serial of ["C1", "C2"]) await expect(p.processScan(km(gtin, serial))).resolves.toMatchObject({ verdict: "ok" });
    // Its own line is spent now: the third is refused by the application's own check and by the store's alike.
    await expect(deniedReason(p.processScan(km(gtin, "C3")))).resolves.toBe("budget_exhausted");
    expect(await db.all("SELECT consumed FROM offline_grant_consumption WHERE device_id = ? AND snapshot_digest = ? AND budget_line_id = 'shift.scan.v1:units'", [DEVICE, own!.snapshot_digest])).toEqual([{ consumed: 2 }]);
  });
});
