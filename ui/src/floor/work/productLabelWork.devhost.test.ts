// @vitest-environment node
// The label work of the seeded printing shift on the real database through
// the development host, its bundle downloaded from the real test server,
// printing to a loopback TCP printer: each accepted code prints one label
// that holds the floor until it is scanned back, skipped or reprinted.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { canonicalText, DUPLICATE_LABEL_SPEC, SHIFT_WORLD, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { scanBackZpl } from "../../../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../../../test/tcp-printer";
import { GS, markingCodeHash } from "../../devices/codes";
import { createHardwareBridge } from "../../devices/hardware/hardwareBridge";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { RasterizeText } from "../../devices/labels";
import { apiPath, createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, sealCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { runShiftGrantStep } from "../../link/grants/taskEntry";
import { sampleGrantClock } from "../../link/grantClock";
import { invoke } from "../../bridge";
import { downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type SqlValue, type StationDb } from "../../store/station-db";
import { gtin } from "../../../test/fixtures/floor/journal/journalFixtures";
import type { ScanEvent } from "../journal/records";
import { appendProductLabelEvent, nextEvent, RECOVERY_UNAVAILABLE, requireProductLabelJob } from "../../devices/productLabels";
import { generationOwnership } from "../../link/credentialGeneration";
import { EVIDENCE_RECOVERY_KEY, evidenceRecoveryText } from "../../link/replacement/evidenceRecovery";
import { createProductLabelWork, LABEL_WORK_TEXT, type ProductLabelWorkController } from "./productLabelWork";

connectedDevhost();
const dir = mkdtempSync(join(tmpdir(), "dorvane-label-work-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const SHIFT = SHIFT_WORLD.shifts.validation;
const OPERATOR = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const DEVICE_ID = "5d6e7f80-91a2-4b3c-8d4e-5f60718293a4";
const KEFIR = gtin("0460123456789");

// A fixed raster for the label's text lines; the Data Matrix is the renderer's own.
const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let printer: TcpPrinter;
let generation: CredentialGeneration;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
  printer = await startTcpPrinter();
});
afterAll(async () => {
  await printer?.close();
  await bo?.close();
});

beforeEach(async () => {
  await bo.control.reset(grantWorldSeed());
  await db.run("DELETE FROM station_meta WHERE key = ?", [EVIDENCE_RECOVERY_KEY]);
  await emptyTables(db, [...GRANT_INSTALL_TABLES, "product_label_accept_commands", "validation_occurrences", "codes_mirror", "scan_events_mirror", "outbox", "printer_destinations"]);
  printer.labels.length = 0;
  generation = createCredentialGeneration(API_KEY);
  await client.post(apiPath`/shifts/${SHIFT}/open`, { entryMethod: "list" });
  await downloadShiftBundle(client, db, SHIFT, generation);
});

const duplicatePrinter = (dpi: 203 | 300 | null = 203, id = "dup"): PrinterProfile => ({ id, name: `Printer ${id}`, target: printer.target, language: "zpl", dpi: dpi as 203 });

function settingsWith(printers: PrinterProfile[], duplicate: string | null) {
  return { printerRouting: { printers, assignments: { box: null, pallet: null, duplicate } } };
}

let ids = 0;
const nextId = () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}`;

async function work(
  settings: () => unknown = () => settingsWith([duplicatePrinter()], "dup"),
  change: { recoveryJobId?: string; grantOptions?: { sampleClock: () => ReturnType<typeof sampleGrantClock> } } = {},
): Promise<ProductLabelWorkController> {
  const made = createProductLabelWork({
    db,
    shiftId: SHIFT,
    generation,
    deviceId: DEVICE_ID,
    operatorId: OPERATOR,
    operatorName: "Op",
    settings: async () => settings() as never,
    print: createHardwareBridge().print,
    rasterizeText: blockRasterizer,
    newId: nextId,
    log: () => undefined,
    ...change,
  });
  await made.open();
  return made;
}

const code = (serial: string) => `01${KEFIR}21${serial}${GS}93Ab1c`;

function scan(raw: string): ScanEvent {
  return { eventId: nextId(), shiftId: SHIFT, terminalId: DEVICE_ID, raw, verdict: "ok", scannedAt: new Date().toISOString(), operatorId: OPERATOR };
}

const codeHash = (serial: string) => `hash-${serial}`;
// The work prepares the label from the scanned text; the parsed code is the processor's.
const UNPARSED = null as never;

describe("the label work of a printing shift", () => {
  it("prints one label per accepted code and takes the next unit only once the label is scanned back", async () => {
    const labels = await work();
    expect(labels.canAccept()).toBe(true);
    expect(labels.getSnapshot()).toMatchObject({ ready: true, error: null, closed: false, verification: "required", job: null });

    await expect(labels.accept(scan(code("LW0001")), UNPARSED, codeHash("LW0001"))).resolves.toEqual({ kind: "accepted" });
    await printer.received(1);
    // The printed Data Matrix reads back as the complete code, GS separator included.
    const read = await scanBackZpl(printer.labels[0]!, { widthMm: 40, heightMm: 25, dpi: 203 });
    expect(read).toEqual([{ format: "DataMatrix", symbology: "]d2", text: code("LW0001") }]);
    expect(labels.getSnapshot().job).toMatchObject({ status: "awaiting_verification", attemptState: "sent", attemptNo: 1, codeSuffix: "LW0001" });
    expect(labels.awaitingVerification()).toBe(true);
    expect(labels.canAccept()).toBe(false);
    await expect(labels.accept(scan(code("LW0002")), UNPARSED, codeHash("LW0002"))).resolves.toEqual({ kind: "busy" });

    // A second unit scanned while the label awaits is taken as a scan of the label.
    await expect(labels.verify(code("LW0002"))).resolves.toBe("mismatch");
    expect(labels.getSnapshot()).toMatchObject({ result: "mismatch", job: { status: "awaiting_verification" } });

    await expect(labels.verify(code("LW0001"))).resolves.toBe("match");
    expect(labels.getSnapshot()).toMatchObject({ result: "match", job: { status: "completed", verificationOutcome: "verified" } });
    expect(labels.canAccept()).toBe(true);
    expect(printer.labels).toHaveLength(1);
  });

  it("takes no scan of the label while the reprint dialog is open, then reprints the same bytes as attempt 2", async () => {
    const labels = await work();
    await labels.accept(scan(code("LW0003")), UNPARSED, codeHash("LW0003"));
    await printer.received(1);
    labels.setVerificationPaused(true);
    await expect(labels.verify(code("LW0003"))).resolves.toBe("stale");
    expect(labels.getSnapshot().job?.verificationOutcome).toBe("pending");
    const job = labels.getSnapshot().job!;
    await labels.reprint(job.jobId, "not_printed", duplicatePrinter());
    labels.setVerificationPaused(false);
    await printer.received(2);
    expect(printer.labels[1]).toBe(printer.labels[0]);
    expect(labels.getSnapshot().job).toMatchObject({ attemptNo: 2, status: "awaiting_verification" });
    expect(await labels.skip(job.jobId, job.attemptId)).toBe(false);
    const second = labels.getSnapshot().job!;
    expect(await labels.skip(second.jobId, second.attemptId)).toBe(true);
    expect(labels.getSnapshot().job).toMatchObject({ status: "completed", verificationOutcome: "skipped" });
  });

  it("reprints a verified label from the history, which then awaits verification again", async () => {
    const labels = await work();
    await labels.accept(scan(code("LW0004")), UNPARSED, codeHash("LW0004"));
    await labels.verify(code("LW0004"));
    const [listed] = await labels.list();
    expect(listed).toMatchObject({ codeSuffix: "LW0004", status: "completed" });
    await expect(labels.reprint(listed!.jobId, "damaged", duplicatePrinter(203, "gone"))).rejects.toThrow(LABEL_WORK_TEXT.printerGone);
    expect(labels.getSnapshot().error).toBeNull();
    await labels.reprint(listed!.jobId, "lost");
    await printer.received(2);
    expect(labels.getSnapshot().job).toMatchObject({ attemptNo: 2, status: "awaiting_verification" });
    expect(labels.canAccept()).toBe(false);
  });

  it("answers a duplicate with why it is one: processed earlier in this shift, or in another active shift", async () => {
    // The server's history names a code processed in another shift that is still active.
    const busyElsewhere = markingCodeHash({ gtin14: KEFIR, serial: "LW0021" });
    const shift = bo.control.state.shifts.get(SHIFT)!;
    bo.control.validation.addProcessed({
      codeHash: busyElsewhere,
      shiftId: "7a7a7a7a-7a7a-4a7a-8a7a-7a7a7a7a7a7a",
      kind: "original",
      scannedAt: "2026-12-16T08:00:00.000Z",
      productId: shift.productId,
      shiftNumber: "SH-OTHER",
      shiftStatus: "active",
    });
    await downloadShiftBundle(client, db, SHIFT, generation);
    const labels = await work();
    await labels.accept(scan(code("LW0020")), UNPARSED, codeHash("LW0020"));
    await labels.verify(code("LW0020"));
    const again = await labels.accept(scan(code("LW0020")), UNPARSED, markingCodeHash({ gtin14: KEFIR, serial: "LW0020" }));
    expect(again).toMatchObject({ kind: "duplicate", reason: "current" });
    expect((again as { firstScannedAt: string | null }).firstScannedAt).not.toBeNull();
    await expect(labels.accept(scan(code("LW0021")), UNPARSED, busyElsewhere)).resolves.toMatchObject({ kind: "duplicate", reason: "active", firstScannedAt: null });
    // Neither refusal prints or holds the floor.
    expect(printer.labels).toHaveLength(1);
    expect(labels.canAccept()).toBe(true);
    expect(Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM product_label_jobs"))[0]!.n)).toBe(1);
  });

  it("shows the printer error and accepts nothing without a duplicate printer resolution", async () => {
    for (const settings of [settingsWith([duplicatePrinter(null)], "dup"), settingsWith([duplicatePrinter()], null)]) {
      const labels = await work(() => settings);
      expect(labels.getSnapshot().error).toBe("printer");
      expect(labels.phase()).toBe("error");
      expect(labels.canAccept()).toBe(false);
      await expect(labels.accept(scan(code("LW0005")), UNPARSED, codeHash("LW0005"))).resolves.toEqual({ kind: "busy" });
    }
    expect(Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM product_label_jobs"))[0]!.n)).toBe(0);
    expect(printer.labels).toHaveLength(0);
  });

  it("runs one operation at a time, and none once the credential is retired or the work closed", async () => {
    const labels = await work();
    const first = labels.accept(scan(code("LW0006")), UNPARSED, codeHash("LW0006"));
    await expect(labels.reprint("another-job", "lost")).rejects.toThrow(LABEL_WORK_TEXT.unavailable);
    await expect(labels.verify(code("LW0006"))).resolves.toBe("stale");
    await expect(labels.accept(scan(code("LW0016")), UNPARSED, codeHash("LW0016"))).resolves.toEqual({ kind: "busy" });
    await expect(first).resolves.toEqual({ kind: "accepted" });
    await sealCredentialGeneration(generation);
    await expect(labels.reprint(labels.getSnapshot().job!.jobId, "lost")).rejects.toThrow(LABEL_WORK_TEXT.unavailable);
    await expect(labels.verify(code("LW0006"))).resolves.toBe("stale");
    expect(labels.canAccept()).toBe(false);
    await labels.close();
  });

  it("fails with the printing context missing once the hardware settings are gone", async () => {
    let settings: unknown = settingsWith([duplicatePrinter()], "dup");
    const labels = await work(() => settings);
    settings = null;
    await expect(labels.accept(scan(code("LW0007")), UNPARSED, codeHash("LW0007"))).rejects.toThrow(LABEL_WORK_TEXT.contextMissing);
    expect(labels.getSnapshot().error).toBe("storage");
  });

  // The evidence recovery a device replacement leaves to this credential, as pairing stores it.
  async function storeEvidenceRecovery(completed: boolean) {
    const text = evidenceRecoveryText({
      tenantId: TENANT,
      deviceId: DEVICE_ID,
      serverOrigin: bo.url,
      credentialOwnership: (await generationOwnership(generation))!,
      recovery: {
        version: 1,
        purpose: "replacement_evidence_recovery",
        operatorRoster: "preserve_sealed",
        executionId: "c0ffee00-0000-4000-8000-0000000000aa",
        intentId: "c0ffee00-0000-4000-8000-0000000000cc",
        credentialEpoch: 2,
        requestedAt: "2030-01-01T00:00:00Z",
        expiresAt: "2030-01-02T00:00:00Z",
      },
      sequence: -1,
      body: null,
      completed,
    });
    await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", [EVIDENCE_RECOVERY_KEY, text]);
  }

  it("finishes a stored job in recovery: nothing new accepted, only that job listed and reprinted, its scan verifying it", async () => {
    const labels = await work();
    await labels.accept(scan(code("LW0009")), UNPARSED, codeHash("LW0009"));
    const stored = labels.getSnapshot().job!;
    await labels.close();
    await storeEvidenceRecovery(false);

    const recovering = await work(undefined, { recoveryJobId: stored.jobId });
    expect(recovering.getSnapshot()).toMatchObject({ recovery: true, closed: true, error: null, job: { jobId: stored.jobId, status: "awaiting_verification" } });
    expect(recovering.canAccept()).toBe(false);
    await expect(recovering.accept(scan(code("LW0010")), UNPARSED, codeHash("LW0010"))).resolves.toEqual({ kind: "busy" });
    expect((await recovering.list()).map((j) => j.jobId)).toEqual([stored.jobId]);
    await expect(recovering.reprint("another-job", "lost")).rejects.toThrow(RECOVERY_UNAVAILABLE);
    await expect(recovering.verify(code("LW0009"))).resolves.toBe("match");
    expect(recovering.getSnapshot().job).toMatchObject({ status: "completed", verificationOutcome: "verified" });
  });

  it("in recovery, loads the job again before each operation: once the evidence recovery completed, a reprint is refused and prints nothing", async () => {
    const labels = await work();
    await labels.accept(scan(code("LW0011")), UNPARSED, codeHash("LW0011"));
    await printer.received(1);
    const stored = labels.getSnapshot().job!;
    await labels.close();
    await storeEvidenceRecovery(false);
    const recovering = await work(undefined, { recoveryJobId: stored.jobId });
    expect(recovering.getSnapshot()).toMatchObject({ recovery: true, error: null, job: { jobId: stored.jobId, attemptNo: 1 } });

    // The replacement's recovery completes while the dialog is open.
    await storeEvidenceRecovery(true);
    await expect(recovering.reprint(stored.jobId, "lost")).rejects.toThrow(RECOVERY_UNAVAILABLE);
    expect(await db.all("SELECT attempt_no FROM product_label_attempts WHERE job_id = ?", [stored.jobId])).toEqual([{ attempt_no: 1 }]);
    expect(printer.labels).toHaveLength(1);
  });
});

// The seeded duplicate template as a newer cabinet would send it: a key on
// the template and one on each element that this station does not know.
function seedWithUnknownTemplateKeys(): SeedData {
  const seed = grantWorldSeed();
  const spec = { ...DUPLICATE_LABEL_SPEC, comment: "cabinet note", elements: DUPLICATE_LABEL_SPEC.elements.map((e) => ({ ...e, rotation: 0 })) };
  const labelTemplates = seed.labelTemplates!.map((t) => (t.id === SHIFT_WORLD.templates.duplicate ? { ...t, spec } : t));
  const shifts = seed.shifts!.map((shift) => {
    if (shift.id !== SHIFT) return shift;
    const policy = shift.validationPrint as Record<string, unknown> & { snapshot: { id: string; name: string } };
    const snapshot = { id: policy.snapshot.id, name: policy.snapshot.name, spec };
    const digest = createHash("sha256").update(canonicalText(snapshot)).digest("hex");
    return { ...shift, validationPrint: { ...policy, snapshot: { ...snapshot, digest } } };
  });
  return { ...seed, labelTemplates, shifts };
}

describe("a duplicate template with keys the station does not know", () => {
  it("keeps the snapshot as sent, then prints and verifies its label", async () => {
    await bo.control.reset(seedWithUnknownTemplateKeys());
    await client.post(apiPath`/shifts/${SHIFT}/open`, { entryMethod: "list" });
    // This station meets the shift for the first time with the newer template.
    await db.run("DELETE FROM shift_mirror WHERE id = ?", [SHIFT]);
    expect(await downloadShiftBundle(client, db, SHIFT, generation)).toBe(true);
    const [row] = await db.all<{ context: string }>("SELECT validation_print_context AS context FROM shift_mirror WHERE id = ?", [SHIFT]);
    const spec = JSON.parse(row!.context).policy.snapshot.spec;
    expect(spec.comment).toBe("cabinet note");
    expect(spec.elements.map((e: { rotation?: number }) => e.rotation)).toEqual([0, 0, 0]);

    const labels = await work();
    expect(labels.getSnapshot()).toMatchObject({ ready: true, error: null, closed: false });
    await expect(labels.accept(scan(code("LU0001")), UNPARSED, codeHash("LU0001"))).resolves.toEqual({ kind: "accepted" });
    await printer.received(1);
    const read = await scanBackZpl(printer.labels[0]!, { widthMm: 40, heightMm: 25, dpi: 203 });
    expect(read.map((r) => r.text)).toEqual([code("LU0001")]);
    await expect(labels.verify(code("LU0001"))).resolves.toBe("match");
    expect(labels.getSnapshot()).toMatchObject({ error: null, job: { status: "completed", verificationOutcome: "verified" } });
    await labels.close();
  });
});

describe("the label work under strict offline grants", () => {
  const grantOptions = { sampleClock: () => sampleGrantClock(invoke) };
  const stored = async (serial: string) =>
    Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM product_label_accept_commands WHERE serial = ?", [serial]))[0]!.n);

  it("shows a refused unit as the grant refusal, stops intake and writes nothing of it", async () => {
    bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
    await runShiftGrantStep({ db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, ...grantOptions }, SHIFT);
    await db.run(
      "INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1) ON CONFLICT (operator_id) DO UPDATE SET active = 1",
      [OPERATOR],
    );
    const labels = await work(undefined, { grantOptions });
    await expect(labels.accept(scan(code("LG0001")), UNPARSED, codeHash("LG0001"))).resolves.toEqual({ kind: "accepted" });
    await printer.received(1);
    await expect(labels.verify(code("LG0001"))).resolves.toBe("match");
    // The task's label budget is spent.
    await db.run("UPDATE offline_grant_consumption SET consumed = 1000 WHERE budget_line_id = 'shift.label.prepare.v1:units'");
    await expect(labels.accept(scan(code("LG0002")), UNPARSED, codeHash("LG0002"))).rejects.toThrow("offline grant denied: budget_exhausted");
    expect(labels.getSnapshot()).toMatchObject({ ready: true, busy: false, error: "grant_denied" });
    expect(labels.canAccept()).toBe(false);
    expect(await stored("LG0002")).toBe(0);
    expect(printer.labels).toHaveLength(1);
  });
});

describe("the label work under observed offline grants", () => {
  const grantOptions = { sampleClock: () => sampleGrantClock(invoke) };

  beforeEach(async () => {
    bo.control.grantIssuer.setPolicy(TENANT, { mode: "observe", revision: "policy-1" });
    await runShiftGrantStep({ db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, ...grantOptions }, SHIFT);
    await db.run(
      "INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1) ON CONFLICT (operator_id) DO UPDATE SET active = 1",
      [OPERATOR],
    );
  });

  // The work on the real database, each write and each read of a job's
  // whole attempt list noted in order; `beforeRun` may act on the store
  // just before a write goes out.
  function observedWork(beforeRun: (sql: string, values: readonly SqlValue[]) => Promise<void> = async () => undefined) {
    const calls: string[] = [];
    // A statement that writes, whether it goes as `run` or answers rows as `all`.
    const noteWrite = async (sql: string, values: readonly SqlValue[]) => {
      await beforeRun(sql, values);
      const event = sql.includes("product_label_event_commands") ? values.find((v) => typeof v === "string" && v.includes('"kind":"')) : undefined;
      calls.push(`write ${sql.trim().split(/\s+/).slice(0, 3).join(" ")}${typeof event === "string" ? ` ${(JSON.parse(event) as { kind: string }).kind}` : ""}`);
    };
    const observed: StationDb = {
      run: async (sql, values = []) => {
        await noteWrite(sql, values);
        return db.run(sql, values);
      },
      all: async <Row>(sql: string, values: readonly SqlValue[] = []) => {
        if (/^\s*(INSERT|UPDATE|DELETE)\b/i.test(sql)) await noteWrite(sql, values);
        if (sql.includes("FROM product_label_attempts")) calls.push("read of the whole job");
        if (/^\s*SELECT\b[^]*FROM product_label_event_commands/i.test(sql)) calls.push("read back of a command");
        return db.all<Row>(sql, values);
      },
      atomic: (statements) => {
        calls.push(`atomic${statements.some((st) => st.sql.includes("INSERT INTO printer_destinations")) ? " with the pin" : ""}`);
        return db.atomic(statements);
      },
    };
    const labels = createProductLabelWork({
      db: observed,
      shiftId: SHIFT,
      generation,
      deviceId: DEVICE_ID,
      operatorId: OPERATOR,
      operatorName: "Op",
      settings: async () => settingsWith([duplicatePrinter()], "dup") as never,
      print: createHardwareBridge().print,
      rasterizeText: blockRasterizer,
      newId: nextId,
      log: () => undefined,
      grantOptions,
    });
    return { labels, calls };
  }

  it("stores the job with its printer in one batch, then one commit for `sending` and one for `sent`, neither read back, the job not read again between them", async () => {
    const { labels, calls } = observedWork();
    await labels.open();
    calls.length = 0;
    await expect(labels.accept(scan(code("LO0001")), UNPARSED, codeHash("LO0001"))).resolves.toEqual({ kind: "accepted" });
    await printer.received(1);
    const untilSent = calls.slice(0, calls.indexOf("write INSERT INTO product_label_event_commands sent") + 1);
    expect(untilSent).toEqual(["atomic with the pin", "write INSERT INTO product_label_event_commands sending", "write INSERT INTO product_label_event_commands sent"]);
    expect(labels.getSnapshot().job).toMatchObject({ attemptState: "sent", status: "awaiting_verification", printer: { id: "dup" } });
    await expect(labels.verify(code("LO0001"))).resolves.toBe("match");
  });

  it("sends nothing when the job moved on after its accept: the send's event lands only where the accept left the job", async () => {
    let moved = false;
    const { labels } = observedWork(async (sql, values) => {
      if (moved || !sql.includes("INSERT INTO product_label_event_commands") || !values.some((v) => typeof v === "string" && v.includes('"kind":"sending"'))) return;
      moved = true;
      // Another writer records the attempt as failed first.
      const ownership = String(values[0]);
      const job = await requireProductLabelJob(db, ownership, String(values[2]));
      const failed = nextEvent(job.projection, { eventId: nextId(), operatorId: OPERATOR, occurredAt: new Date().toISOString() }, "failed_before_send", {
        errorCode: "printer_changed",
      });
      expect(await appendProductLabelEvent(db, ownership, failed)).toBe("applied");
    });
    await labels.open();
    await expect(labels.accept(scan(code("LO0002")), UNPARSED, codeHash("LO0002"))).resolves.toEqual({ kind: "accepted" });
    expect(moved).toBe(true);
    expect(labels.getSnapshot().job).toMatchObject({ attemptState: "failed_before_send", status: "attention" });
    const stored = await db.all<{ kind: string }>(
      "SELECT json_extract(event_json, '$.kind') AS kind FROM product_label_events WHERE json_extract(event_json, '$.jobId') = ? ORDER BY sequence",
      [labels.getSnapshot().job!.jobId],
    );
    expect(stored.map((e) => e.kind)).toEqual(["prepared", "failed_before_send"]);
    expect(printer.labels).toEqual([]);
  });
});
