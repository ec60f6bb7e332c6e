// @vitest-environment node
// Label jobs printed for real: jobs accepted into the real store through the
// development host, their bytes sent by the native `print_bytes` to a
// loopback TCP printer, scanned back, skipped and reprinted.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { startTcpPrinter, type TcpPrinter } from "../../../test/tcp-printer";
import { acceptProductLabelWithoutGrants } from "../../floor/journal/productLabelAccept";
import { applyMigrations } from "../../store/migrations";
import { labelContext, labelShift, policyOf, SHIFT, uuid } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { GS } from "../codes";
import { createHardwareBridge } from "../hardware/hardwareBridge";
import type { PrinterProfile } from "../hardware/printTarget";
import { productLabelDestination, readPrinterDestination, removeUnusedProductLabelDestination } from "../printers/destinations";
import { appendProductLabelEvent, EVENT_ID_CONFLICT, nextEvent } from "./events";
import { listProductLabelJobs, requireProductLabelJob, STORAGE_INVALID, type ProductLabelJobSummary } from "./jobs";
import { findUnfinishedProductLabelJob, loadProductLabelRecovery, RECOVERY_UNAVAILABLE, type ReplacementEvidenceSource, type ReplacementEvidenceTarget } from "./recovery";
import { acceptanceBytes, prepareProductLabelAcceptance } from "./prepare";
import {
  ATTEMPT_CHANGED,
  changePreparedPrinter,
  INCOMPATIBLE_PRINTER,
  PRINTER_CHANGED,
  reprintProductLabel,
  sendPreparedAttempt,
  type ProductLabelPrinting,
} from "./send";
import { skipProductLabelVerification, verifyProductLabel } from "./verify";
import { DUPLICATE_DM_PROTOCOL, type ProductLabelAcceptance } from "./contract";
import { recordLabelReceipt } from "../../link/sync/labelBatch";
import { applyValidationOccurrences } from "../../link/validationHistory";

connectedDevhost();
let db: StationDb;
let printer: TcpPrinter;
let other: TcpPrinter;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  printer = await startTcpPrinter();
  other = await startTcpPrinter();
});
afterAll(async () => {
  await printer.close();
  await other.close();
});

const TABLES = ["product_label_accept_commands", "validation_occurrences", "codes_mirror", "scan_events_mirror", "outbox", "printer_destinations", "shift_mirror"];
let owner = 0;
let ownership: string;
beforeEach(async () => {
  for (const table of TABLES) await db.run(`DELETE FROM ${table}`);
  await printer.up();
  ownership = `owner-${++owner}`;
});

const OPERATOR = uuid(5);
const profile = (id: string, target: TcpPrinter, dpi: 203 | 300 = 203, language: "zpl" | "tspl" = "zpl"): PrinterProfile => ({
  id,
  name: `Printer ${id}`,
  target: target.target,
  language,
  dpi,
});

let ids = 100;
const nextId = () => uuid(++ids);

function printing(current: PrinterProfile | null, change: Partial<ProductLabelPrinting> = {}): ProductLabelPrinting {
  return { db, ownership, operatorId: OPERATOR, printer: current, print: createHardwareBridge().print, newId: nextId, ...change };
}

const code = (serial: string) => `0104601234000017 21${serial}${GS}93Zx9q`.replace(" ", "");

/** A printing shift with the policy's verification; one code accepted with its label prepared at `dpi`. */
async function accepted(serial: string, verification: "none" | "required" = "required", dpi: 203 | 300 = 203): Promise<ProductLabelAcceptance> {
  const policy = policyOf({ verification });
  if ((await db.all("SELECT 1 FROM shift_mirror WHERE id = ?", [SHIFT])).length === 0) await labelShift(db, SHIFT, "active", policy);
  const acceptance = await prepareProductLabelAcceptance({
    raw: code(serial),
    jobId: nextId(),
    eventId: nextId(),
    attemptId: nextId(),
    shiftId: SHIFT,
    terminalId: "T1",
    deviceId: uuid(6),
    operatorId: OPERATOR,
    credentialOwnership: ownership,
    acceptedAt: "2026-12-16T10:00:00.000Z",
    policy,
    labelContext: { ...labelContext, productName: "Juice", operatorName: "Op" },
    language: "zpl",
    dpi,
  });
  expect(await acceptProductLabelWithoutGrants(db, acceptance)).toMatchObject({ kind: "accepted" });
  return acceptance;
}

