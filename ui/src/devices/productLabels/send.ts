// Printing one attempt of a label job: its printer pinned, `sending` stored
// before a byte leaves, the stored bytes sent once through the printer's
// queue, and what became of them recorded. A send whose outcome is unknown
// is never repeated by itself; only a reprint (a new attempt with a reason)
// prints the label again.
import { DomainError } from "../codes/domain-error";
import type { PrinterProfile } from "../hardware/printTarget";
import type { PrintFunction } from "../printers/routing";
import { printerQueue, type PrinterQueue } from "../printers/printQueue";
import {
  pinPrinterDestination,
  printerProfileText,
  productLabelDestination,
  readPrinterDestination,
  removeUnusedProductLabelDestination,
} from "../printers/destinations";
import { appendProductLabelEvent, nextEvent, type AppendOutcome } from "./events";
import { foldProductLabelEvent } from "./fold";
import {
  requireProductLabelJob,
  summarizeProductLabelJob,
  summaryOfJob,
  RECOVERY_UNAVAILABLE,
  type ProductLabelDb,
  type ProductLabelJob,
  type ProductLabelJobSummary,
} from "./jobs";
import { acceptanceBytes } from "./prepare";

export const DESTINATION_UNAVAILABLE = "Saved print destination unavailable";
export const ATTEMPT_UNAVAILABLE = "Print attempt unavailable";
export const INCOMPATIBLE_PRINTER = "Incompatible printer";
export const ATTEMPT_CHANGED = "Print attempt changed";
export const SHIFT_MISMATCH = "Reprint belongs to a different shift";
export const ATTEMPT_NOT_FINISHED = "The current print attempt has not finished";
export const PRINTER_CHANGED = "Saved bytes require the same language and resolution";
export const REPRINT_STALE = "The print attempt changed; refresh the current label";
export const REPRINT_REASON_INVALID = "A reprint needs one of its reasons";

export type ReprintReason = "not_printed" | "damaged" | "lost";

/** What one operation prints with, built from the workstation's settings for each use. */
export interface ProductLabelPrinting {
  db: ProductLabelDb;
  /** The caller's credential ownership. */
  ownership: string;
  operatorId: string;
  /** The current `duplicate` profile, or null when none is assigned. */
  printer: PrinterProfile | null;
  print: PrintFunction;
  /** Events of a job left by a device replacement are appended as recovery. */
  recovery?: boolean;
  now?: () => Date;
  newId?: () => string;
  queue?: PrinterQueue;
}

function originOf(ctx: ProductLabelPrinting) {
  return { eventId: (ctx.newId ?? (() => crypto.randomUUID()))(), operatorId: ctx.operatorId, occurredAt: (ctx.now ?? (() => new Date()))().toISOString() };
}

const sameOutput = (printer: PrinterProfile | null, job: Pick<ProductLabelJob, "projection">) =>
  printer !== null && printer.language === job.projection.language && printer.dpi === job.projection.dpi;

// The sends running in this program, by ownership and job: a second call
// for a job waits for the first and gets its answer.
const running = new Map<string, Promise<ProductLabelJobSummary>>();
const runningKey = (ownership: string, jobId: string) => `${ownership}\u0000${jobId}`;

/** Whether a send of the job is running in this program. */
export function isProductLabelSendRunning(ownership: string, jobId: string): boolean {
  return running.has(runningKey(ownership, jobId));
}

/**
 * What the caller already knows of a job it is about to send: the job as
 * its last step left it (the accept that stored it, say) and, when that
 * step pinned it, the printer of the attempt.
 */
export interface KnownJob {
  job: Pick<ProductLabelJob, "ownership" | "acceptance" | "projection" | "ownershipConflict" | "updatedAt">;
  pinned?: PrinterProfile;
}

/**
 * Sends the job's prepared attempt once; answers the job's summary after it.
 * With `known` the job is not read again before the send: each step's own
 * answer says where it stands, and every event still lands only on the
 * position it was folded onto.
 */
