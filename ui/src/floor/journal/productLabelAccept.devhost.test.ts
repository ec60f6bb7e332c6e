// @vitest-environment node
// Accepting codes of a printing shift into the product-label store, on the
// real database through the development host, with the seeded printing
// shift of the real test server opened and its bundle downloaded; under
// offline grants installed from the server's own configuration and task
// routes, in observe and in strict mode.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { GS } from "../../devices/codes";
import type { RasterizeText } from "../../devices/labels";
import { parseValidationPrintContext, prepareProductLabelAcceptance, type ProductLabelAcceptance } from "../../devices/productLabels";
import { apiPath, createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, generationOwnership, sealCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { sampleGrantClock } from "../../link/grantClock";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { runShiftGrantStep } from "../../link/grants/taskEntry";
import { EVIDENCE_RECOVERY_KEY, publishEvidenceRecovery } from "../../link/replacement";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { applyMigrations } from "../../store/migrations";
import { downloadShiftBundle } from "../../link/shiftBundle";
import { GRANT_COMMAND_TABLES_SQL } from "../../store/schema/grant-command-tables";
import { createStationDb, type StationDb } from "../../store/station-db";
import { stationProductLabelResume } from "../orchestration/productLabelResume";
import { gtin } from "../../../test/fixtures/floor/journal/journalFixtures";
import { ACCEPT_TEXT, acceptanceScanEventId, acceptProductLabelWithGrants, acceptProductLabelWithoutGrants } from "./productLabelAccept";

connectedDevhost();
const dir = mkdtempSync(join(tmpdir(), "dorvane-label-accept-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const SHIFT = SHIFT_WORLD.shifts.validation;
const OPERATOR = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const DEVICE_ID = "5d6e7f80-91a2-4b3c-8d4e-5f60718293a4";
const KEFIR = gtin("0460123456789");
const options = { sampleClock: () => sampleGrantClock(invoke) };

const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

const TABLES = [
  ...GRANT_INSTALL_TABLES,
  "product_label_accept_commands",
  "validation_occurrences",
  "offline_grant_scan_commands",
  "offline_grant_event_commands",
  "offline_grant_consumption",
  "offline_grant_decisions",
  "operators_mirror",
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "printer_destinations",
];

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let ownership: string;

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
  await bo.control.reset(grantWorldSeed());
  bo.control.clearFaults();
  await db.run(
    ["DROP TRIGGER offline_grant_event_evidence_no_delete", "DELETE FROM offline_grant_event_evidence", GRANT_COMMAND_TABLES_SQL[276]!].join(";\n"),
  );
  await emptyTables(db, TABLES);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(API_KEY);
  ownership = (await generationOwnership(generation))!;
});

const count = async (table: string, where = "1") => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table} WHERE ${where}`))[0]!.n);
const storeCounts = async () => ({
  commands: await count("product_label_accept_commands"),
  codes: await count("codes_mirror"),
  journal: await count("scan_events_mirror"),
  outbox: await count("outbox"),
  decisions: await count("offline_grant_decisions"),
});

/** The printing shift opened on the server and its bundle stored; with a mode, its grants installed too. */
async function enter(mode?: "strict" | "observe") {
  await client.post(apiPath`/shifts/${SHIFT}/open`, { entryMethod: "list" });
  await downloadShiftBundle(client, db, SHIFT, generation);
  if (mode) {
    bo.control.grantIssuer.setPolicy(TENANT, { mode, revision: "policy-1" });
    await runShiftGrantStep(
      { db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, sampleClock: options.sampleClock },
      SHIFT,
    );
  }
}

let ids = 0;
const nextId = () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}`;

async function prepared(serial: string, change: { acceptedAt?: string; jobId?: string } = {}): Promise<ProductLabelAcceptance> {
  const rows = await db.all<{ validation_print_context: string }>("SELECT validation_print_context FROM shift_mirror WHERE id = ?", [SHIFT]);
  const context = parseValidationPrintContext(rows[0]!.validation_print_context)!;
  return prepareProductLabelAcceptance({
    raw: `01${KEFIR}21${serial}${GS}93Ab1c`,
    jobId: change.jobId ?? nextId(),
    eventId: nextId(),
    attemptId: nextId(),
    shiftId: SHIFT,
    terminalId: DEVICE,
    deviceId: DEVICE_ID,
    operatorId: OPERATOR,
    credentialOwnership: ownership,
    acceptedAt: change.acceptedAt ?? "2026-12-16T10:00:00.000Z",
    policy: context.policy,
    labelContext: { ...context.labelContext!, operatorName: "Op" },
    language: "zpl",
    dpi: 203,
    rasterizeText: blockRasterizer,
  });
}