const latin1 = (bytes: Uint8Array) => Buffer.from(bytes).toString("latin1");
const state = (s: ProductLabelJobSummary) => ({ attemptNo: s.attemptNo, attemptState: s.attemptState, status: s.status });
const lastEvent = async (jobId: string) => (await requireProductLabelJob(db, ownership, jobId)).events.at(-1)!;

describe("sending a prepared attempt", () => {
  it("prints the stored bytes once on the pinned printer and records sending before sent", async () => {
    const acceptance = await accepted("S1", "none");
    const before = printer.labels.length;
    const summary = await sendPreparedAttempt(printing(profile("p", printer)), acceptance.jobId);
    expect(state(summary)).toEqual({ attemptNo: 1, attemptState: "sent", status: "completed" });
    expect(summary.printer).toEqual(profile("p", printer));
    await printer.received(before + 1);
    expect(printer.labels.at(-1)).toBe(latin1(acceptanceBytes(acceptance)));
    const kinds = (await requireProductLabelJob(db, ownership, acceptance.jobId)).events.map((e) => e.kind);
    expect(kinds).toEqual(["prepared", "sending", "sent"]);
  });

  it("sends one job to the printer for two sends of the same job at once, both answered alike", async () => {
    const acceptance = await accepted("S2", "none");
    const before = printer.labels.length;
    const ctx = printing(profile("p", printer));
    const [a, b] = await Promise.all([sendPreparedAttempt(ctx, acceptance.jobId), sendPreparedAttempt(ctx, acceptance.jobId)]);
    expect(a).toEqual(b);
    // A later send of the finished attempt prints nothing either.
    expect(state(await sendPreparedAttempt(ctx, acceptance.jobId))).toEqual({ attemptNo: 1, attemptState: "sent", status: "completed" });
    await printer.received(before + 1);
    expect(printer.labels.length).toBe(before + 1);
  });

  it("records an unknown delivery when the printer refuses the connection", async () => {
    const acceptance = await accepted("S3", "none");
    await printer.down();
    const summary = await sendPreparedAttempt(printing(profile("p", printer)), acceptance.jobId);
    expect(state(summary)).toEqual({ attemptNo: 1, attemptState: "delivery_unknown", status: "attention" });
    expect(await lastEvent(acceptance.jobId)).toMatchObject({ kind: "delivery_unknown", errorCode: "transport_failed" });
  });

  it.each([
    ["no printer", () => null, "printer_unconfigured"],
    ["a printer without its resolution", () => ({ ...profile("p", printer), dpi: null }), "printer_unconfigured"],
    ["a printer in another language", () => profile("p", printer, 203, "tspl"), "printer_changed"],
  ] as Array<[string, () => PrinterProfile | null, string]>)("fails before sending on %s", async (_what, currentOf, errorCode) => {
    const current = currentOf();
    const acceptance = await accepted("S4", "none");
    const before = printer.labels.length;
    const summary = await sendPreparedAttempt(printing(current), acceptance.jobId);
    expect(state(summary)).toEqual({ attemptNo: 1, attemptState: "failed_before_send", status: "attention" });
    expect(await lastEvent(acceptance.jobId)).toMatchObject({ kind: "failed_before_send", errorCode });
    expect(printer.labels.length).toBe(before);
  });
});