export function sendPreparedAttempt(ctx: ProductLabelPrinting, jobId: string, known?: KnownJob): Promise<ProductLabelJobSummary> {
  const key = runningKey(ctx.ownership, jobId);
  const current = running.get(key);
  if (current) return current;
  const send = sendOnce(ctx, jobId, known?.job.projection.jobId === jobId ? known : undefined).finally(() => running.delete(key));
  running.set(key, send);
  return send;
}

type SendingJob = KnownJob["job"];

// The event appended at the job's position as the caller holds it; an
// applied one moves the caller's job along.
async function append(
  ctx: ProductLabelPrinting,
  job: SendingJob,
  kind: Parameters<typeof nextEvent>[2],
  fields: object = {},
): Promise<{ outcome: AppendOutcome; job: SendingJob }> {
  const event = nextEvent(job.projection, originOf(ctx), kind, fields as never);
  const outcome = await appendProductLabelEvent(ctx.db, ctx.ownership, event, ctx.recovery ?? false, job);
  if (outcome !== "applied") return { outcome, job };
  return { outcome, job: { ...job, projection: foldProductLabelEvent(job.projection, event, job.projection.verification), updatedAt: event.occurredAt } };
}

async function summaryNow(ctx: Pick<ProductLabelPrinting, "db" | "ownership">, jobId: string): Promise<ProductLabelJobSummary> {
  return summarizeProductLabelJob(ctx.db, await requireProductLabelJob(ctx.db, ctx.ownership, jobId));
}

// The summary of a job this send has just moved, with its pin as read and
// its conflict mark as the job was last read (a mark the sync sets
// meanwhile shows at the work's next load).
const summaryAfter = (job: SendingJob, printer: PrinterProfile | null) =>
  summaryOfJob(job.projection, { serial: job.acceptance.serial, ownershipConflict: job.ownershipConflict, updatedAt: job.updatedAt }, printer);

async function sendOnce(ctx: ProductLabelPrinting, jobId: string, known: KnownJob | undefined): Promise<ProductLabelJobSummary> {
  const { db } = ctx;
  const read = known ? null : await requireProductLabelJob(db, ctx.ownership, jobId);
  const job: SendingJob = known?.job ?? read!;
  if (job.projection.attemptState !== "prepared") return read ? summarizeProductLabelJob(db, read) : summaryNow(ctx, jobId);
  const key = productLabelDestination(job.ownership, jobId, job.projection.attemptId);
  let pinned = known?.pinned ?? null;
  if (pinned === null) {
    if (ctx.printer) await pinPrinterDestination(db, key, ctx.printer);
    pinned = await readPrinterDestination(db, key);
  }
  if (pinned === null || pinned.dpi === null) {
    await append(ctx, job, "failed_before_send", { errorCode: "printer_unconfigured" });
    return summaryNow(ctx, jobId);
  }
  if (!sameOutput(pinned, job)) {
    await append(ctx, job, "failed_before_send", { errorCode: "printer_changed" });
    return summaryNow(ctx, jobId);
  }
  const sending = await append(ctx, job, "sending");
  if (sending.outcome !== "applied") return summaryNow(ctx, jobId);
  const target = await readPrinterDestination(db, key);
  if (target === null || !sameOutput(target, job)) throw new Error(DESTINATION_UNAVAILABLE);
  const bytes = acceptanceBytes(job.acceptance);
  let delivered = true;
  try {
    await (ctx.queue ?? printerQueue).queue(target.target, () => ctx.print(target.target, bytes));
  } catch {
    delivered = false;
  }
  const after = await append(ctx, sending.job, delivered ? "sent" : "delivery_unknown", delivered ? {} : { errorCode: "transport_failed" });
  return after.outcome === "applied" ? summaryAfter(after.job, target) : summaryNow(ctx, jobId);
}

/**
 * Moves a prepared attempt to another printer of the same language and
 * resolution: only while the attempt is still prepared and not being sent,
 * and over the pin the caller was shown (none: no pin yet).
 */
