// The two replacement records a pairing answer may carry: the boundary a
// replacing device must wait for, and the purpose of a device paired again
// to hand over the evidence it still holds. Both are strict: a record that
// fails its check is refused with `ReplacementRecordError` and its text.

export interface ReplacementFence {
  version: 1;
  executionId: string;
  credentialEpoch: number;
  newWorkAllowedAt: number;
  serverTime: number;
}

export interface EvidenceRecoveryPurpose {
  version: 1;
  purpose: "replacement_evidence_recovery";
  operatorRoster: "preserve_sealed";
  executionId: string;
  intentId: string;
  credentialEpoch: number;
  requestedAt: string;
  expiresAt: string;
}

export const REPLACEMENT_RECORD_TEXT = {
  fence: "Invalid replacement boundary",
  purpose: "Invalid evidence recovery purpose",
  expiry: "Recovery expiry must follow issuance",
} as const;

export class ReplacementRecordError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ReplacementRecordError";
  }
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const UTC_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$/;

function exactRecord(value: unknown, members: readonly string[]): Record<string, unknown> | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const keys = Object.keys(value);
  if (keys.length !== members.length || !members.every((m) => keys.includes(m))) return null;
  return value as Record<string, unknown>;
}

const isUuid = (v: unknown): v is string => typeof v === "string" && UUID.test(v);
const isEpoch = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 1;
const isMillis = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

function utcMillis(v: unknown): number | null {
  if (typeof v !== "string" || !UTC_DATE_TIME.test(v)) return null;
  const t = Date.parse(v);
  return Number.isNaN(t) ? null : t;
}

export function parseReplacementFence(value: unknown): ReplacementFence {
  const o = exactRecord(value, ["version", "executionId", "credentialEpoch", "newWorkAllowedAt", "serverTime"]);
  const bad = () => new ReplacementRecordError(REPLACEMENT_RECORD_TEXT.fence);
  if (!o || o.version !== 1 || !isUuid(o.executionId) || !isEpoch(o.credentialEpoch)) throw bad();
  if (!isMillis(o.newWorkAllowedAt) || !isMillis(o.serverTime)) throw bad();
  return {
    version: 1,
    executionId: o.executionId.toLowerCase(),
    credentialEpoch: o.credentialEpoch,
    newWorkAllowedAt: o.newWorkAllowedAt,
    serverTime: o.serverTime,
  };
}

export function parseEvidenceRecoveryPurpose(value: unknown): EvidenceRecoveryPurpose {
  const o = exactRecord(value, [
    "version",
    "purpose",
    "operatorRoster",
    "executionId",
    "intentId",
    "credentialEpoch",
    "requestedAt",
    "expiresAt",
  ]);
  const bad = () => new ReplacementRecordError(REPLACEMENT_RECORD_TEXT.purpose);
  if (!o || o.version !== 1 || o.purpose !== "replacement_evidence_recovery" || o.operatorRoster !== "preserve_sealed") throw bad();
  if (!isUuid(o.executionId) || !isUuid(o.intentId) || !isEpoch(o.credentialEpoch)) throw bad();
  const requested = utcMillis(o.requestedAt);
  const expires = utcMillis(o.expiresAt);
  if (requested === null || expires === null) throw bad();
  // An expiry that does not follow the issue can never be honoured.
  if (expires <= requested) throw new ReplacementRecordError(REPLACEMENT_RECORD_TEXT.expiry);
  return {
    version: 1,
    purpose: "replacement_evidence_recovery",
    operatorRoster: "preserve_sealed",
    executionId: o.executionId,
    intentId: o.intentId,
    credentialEpoch: o.credentialEpoch,
    requestedAt: o.requestedAt as string,
    expiresAt: o.expiresAt as string,
  };
}

/** Whether `parse` accepts `value`; for answers that refuse as a whole without naming why. */
export function passes(parse: (value: unknown) => unknown, value: unknown): boolean {
  try {
    parse(value);
    return true;
  } catch {
    return false;
  }
}