describe("a printer switched to 300 dpi after the label was prepared at 203", () => {
  it("fails the attempt as printer_changed, and a reprint on a 203 dpi printer sends the very bytes of the first render", async () => {
    const acceptance = await accepted("R1", "required", 203);
    const before = printer.labels.length;
    const failed = await sendPreparedAttempt(printing(profile("p", printer, 300)), acceptance.jobId);
    expect(state(failed)).toEqual({ attemptNo: 1, attemptState: "failed_before_send", status: "attention" });
    expect(await lastEvent(acceptance.jobId)).toMatchObject({ errorCode: "printer_changed" });
    // The bytes need their own language and resolution: the 300 dpi printer is refused for the reprint.
    await expect(
      reprintProductLabel(printing(profile("p", printer, 300)), { jobId: acceptance.jobId, shiftId: SHIFT, reason: "not_printed", printer: profile("p", printer, 300) }),
    ).rejects.toThrow(PRINTER_CHANGED);
    const attemptId = await reprintProductLabel(printing(profile("p", printer, 300)), {
      jobId: acceptance.jobId,
      shiftId: SHIFT,
      reason: "not_printed",
      printer: profile("old", other, 203),
    });
    expect(await readPrinterDestination(db, productLabelDestination(ownership, acceptance.jobId, attemptId))).toEqual(profile("old", other, 203));
    const otherBefore = other.labels.length;
    const sent = await sendPreparedAttempt(printing(profile("p", printer, 300)), acceptance.jobId);
    expect(state(sent)).toEqual({ attemptNo: 2, attemptState: "sent", status: "awaiting_verification" });
    await other.received(otherBefore + 1);
    expect(other.labels.at(-1)).toBe(latin1(acceptanceBytes(acceptance)));
    expect(printer.labels.length).toBe(before);
  });

  it("refuses a reprint while the attempt is still prepared, and of another shift", async () => {
    const acceptance = await accepted("R2", "required");
    const reprint = (shiftId: string) => reprintProductLabel(printing(profile("p", printer)), { jobId: acceptance.jobId, shiftId, reason: "damaged" });
    await expect(reprint(SHIFT)).rejects.toThrow("The current print attempt has not finished");
    await sendPreparedAttempt(printing(profile("p", printer)), acceptance.jobId);
    await expect(reprint(uuid(77))).rejects.toThrow("Reprint belongs to a different shift");
    const attemptId = await reprint(SHIFT);
    expect(state(await sendPreparedAttempt(printing(profile("p", printer)), acceptance.jobId))).toEqual({ attemptNo: 2, attemptState: "sent", status: "awaiting_verification" });
    expect((await requireProductLabelJob(db, ownership, acceptance.jobId)).projection.attemptId).toBe(attemptId);
  });
});

describe("scanning the printed label back", () => {
  it("rejects another code and keeps the label awaiting; the accepted code verifies it; a skip then does nothing", async () => {
    const acceptance = await accepted("V1", "required");
    const ctx = printing(profile("p", printer));
    expect(state(await sendPreparedAttempt(ctx, acceptance.jobId))).toMatchObject({ status: "awaiting_verification" });
    await expect(verifyProductLabel(ctx, acceptance.jobId, code("OTHER"))).resolves.toBe("mismatch");
    await expect(verifyProductLabel(ctx, acceptance.jobId, "not a code")).resolves.toBe("invalid");
    const job = await requireProductLabelJob(db, ownership, acceptance.jobId);
    expect(job.projection.status).toBe("awaiting_verification");
    expect(job.events.slice(-2).map((e) => [e.kind, "reason" in e ? e.reason : null])).toEqual([
      ["verification_rejected", "mismatch"],
      ["verification_rejected", "invalid"],
    ]);
    await expect(verifyProductLabel(ctx, acceptance.jobId, code("V1"), uuid(1))).resolves.toBe("stale");
    await expect(verifyProductLabel(ctx, acceptance.jobId, code("V1"))).resolves.toBe("match");
    const verified = await requireProductLabelJob(db, ownership, acceptance.jobId);
    expect(verified.projection).toMatchObject({ status: "completed", verificationOutcome: "verified" });
    expect(verified.attempts[0]).toMatchObject({ verifiedBy: OPERATOR });
    await expect(skipProductLabelVerification(ctx, acceptance.jobId)).resolves.toBe(false);
    await expect(verifyProductLabel(ctx, acceptance.jobId, code("V1"))).resolves.toBe("stale");
  });

  it("answers a hostile scan-back as invalid and keeps the label awaiting", async () => {
    const acceptance = await accepted("V4", "required");
    const ctx = printing(profile("p", printer));
    await sendPreparedAttempt(ctx, acceptance.jobId);
    for (const raw of ["x".repeat(1_000_000), `01046012340000172\ud800${GS}93Zx9q`, "", `${code("V4")}${GS}`.repeat(200)]) {
      await expect(verifyProductLabel(ctx, acceptance.jobId, raw)).resolves.toBe("invalid");
    }
    expect((await requireProductLabelJob(db, ownership, acceptance.jobId)).projection.status).toBe("awaiting_verification");
  });

  it("reprints a verified label as lost: a new attempt with the same bytes that waits for its own scan", async () => {
    const acceptance = await accepted("V5", "required");
    const ctx = printing(profile("p", printer));
    await sendPreparedAttempt(ctx, acceptance.jobId);
    await verifyProductLabel(ctx, acceptance.jobId, code("V5"));
    const before = printer.labels.length;
    await reprintProductLabel(ctx, { jobId: acceptance.jobId, shiftId: SHIFT, reason: "lost" });
    expect(state(await sendPreparedAttempt(ctx, acceptance.jobId))).toEqual({ attemptNo: 2, attemptState: "sent", status: "awaiting_verification" });
    await printer.received(before + 1);
    expect(printer.labels.at(-1)).toBe(latin1(acceptanceBytes(acceptance)));
  });

  it("skips only while the label awaits its scan", async () => {
    const acceptance = await accepted("V2", "required");
    const ctx = printing(profile("p", printer));
    await expect(skipProductLabelVerification(ctx, acceptance.jobId)).resolves.toBe(false);
    await sendPreparedAttempt(ctx, acceptance.jobId);
    await expect(skipProductLabelVerification(ctx, acceptance.jobId)).resolves.toBe(true);
    expect((await requireProductLabelJob(db, ownership, acceptance.jobId)).projection).toMatchObject({ status: "completed", verificationOutcome: "skipped" });
    await expect(skipProductLabelVerification(ctx, acceptance.jobId)).resolves.toBe(false);
  });

  it("does not skip once the shift is being closed", async () => {
    const acceptance = await accepted("V3", "required");
    const ctx = printing(profile("p", printer));
    await sendPreparedAttempt(ctx, acceptance.jobId);
    await db.run("UPDATE shift_mirror SET status = 'closed'");
    await expect(skipProductLabelVerification(ctx, acceptance.jobId)).resolves.toBe(false);
    expect((await requireProductLabelJob(db, ownership, acceptance.jobId)).projection.status).toBe("awaiting_verification");
  });
});