export async function changePreparedPrinter(
  ctx: Pick<ProductLabelPrinting, "db" | "ownership">,
  jobId: string,
  shown: PrinterProfile | null,
  next: PrinterProfile,
): Promise<ProductLabelJobSummary> {
  const { db } = ctx;
  const job = await requireProductLabelJob(db, ctx.ownership, jobId);
  const p = job.projection;
  if (p.attemptState !== "prepared" || job.ownershipConflict || isProductLabelSendRunning(ctx.ownership, jobId)) throw new Error(ATTEMPT_UNAVAILABLE);
  if (!sameOutput(next, job)) throw new Error(INCOMPATIBLE_PRINTER);
  const shownText = shown === null ? null : printerProfileText(shown);
  const changed = await db.all(
    `INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json)
SELECT ?, 'duplicate', ?, ?, ?
WHERE EXISTS (
  SELECT 1 FROM product_label_jobs j
  WHERE j.credential_ownership = ? AND j.job_id = ? AND j.status = 'prepared' AND json_extract(j.projection_json, '$.attemptId') = ?
)
ON CONFLICT (scope, purpose, job_id, attempt_id) DO UPDATE SET profile_json = excluded.profile_json
WHERE printer_destinations.profile_json IS ?
RETURNING 1 AS changed`,
    [job.ownership, jobId, p.attemptId, printerProfileText(next), job.ownership, jobId, p.attemptId, shownText],
  );
  if (changed.length !== 1) throw new Error(ATTEMPT_CHANGED);
  return summaryNow(ctx, jobId);
}

export interface ReprintRequest {
  jobId: string;
  /** The shift the caller works in. */
  shiftId: string;
  reason: ReprintReason;
  /** The printer the operator chose, if any. */
  printer?: PrinterProfile | null;
}

/**
 * Starts a new attempt of a job with the same bytes: on the printer chosen,
 * else the current attempt's pin, else the current `duplicate` profile.
 * Answers the new attempt's id; the caller then sends it.
 */
export async function reprintProductLabel(ctx: ProductLabelPrinting, request: ReprintRequest): Promise<string> {
  const { db } = ctx;
  if (!["not_printed", "damaged", "lost"].includes(request.reason)) throw new DomainError("PRODUCT_LABEL_REPRINT_REASON_INVALID", REPRINT_REASON_INVALID);
  const job = await requireProductLabelJob(db, ctx.ownership, request.jobId);
  const p = job.projection;
  if (ctx.recovery && p.status === "completed") throw new Error(RECOVERY_UNAVAILABLE);
  if (p.shiftId !== request.shiftId) throw new DomainError("PRODUCT_LABEL_SHIFT_MISMATCH", SHIFT_MISMATCH);
  if (p.attemptState === "prepared" || p.attemptState === "sending") throw new DomainError("PRODUCT_LABEL_BUSY", ATTEMPT_NOT_FINISHED);
  const printer =
    request.printer ?? (await readPrinterDestination(db, productLabelDestination(job.ownership, p.jobId, p.attemptId))) ?? ctx.printer;
  if (printer && !sameOutput(printer, job)) throw new DomainError("PRODUCT_LABEL_PRINTER_CHANGED", PRINTER_CHANGED);
  const attemptId = (ctx.newId ?? (() => crypto.randomUUID()))();
  const key = productLabelDestination(job.ownership, p.jobId, attemptId);
  if (printer) await pinPrinterDestination(db, key, printer);
  const event = nextEvent(
    p,
    originOf(ctx),
    "prepared",
    { attemptNo: p.attemptNo + 1, reason: request.reason, language: p.language, dpi: p.dpi, bytesDigest: p.bytesDigest },
    attemptId,
  );
  let outcome: AppendOutcome;
  try {
    outcome = await appendProductLabelEvent(db, ctx.ownership, event, ctx.recovery ?? false);
  } catch (error) {
    await removeUnusedProductLabelDestination(db, key);
    throw error;
  }
  if (outcome !== "applied") {
    await removeUnusedProductLabelDestination(db, key);
    throw new DomainError("PRODUCT_LABEL_STALE", REPRINT_STALE);
  }
  return attemptId;
}
