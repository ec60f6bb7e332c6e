// Finding a label job left unfinished: after a restart, under another
// operator, or left by a device replacement. A job whose bytes were on
// their way to the printer when the program stopped is marked as of unknown
// outcome and never sent again by itself: the label may have printed.
import { DomainError } from "../codes/domain-error";
import { appendProductLabelEvent, nextEvent } from "./events";
import { OWNED, readProductLabelJob, requireProductLabelJob, summarizeProductLabelJob, RECOVERY_UNAVAILABLE, CONTEXT_MISSING, type ProductLabelDb, type ProductLabelJobSummary } from "./jobs";
import { isProductLabelSendRunning, type ProductLabelPrinting } from "./send";

export { CONTEXT_MISSING, RECOVERY_UNAVAILABLE };

const recoveryUnavailable = () => new DomainError(RECOVERY_UNAVAILABLE, RECOVERY_UNAVAILABLE);

type Ctx = Pick<ProductLabelPrinting, "db" | "ownership" | "operatorId" | "now" | "newId" | "recovery">;

/** The first unfinished job of the caller's set: the oldest change first. */
async function firstUnfinishedJobId(db: ProductLabelDb, ownership: string): Promise<string | null> {
  const rows = await db.all<{ job_id: string }>(
    `SELECT job_id FROM product_label_jobs WHERE ${OWNED} AND status <> 'completed' ORDER BY updated_at, job_id LIMIT 1`,
    [ownership],
  );
  return rows[0]?.job_id ?? null;
}

/**
 * The first unfinished job (or the given one) with its attempt settled: a
 * `sending` attempt that no send of this program is carrying becomes
 * `delivery_unknown` `interrupted`. Null when nothing is unfinished.
 */
export async function resumeUnfinishedProductLabelJob(ctx: Ctx, jobId?: string): Promise<ProductLabelJobSummary | null> {
  const id = jobId ?? (await firstUnfinishedJobId(ctx.db, ctx.ownership));
  if (id === null) return null;
  const job = await requireProductLabelJob(ctx.db, ctx.ownership, id);
  if (job.projection.attemptState === "sending" && !isProductLabelSendRunning(ctx.ownership, id)) {
    const origin = { eventId: (ctx.newId ?? (() => crypto.randomUUID()))(), operatorId: ctx.operatorId, occurredAt: (ctx.now ?? (() => new Date()))().toISOString() };
    await appendProductLabelEvent(ctx.db, ctx.ownership, nextEvent(job.projection, origin, "delivery_unknown", { errorCode: "interrupted" }), ctx.recovery ?? false);
    return summarizeProductLabelJob(ctx.db, await requireProductLabelJob(ctx.db, ctx.ownership, id));
  }
  return summarizeProductLabelJob(ctx.db, job);
}

export interface UnfinishedProductLabelJob {
  job: ProductLabelJobSummary;
  shift: { id: string; status: string; mode: string };
}

/** The first unfinished job with its shift, which must be a validation shift; null when none is unfinished. */
export async function findUnfinishedProductLabelJob(db: ProductLabelDb, ownership: string): Promise<UnfinishedProductLabelJob | null> {
  const id = await firstUnfinishedJobId(db, ownership);
  if (id === null) return null;
  const job = await summarizeProductLabelJob(db, await requireProductLabelJob(db, ownership, id));
  const rows = await db.all<{ id: string; status: string; mode: string }>("SELECT id, status, mode FROM shift_mirror WHERE id = ?", [job.shiftId]);
  const shift = rows[0];
  if (!shift || shift.mode !== "validation") throw new DomainError(CONTEXT_MISSING, CONTEXT_MISSING);
  return { job, shift: { id: shift.id, status: shift.status, mode: shift.mode } };
}

/** What a device replacement's evidence recovery names, as far as a label job needs it. */
export interface ReplacementEvidenceTarget {
  deviceId: string;
  credentialOwnership: string;
  completed: boolean;
}

/** Reads the stored evidence-recovery record of a device replacement. */
export interface ReplacementEvidenceSource {
  readReplacementEvidenceRecovery(): Promise<ReplacementEvidenceTarget | null>;
}

/** No device replacement recorded: no recovery target ever. */
export const noReplacementEvidence: ReplacementEvidenceSource = { readReplacementEvidenceRecovery: async () => null };

/**
 * The job a device replacement left for this credential to finish: the
 * replacement's recovery must be pending for this ownership and the job's
 * device, and the job of the given shift and not completed; otherwise
 * "PRODUCT_LABEL_RECOVERY_UNAVAILABLE".
 */
export async function loadProductLabelRecovery(
  db: ProductLabelDb,
  ownership: string,
  request: { shiftId: string; jobId: string },
  source: ReplacementEvidenceSource = noReplacementEvidence,
): Promise<ProductLabelJobSummary> {
  const target = await source.readReplacementEvidenceRecovery();
  if (!target || target.completed || target.credentialOwnership !== ownership) throw recoveryUnavailable();
  const job = await readProductLabelJob(db, ownership, request.jobId);
  if (!job || job.acceptance.deviceId !== target.deviceId || job.projection.shiftId !== request.shiftId || job.projection.status === "completed") {
    throw recoveryUnavailable();
  }
  return summarizeProductLabelJob(db, job);
}