describe("changing the printer of a prepared attempt", () => {
  it("moves it to a printer of the same output over the pin shown, and refuses another output or a pin changed meanwhile", async () => {
    const acceptance = await accepted("C1", "none");
    const ctx = printing(profile("p", printer));
    await expect(changePreparedPrinter(ctx, acceptance.jobId, null, profile("t", other, 300))).rejects.toThrow(INCOMPATIBLE_PRINTER);
    const first = await changePreparedPrinter(ctx, acceptance.jobId, null, profile("a", printer));
    expect(first.printer).toEqual(profile("a", printer));
    await expect(changePreparedPrinter(ctx, acceptance.jobId, null, profile("b", other))).rejects.toThrow(ATTEMPT_CHANGED);
    await changePreparedPrinter(ctx, acceptance.jobId, profile("a", printer), profile("b", other));
    const before = other.labels.length;
    await sendPreparedAttempt(ctx, acceptance.jobId);
    await other.received(before + 1);
    await expect(changePreparedPrinter(ctx, acceptance.jobId, profile("b", other), profile("a", printer))).rejects.toThrow("Print attempt unavailable");
  });
});

describe("appending an event", () => {
  it("applies it once, answers a repeat as replayed, a stale sequence as stale, and refuses other data under its id", async () => {
    const acceptance = await accepted("E1", "none");
    const job = await requireProductLabelJob(db, ownership, acceptance.jobId);
    const origin = { eventId: nextId(), operatorId: OPERATOR, occurredAt: "2026-12-16T10:00:01.000Z" };
    const sending = nextEvent(job.projection, origin, "sending", {});
    await expect(appendProductLabelEvent(db, ownership, sending)).resolves.toBe("applied");
    await expect(appendProductLabelEvent(db, ownership, sending)).resolves.toBe("replayed");
    await expect(appendProductLabelEvent(db, ownership, { ...sending, occurredAt: "2026-12-16T10:00:02.000Z" })).rejects.toThrow(EVENT_ID_CONFLICT);
    const late = nextEvent(job.projection, { ...origin, eventId: nextId() }, "failed_before_send", { errorCode: "printer_changed" });
    await expect(appendProductLabelEvent(db, ownership, late)).resolves.toBe("stale");
    for (const hostile of [{ ...sending, eventId: nextId(), sequence: "3" }, { ...sending, eventId: nextId(), extra: 1 }, null, [sending]]) {
      await expect(appendProductLabelEvent(db, ownership, hostile as never)).rejects.toThrow("Invalid product label event");
    }
    await expect(appendProductLabelEvent(db, "someone-else", nextEvent(job.projection, { ...origin, eventId: nextId() }, "sending", {}))).rejects.toThrow(
      "Product label job is unavailable for this credential",
    );
  });
});

