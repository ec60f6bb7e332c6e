// The failures of offline evidence delivery, as the station reports them.
export const EVIDENCE_TEXT = {
  grantUnavailable: "station original evidence grant unavailable",
  grantIdentityConflict: "station original evidence grant identity conflict",
  eventLinkConflict: "station evidence event link conflict",
  receiptBatchMismatch: "station evidence receipt batch mismatch",
  pinChanged: "station evidence pin changed",
  ownerMismatch: "station evidence owner mismatch",
  ownerRetired: "station evidence owner retired",
  ownerMissing: "station evidence owner missing",
  identityConflict: "station evidence identity conflict",
  receiptNotDurable: "station evidence receipt not durable",
  receiptChanged: "station evidence receipt changed",
  transactionUnavailable: "station evidence owner transaction unavailable",
  /** Followed by the receipt's reason, or its reconciliation status. */
  recoveryRequired: "station evidence requires recovery: ",
} as const;

/** A server answer that is not an evidence receipt at all; the delivery is tried again. */
export const EVIDENCE_RECEIPT_SHAPE_ERROR = "station: unexpected evidence receipt shape";

/**
 * The server quarantined the batch or did not apply it: the delivery can
 * never finish by sending it again, only through recovery.
 */
export class EvidenceRecoveryRequiredError extends Error {
  constructor(readonly detail: string) {
    super(`${EVIDENCE_TEXT.recoveryRequired}${detail}`);
    this.name = "EvidenceRecoveryRequiredError";
  }
}

const TEXTS: readonly string[] = Object.values(EVIDENCE_TEXT);

/** Whether the error is one of the delivery's own failures (the recovery error included). */
export function isEvidenceFailure(err: unknown): err is Error {
  if (err instanceof EvidenceRecoveryRequiredError) return true;
  return err instanceof Error && TEXTS.includes(err.message);
}
