// The projection of a label job: its event log folded, one event at a time,
// into the state of its current print attempt. An event that does not
// follow the attempt is refused whole; the projection is never half-moved.
import { DomainError } from "../codes/domain-error";
import type {
  LabelAttemptState,
  LabelVerification,
  LabelVerificationOutcome,
  ProductLabelAttemptEvent,
  ProductLabelProjection,
  ProductLabelStatus,
} from "./contract";

export const TRANSITION_INVALID = "Product label event does not follow the current attempt";

const refused = () => new DomainError("PRODUCT_LABEL_TRANSITION_INVALID", TRANSITION_INVALID);

const IDENTITY = ["jobId", "shiftId", "codeHash", "acceptedAt", "policyRevision", "templateDigest", "payloadDigest"] as const;

const initialOutcome = (v: LabelVerification): LabelVerificationOutcome => (v === "required" ? "pending" : "not_required");

function statusOf(state: LabelAttemptState, outcome: LabelVerificationOutcome, v: LabelVerification): ProductLabelStatus {
  if (outcome === "verified" || outcome === "skipped") return "completed";
  switch (state) {
    case "prepared":
      return "prepared";
    case "sending":
      return "sending";
    case "sent":
      return v === "required" ? "awaiting_verification" : "completed";
    default:
      return "attention";
  }
}

function first(event: ProductLabelAttemptEvent, v: LabelVerification): ProductLabelProjection {
  if (event.kind !== "prepared" || event.sequence !== 1 || event.attemptNo !== 1 || event.reason !== null) throw refused();
  return {
    jobId: event.jobId,
    shiftId: event.shiftId,
    codeHash: event.codeHash,
    acceptedAt: event.acceptedAt,
    policyRevision: event.policyRevision,
    templateDigest: event.templateDigest,
    payloadDigest: event.payloadDigest,
    bytesDigest: event.bytesDigest,
    language: event.language,
    dpi: event.dpi,
    latestSequence: 1,
    attemptId: event.attemptId,
    attemptNo: 1,
    attemptState: "prepared",
    verification: v,
    verificationOutcome: initialOutcome(v),
    status: "prepared",
  };
}

// A new attempt may start whenever the current one is no longer on its way
// to the printer, also after a verified or skipped one: the operator may
// need the label again, and the new attempt waits on its own scan-back.
function reprint(p: ProductLabelProjection, e: Extract<ProductLabelAttemptEvent, { kind: "prepared" }>): ProductLabelProjection {
  const sameBytes = e.bytesDigest === p.bytesDigest && e.language === p.language && e.dpi === p.dpi;
  if (p.attemptState === "prepared" || p.attemptState === "sending") throw refused();
  if (e.attemptId === p.attemptId || e.attemptNo !== p.attemptNo + 1 || e.reason === null || !sameBytes) throw refused();
  const outcome = initialOutcome(p.verification);
  return {
    ...p,
    latestSequence: e.sequence,
    attemptId: e.attemptId,
    attemptNo: e.attemptNo,
    attemptState: "prepared",
    verificationOutcome: outcome,
    status: "prepared",
  };
}

function needs(p: ProductLabelProjection, e: ProductLabelAttemptEvent): boolean {
  const required = p.verification === "required";
  switch (e.kind) {
    case "sending":
    case "failed_before_send":
      return p.attemptState === "prepared";
    case "sent":
    case "delivery_unknown":
      return p.attemptState === "sending";
    case "verification_skipped":
      return p.attemptState === "sent" && required;
    case "verified":
      return (p.attemptState === "delivery_unknown" || (p.attemptState === "sent" && required)) && e.scannedPayloadDigest === p.payloadDigest;
    case "verification_rejected":
      return p.attemptState === "delivery_unknown" || (p.attemptState === "sent" && required);
    default:
      return false;
  }
}

/** Applies one event under the shift's verification; throws
 * `PRODUCT_LABEL_TRANSITION_INVALID` when it does not follow. */
export function foldProductLabelEvent(
  projection: ProductLabelProjection | null,
  event: ProductLabelAttemptEvent,
  verification: LabelVerification,
): ProductLabelProjection {
  if (projection === null) return first(event, verification);
  const p = projection;
  if (verification !== p.verification || event.sequence !== p.latestSequence + 1) throw refused();
  if (IDENTITY.some((key) => event[key] !== p[key])) throw refused();
  if (event.kind === "prepared") return reprint(p, event);
  if (event.attemptId !== p.attemptId || p.verificationOutcome === "verified" || p.verificationOutcome === "skipped") throw refused();
  if (!needs(p, event)) throw refused();
  const verifying = event.kind === "verified" || event.kind === "verification_skipped" || event.kind === "verification_rejected";
  const state: LabelAttemptState = verifying ? p.attemptState : event.kind;
  const outcome: LabelVerificationOutcome =
    event.kind === "verified" ? "verified" : event.kind === "verification_skipped" ? "skipped" : p.verificationOutcome;
  return { ...p, latestSequence: event.sequence, attemptState: state, verificationOutcome: outcome, status: statusOf(state, outcome, p.verification) };
}

/** Folds a whole log in sequence order. */
export function foldProductLabelEvents(events: readonly ProductLabelAttemptEvent[], verification: LabelVerification): ProductLabelProjection | null {
  let projection: ProductLabelProjection | null = null;
  for (const event of events) projection = foldProductLabelEvent(projection, event, verification);
  return projection;
}