describe("reading jobs back", () => {
  it.each([
    ["a status the log does not give", "UPDATE product_label_jobs SET status = 'attention' WHERE job_id = ?"],
    ["an attempt state the log does not give", "UPDATE product_label_attempts SET state = 'sending' WHERE job_id = ?"],
    ["a changed acceptance digest", "UPDATE product_label_accept_commands SET command_digest = 'x' WHERE job_id = ?"],
    ["an event missing from the log", "DELETE FROM product_label_events WHERE job_id = ? AND sequence = 2"],
    ["an event that is not one", "UPDATE product_label_events SET event_json = '{\"kind\":\"sent\"}' WHERE job_id = ? AND sequence = 3"],
    ["a projection that differs from its fold", "UPDATE product_label_jobs SET projection_json = json_set(projection_json, '$.attemptNo', 2) WHERE job_id = ?"],
    ["an acceptance that no longer checks", "UPDATE product_label_accept_commands SET acceptance_json = json_set(acceptance_json, '$.fields.qty', '2') WHERE job_id = ?"],
    ["an update time that is no time", "UPDATE product_label_jobs SET updated_at = 'soon' WHERE job_id = ?"],
  ])("refuses a job with %s", async (_what, damage) => {
    const acceptance = await accepted("D1", "required");
    await sendPreparedAttempt(printing(profile("p", printer)), acceptance.jobId);
    await db.run(damage, [acceptance.jobId]);
    await expect(requireProductLabelJob(db, ownership, acceptance.jobId)).rejects.toThrow(STORAGE_INVALID);
  });

  it("lists a shift's jobs newest first, and finds the unfinished one with its shift", async () => {
    const times = ["2026-12-16T10:00:03.000Z", "2026-12-16T10:00:01.000Z", "2026-12-16T10:00:02.000Z"];
    const jobs: string[] = [];
    for (const [i, at] of times.entries()) {
      const acceptance = await accepted(`L${i}`, "none");
      await sendPreparedAttempt(printing(profile("p", printer), { now: () => new Date(at) }), acceptance.jobId);
      jobs.push(acceptance.jobId);
    }
    await expect(findUnfinishedProductLabelJob(db, ownership)).resolves.toBeNull();
    const open = await accepted("L9", "none");
    const listed = await listProductLabelJobs(db, ownership, SHIFT);
    // The open job was last changed when it was accepted, before the others.
    expect(listed.map((s) => s.jobId)).toEqual([jobs[0], jobs[2], jobs[1], open.jobId]);
    expect(listed[0]).toMatchObject({ codeSuffix: "L0", status: "completed", printer: profile("p", printer), updatedAt: times[0] });
    await expect(listProductLabelJobs(db, "someone-else", SHIFT)).resolves.toEqual([]);
    await expect(findUnfinishedProductLabelJob(db, ownership)).resolves.toMatchObject({
      job: { jobId: open.jobId, status: "prepared" },
      shift: { id: SHIFT, status: "active", mode: "validation" },
    });
    await db.run("DELETE FROM shift_mirror");
    await expect(findUnfinishedProductLabelJob(db, ownership)).rejects.toThrow("PRODUCT_LABEL_CONTEXT_MISSING");
  });
});

describe("a job left by a device replacement", () => {
  const target = (change: Partial<ReplacementEvidenceTarget> = {}): ReplacementEvidenceSource => ({
    readReplacementEvidenceRecovery: async () => ({ deviceId: uuid(6), credentialOwnership: ownership, completed: false, ...change }),
  });

  it("loads for the pending recovery of this ownership and the job's device, in the job's shift, while unfinished", async () => {
    const acceptance = await accepted("X1", "required");
    const request = { shiftId: SHIFT, jobId: acceptance.jobId };
    await expect(loadProductLabelRecovery(db, ownership, request, target())).resolves.toMatchObject({ jobId: acceptance.jobId });
    for (const source of [undefined, target({ completed: true }), target({ deviceId: uuid(7) }), target({ credentialOwnership: "other" })]) {
      await expect(loadProductLabelRecovery(db, ownership, request, source)).rejects.toThrow(RECOVERY_UNAVAILABLE);
    }
    await expect(loadProductLabelRecovery(db, ownership, { ...request, shiftId: uuid(77) }, target())).rejects.toThrow(RECOVERY_UNAVAILABLE);
    const ctx = printing(profile("p", printer));
    await sendPreparedAttempt(ctx, acceptance.jobId);
    await skipProductLabelVerification(ctx, acceptance.jobId);
    await expect(loadProductLabelRecovery(db, ownership, request, target())).rejects.toThrow(RECOVERY_UNAVAILABLE);
    // A completed job is not reprinted in recovery.
    await expect(reprintProductLabel({ ...ctx, recovery: true }, { jobId: acceptance.jobId, shiftId: SHIFT, reason: "lost" })).rejects.toThrow(RECOVERY_UNAVAILABLE);
  });
});