describe("the plain accept", () => {
  it("stores one job for the same acceptance accepted twice, its code, journal and delivery rows once", async () => {
    await enter();
    const acceptance = await prepared("PL0001");
    const first = await acceptProductLabelWithoutGrants(db, acceptance);
    const again = await acceptProductLabelWithoutGrants(db, acceptance);
    expect(first).toEqual({ kind: "accepted", jobId: acceptance.jobId });
    expect(again).toEqual(first);
    expect(await storeCounts()).toEqual({ commands: 1, codes: 1, journal: 1, outbox: 1, decisions: 0 });
    expect(await count("product_label_jobs")).toBe(1);
  });

  it("answers busy while the ownership's job is unfinished, and refuses another acceptance under the same job id", async () => {
    await enter();
    const acceptance = await prepared("PL0001");
    await acceptProductLabelWithoutGrants(db, acceptance);
    await expect(acceptProductLabelWithoutGrants(db, await prepared("PL0002"))).resolves.toEqual({ kind: "busy" });
    const sameJob = await prepared("PL0003", { jobId: acceptance.jobId });
    await expect(acceptProductLabelWithoutGrants(db, sameJob)).rejects.toThrow(ACCEPT_TEXT.idConflict);
    expect(await storeCounts()).toMatchObject({ commands: 1, codes: 1, journal: 1 });
  });

  it("journals a code accepted before as a duplicate without a code, and starts no job", async () => {
    await enter();
    const acceptance = await prepared("PL0001");
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, 'other', ?, 'PL0001', 't')", [acceptance.codeHash, KEFIR]);
    await expect(acceptProductLabelWithoutGrants(db, acceptance)).resolves.toEqual({ kind: "duplicate" });
    expect(await db.all("SELECT verdict, scanned_at, code_hash FROM scan_events_mirror")).toEqual([
      { verdict: "duplicate", scanned_at: acceptance.acceptedAt, code_hash: null },
    ]);
    expect(await count("product_label_jobs")).toBe(0);
  });

  it("refuses an acceptance that fails its check before writing anything", async () => {
    await enter();
    const acceptance = await prepared("PL0001");
    const changed = { ...acceptance, fields: { ...acceptance.fields, qty: "2" } };
    await expect(acceptProductLabelWithoutGrants(db, changed)).rejects.toThrow("Product label acceptance context is incomplete or inconsistent");
    expect(await storeCounts()).toMatchObject({ commands: 0, journal: 0 });
  });
});

describe.each(["observe", "strict"] as const)("under offline grants in %s mode", (mode) => {
  it("commits the scan and the label as a pair, one decision each, and the plain accept refuses", async () => {
    await enter(mode);
    const acceptance = await prepared("PG0001");
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).resolves.toEqual({ kind: "accepted", jobId: acceptance.jobId });
    expect(await storeCounts()).toEqual({ commands: 1, codes: 1, journal: 1, outbox: 1, decisions: 2 });
    const decisions = await db.all<{ event_id: string; allow: number }>(
      "SELECT event_id, json_extract(decision_json, '$.allow') AS allow FROM offline_grant_decisions ORDER BY event_id",
    );
    expect(decisions).toEqual([
      { event_id: acceptance.preparedEvent.eventId, allow: 1 },
      { event_id: acceptanceScanEventId(acceptance), allow: 1 },
    ]);
    // The scan's decision is the one linked to the queued delivery row.
    expect(await db.all("SELECT e.event_id FROM offline_grant_event_evidence e JOIN outbox o ON o.id = e.outbox_id")).toEqual([
      { event_id: acceptanceScanEventId(acceptance) },
    ]);
    // Accepting it again is the stored answer; the plain accept refuses outright.
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).resolves.toEqual({ kind: "accepted", jobId: acceptance.jobId });
    await expect(acceptProductLabelWithoutGrants(db, await prepared("PG0002"))).rejects.toThrow(ACCEPT_TEXT.grantAwareOwnerRequired);
    expect(await storeCounts()).toEqual({ commands: 1, codes: 1, journal: 1, outbox: 1, decisions: 2 });
  });

  it("refuses a replay of the job with another acceptance", async () => {
    await enter(mode);
    const acceptance = await prepared("PG0001");
    await acceptProductLabelWithGrants(db, acceptance, generation, options);
    const replay = await prepared("PG0001", { jobId: acceptance.jobId, acceptedAt: "2026-12-16T10:00:01.000Z" });
    await expect(acceptProductLabelWithGrants(db, replay, generation, options)).rejects.toThrow(ACCEPT_TEXT.replayMismatch);
    expect(await storeCounts()).toMatchObject({ commands: 1, decisions: 2 });
  });

  it("writes nothing when the shift's scope prints another template", async () => {
    await enter(mode);
    await db.run(
      "UPDATE shift_mirror SET execution_scope_json = json_set(execution_scope_json, '$.shift.validationPrintTemplateId', ?) WHERE id = ?",
      [nextId(), SHIFT],
    );
    const acceptance = await prepared("PG0001");
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).rejects.toThrow(ACCEPT_TEXT.executionChanged);
    expect(await storeCounts()).toEqual({ commands: 0, codes: 0, journal: 0, outbox: 0, decisions: 0 });
  });

  it("refuses a sealed credential before reading anything", async () => {
    await enter(mode);
    const acceptance = await prepared("PG0009");
    await sealCredentialGeneration(generation);
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).rejects.toThrow(ACCEPT_TEXT.staleCredential);
    expect(await storeCounts()).toMatchObject({ commands: 0, decisions: 0 });
  });

  it("refuses an operator who is not active in the roster", async () => {
    await enter(mode);
    await db.run("UPDATE operators_mirror SET active = 0");
    await expect(acceptProductLabelWithGrants(db, await prepared("PG0001"), generation, options)).rejects.toThrow(ACCEPT_TEXT.operatorUnauthorized);
    expect(await storeCounts()).toMatchObject({ commands: 0, decisions: 0 });
  });

  it("journals a code accepted before as a duplicate under the label's event id", async () => {
    await enter(mode);
    const acceptance = await prepared("PG0001");
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, 'other', ?, 'PG0001', 't')", [acceptance.codeHash, KEFIR]);
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).resolves.toEqual({ kind: "duplicate" });
    expect(await db.all("SELECT verdict FROM scan_events_mirror")).toEqual([{ verdict: "duplicate" }]);
    expect(await db.all("SELECT event_id FROM offline_grant_decisions")).toEqual([{ event_id: acceptance.preparedEvent.eventId }]);
    expect(await count("product_label_jobs")).toBe(0);
  });
});

