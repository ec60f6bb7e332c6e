// The scan-back of a printed label: the scanned text is compared with the
// accepted code and the outcome recorded on the current attempt; a skip is
// the operator going on without that scan, while the label waits for it.
import { compareCompleteCodes, type CodeComparison } from "../codes/marking-code";
import { appendProductLabelEvent, nextEvent } from "./events";
import { requireProductLabelJob, type ProductLabelJob } from "./jobs";
import type { ProductLabelPrinting } from "./send";

export type VerificationAnswer = CodeComparison | "stale";

type Ctx = Pick<ProductLabelPrinting, "db" | "ownership" | "operatorId" | "now" | "newId" | "recovery">;

function originOf(ctx: Ctx) {
  return { eventId: (ctx.newId ?? (() => crypto.randomUUID()))(), operatorId: ctx.operatorId, occurredAt: (ctx.now ?? (() => new Date()))().toISOString() };
}

const current = (job: ProductLabelJob, attemptId: string | undefined) => attemptId === undefined || attemptId === job.projection.attemptId;

/**
 * Records the scan of the printed label of the job's current attempt
 * (`attemptId`: the attempt the caller shows): `verified` for the accepted
 * code, `verification_rejected` otherwise; `stale` when the attempt takes
 * no scan now.
 */
export async function verifyProductLabel(ctx: Ctx, jobId: string, raw: string, attemptId?: string): Promise<VerificationAnswer> {
  const job = await requireProductLabelJob(ctx.db, ctx.ownership, jobId);
  const p = job.projection;
  const open = p.verificationOutcome !== "verified" && p.verificationOutcome !== "skipped";
  const scannable = p.attemptState === "delivery_unknown" || (p.attemptState === "sent" && p.verification === "required");
  if (!current(job, attemptId) || !open || !scannable) return "stale";
  const comparison = compareCompleteCodes(job.acceptance.canonicalRaw, raw);
  const event =
    comparison === "match"
      ? nextEvent(p, originOf(ctx), "verified", { scannedPayloadDigest: p.payloadDigest })
      : nextEvent(p, originOf(ctx), "verification_rejected", { reason: comparison });
  const outcome = await appendProductLabelEvent(ctx.db, ctx.ownership, event, ctx.recovery ?? false);
  return outcome === "applied" ? comparison : "stale";
}

/** Goes on without the scan of a label that awaits it; true when recorded. */
export async function skipProductLabelVerification(ctx: Ctx, jobId: string, attemptId?: string): Promise<boolean> {
  const job = await requireProductLabelJob(ctx.db, ctx.ownership, jobId);
  if (!current(job, attemptId) || job.projection.status !== "awaiting_verification" || job.ownershipConflict) return false;
  const outcome = await appendProductLabelEvent(ctx.db, ctx.ownership, nextEvent(job.projection, originOf(ctx), "verification_skipped", {}), ctx.recovery ?? false);
  return outcome === "applied";
}