describe("pins of attempts that were never stored", () => {
  it("removes the new attempt's pin when the reprint is refused, and keeps the pins of stored attempts", async () => {
    const first = await accepted("P1", "none");
    await sendPreparedAttempt(printing(profile("p", printer)), first.jobId);
    await accepted("P2", "none");
    const pins = () => db.all<{ job_id: string; attempt_id: string }>("SELECT job_id, attempt_id FROM printer_destinations ORDER BY job_id");
    const before = await pins();
    await expect(reprintProductLabel(printing(profile("p", printer)), { jobId: first.jobId, shiftId: SHIFT, reason: "damaged", printer: profile("q", other) })).rejects.toThrow(
      "Finish the current product label before reprinting another unit",
    );
    expect(await pins()).toEqual(before);
    const stored = productLabelDestination(ownership, first.jobId, first.preparedEvent.attemptId);
    await expect(removeUnusedProductLabelDestination(db, stored)).resolves.toBe(false);
    expect(await readPrinterDestination(db, stored)).toEqual(profile("p", printer));
  });
});

describe("a code the server has turned into a conflict", () => {
  // The server's two ways of saying so: the code's occurrence answered as a
  // conflict, and the job's latest event quarantined as an ownership conflict.
  const conflicts: Array<[string, (acceptance: ProductLabelAcceptance) => Promise<void>]> = [
    [
      "its occurrence answered as a conflict",
      async (acceptance) => {
        const changed = await applyValidationOccurrences(db, ownership, [
          { shiftId: SHIFT, codeHash: acceptance.preparedEvent.codeHash, scannedAt: acceptance.acceptedAt, outcome: "conflict" },
        ]);
        expect(changed).toBe(1);
      },
    ],
    [
      "its latest event quarantined as an ownership conflict",
      async (acceptance) => {
        const event = await lastEvent(acceptance.jobId);
        await recordLabelReceipt(db, ownership, [event], { protocol: DUPLICATE_DM_PROTOCOL, acceptedEventIds: [], quarantined: [{ eventId: event.eventId, code: "ownership_conflict" }] }, "2026-12-16T10:05:00.000Z");
        expect((await requireProductLabelJob(db, ownership, acceptance.jobId)).ownershipConflict).toBe(true);
      },
    ],
  ];

  // Sends a probe after the refused send and waits for it: whatever the
  // refused send had put on the wire would have arrived before it.
  async function nothingReachedThePrinterBefore(before: number): Promise<void> {
    await createHardwareBridge().print(printer.target, new TextEncoder().encode("PROBE"));
    await printer.received(before + 1);
    expect(printer.labels.slice(before)).toEqual(["PROBE"]);
  }

  async function refusedSend(jobId: string, attemptNo: number): Promise<void> {
    const before = printer.labels.length;
    await expect(sendPreparedAttempt(printing(profile("p", printer)), jobId)).rejects.toMatchObject({ code: "PRODUCT_LABEL_OWNERSHIP_CONFLICT" });
    const job = await requireProductLabelJob(db, ownership, jobId);
    expect({ attemptNo: job.projection.attemptNo, attemptState: job.projection.attemptState }).toEqual({ attemptNo, attemptState: "prepared" });
    expect(job.events.at(-1)).toMatchObject({ kind: "prepared", attemptNo });
    await nothingReachedThePrinterBefore(before);
  }

  it.each(conflicts)("refuses to send the first attempt, still prepared, once %s, and prints nothing", async (_how, conflict) => {
    const acceptance = await accepted("C1", "none");
    await conflict(acceptance);
    await refusedSend(acceptance.jobId, 1);
  });

  it.each(conflicts)("refuses to send a reprint prepared before %s, and prints nothing", async (_how, conflict) => {
    const acceptance = await accepted("C2", "required");
    await printer.down();
    expect(state(await sendPreparedAttempt(printing(profile("p", printer)), acceptance.jobId))).toMatchObject({ attemptState: "delivery_unknown" });
    await printer.up();
    await reprintProductLabel(printing(profile("p", printer)), { jobId: acceptance.jobId, shiftId: SHIFT, reason: "not_printed" });
    await conflict(acceptance);
    await refusedSend(acceptance.jobId, 2);
  });
});