describe("a denied label under strict grants", () => {
  it("denies the scan with it and stores no code, journal row or job", async () => {
    await enter("strict");
    await acceptProductLabelWithGrants(db, await prepared("PG0001"), generation, options);
    await db.run("UPDATE offline_grant_consumption SET consumed = 1000 WHERE budget_line_id = 'shift.label.prepare.v1:units'");
    const before = await storeCounts();
    const acceptance = await prepared("PG0002");
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).rejects.toThrow("offline grant denied: budget_exhausted");
    expect(await storeCounts()).toEqual({ ...before, decisions: before.decisions + 2 });
    const denied = await db.all<{ allow: number }>(
      "SELECT json_extract(decision_json, '$.allow') AS allow FROM offline_grant_decisions WHERE event_id IN (?, ?)",
      [acceptance.preparedEvent.eventId, acceptanceScanEventId(acceptance)],
    );
    expect(denied).toEqual([{ allow: 0 }, { allow: 0 }]);
  });
});

describe("the floor's resume of an unfinished label", () => {
  it("offers the job's shift as the mirror holds it, and nothing to a generation without a key or without a job", async () => {
    await enter();
    const port = stationProductLabelResume(db);
    await expect(port.findUnfinishedProductLabelJob(generation)).resolves.toBeNull();
    const acceptance = await prepared("PR0001");
    await acceptProductLabelWithoutGrants(db, acceptance);
    await expect(port.findUnfinishedProductLabelJob(generation)).resolves.toMatchObject({ jobId: acceptance.jobId, shift: { id: SHIFT, mode: "validation", status: "active" } });
    await expect(port.findUnfinishedProductLabelJob(createCredentialGeneration())).resolves.toBeNull();
    await expect(port.hasPendingEvidenceRecovery()).resolves.toBe(false);
  });
});

describe("the grant-aware accept without an install state", () => {
  it("takes the plain path: the job is stored and nothing is decided", async () => {
    await enter();
    const acceptance = await prepared("PN0001");
    await expect(acceptProductLabelWithGrants(db, acceptance, generation, options)).resolves.toEqual({ kind: "accepted", jobId: acceptance.jobId });
    expect(await storeCounts()).toEqual({ commands: 1, codes: 1, journal: 1, outbox: 1, decisions: 0 });
  });
});

describe.each(["observe", "strict"] as const)("a label accepted under %s grants while an evidence recovery is pending", (mode) => {
  const clearRecovery = () => db.run("DELETE FROM station_meta WHERE key = ?", [EVIDENCE_RECOVERY_KEY]);
  beforeEach(clearRecovery);
  afterAll(clearRecovery);

  it("is fenced: neither the scan nor the label is decided, and no code, journal row, delivery row or job is stored", async () => {
    await enter(mode);
    await publishEvidenceRecovery(db, {
      deviceId: DEVICE, deviceName: "Station", tenantId: TENANT, organizationName: "Dairy", apiKey: API_KEY, serverUrl: bo.url,
      operators: [operator(OPERATOR)], recovery: bo.control.replacement.issueEvidenceRecovery(DEVICE, 1),
    });
    await expect(acceptProductLabelWithGrants(db, await prepared("PF0001"), generation, options)).rejects.toThrow("offline grant denied: missing_grant");
    expect(await storeCounts()).toEqual({ commands: 0, codes: 0, journal: 0, outbox: 0, decisions: 0 });
    expect(await count("product_label_jobs")).toBe(0);
  });
});
