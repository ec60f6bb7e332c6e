// The shapes of offline evidence: the envelope that wraps a request body
// with the grants behind its events, the server's receipt, and the pin kept
// in `station_meta` before the envelope is first posted. Every object is
// strict: a member the station does not know is a refusal.
import { z } from "zod";
import { plainText } from "../../devices/codes/bounded";
import { EVENT_TYPES, GRANT_PROTOCOL } from "../grants/schemas";

export const EVIDENCE_PROTOCOL = GRANT_PROTOCOL;
export const EVIDENCE_BATCH_ID_MAX = 200;
export const EVIDENCE_MAX_GRANTS = 128;
export const EVIDENCE_COMPACT_MAX = 65_536;

export const EVIDENCE_PIN_PREFIX = "offline_grant_evidence_pin:";
export const EVIDENCE_RECEIPT_PREFIX = "offline_grant_evidence_receipt:";

export const evidencePinKey = (deliveryKey: string): string => `${EVIDENCE_PIN_PREFIX}${deliveryKey}`;
export const evidenceReceiptKey = (deliveryKey: string): string => `${EVIDENCE_RECEIPT_PREFIX}${deliveryKey}`;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const HEX64 = /^[0-9a-f]{64}$/;
const SEGMENT = "(?:[A-Za-z0-9_.-]|~[01])+";
const POINTER = new RegExp(`^/(?:${SEGMENT}(?:/${SEGMENT})*)?#(${EVENT_TYPES.map((t) => t.replace(/\./g, "\\.")).join("|")})$`);

/** "/" + a path inside the payload + "#" + an event type, e.g. "/items/3#shift.scan.v1". */
export function isEventPointer(value: string): boolean {
  return POINTER.test(value);
}

const batchId = z.string().min(1).max(EVIDENCE_BATCH_ID_MAX);
const plainObject = z.custom<Record<string, unknown>>((v) => typeof v === "object" && v !== null && !Array.isArray(v), "payload must be an object");

export const evidenceEnvelopeSchema = z
  .object({
    protocol: z.literal(EVIDENCE_PROTOCOL),
    batchId,
    payloadDigest: z.string().regex(HEX64),
    grants: z
      .array(z.string().min(1).max(EVIDENCE_COMPACT_MAX))
      .max(EVIDENCE_MAX_GRANTS)
      .refine((g) => new Set(g).size === g.length, "Duplicate grant"),
    eventGrants: z.record(z.string().refine(isEventPointer, "not an event pointer"), z.string().regex(UUID)),
    payload: plainObject,
  })
  .strict();
export type EvidenceEnvelope = z.infer<typeof evidenceEnvelopeSchema>;

export const RECEIPT_OUTCOMES = ["accepted", "duplicate", "quarantined"] as const;
export const RECONCILIATION_STATUSES = ["applied", "rejected", "not_applied"] as const;

const reconciliationSchema = z
  .object({
    status: z.enum(RECONCILIATION_STATUSES),
    statusCode: z.number().int().min(100).max(599).nullable(),
    result: z.unknown(),
  })
  .strict()
  .refine((r) => r.result !== undefined, "result is required (null when there is none)");

export const evidenceReceiptSchema = z
  .object({
    protocol: z.literal(EVIDENCE_PROTOCOL),
    batchId,
    outcome: z.enum(RECEIPT_OUTCOMES),
    reason: plainText().nullable(),
    receiptId: z.string().regex(UUID),
    reconciliation: reconciliationSchema,
  })
  .strict();
export type EvidenceReceipt = z.infer<typeof evidenceReceiptSchema>;

export interface EvidencePin {
  /** The ownership hash of the credential that pinned it. */
  credentialOwnership: string;
  /** The endpoint the envelope goes to. */
  path: string;
  envelope: EvidenceEnvelope;
  /** What the caller needs to finish the delivery; null when it needs nothing. */
  checkpoint: unknown;
}

export const evidencePinSchema = z
  .object({
    credentialOwnership: z.string().min(1),
    path: z.string().min(1),
    envelope: evidenceEnvelopeSchema,
    checkpoint: z.unknown(),
  })
  .strict();

/** The pin as stored: the pin and the canonical JSON digest of it. */
export const storedEvidencePinSchema = z.object({ pin: z.unknown(), digest: z.string() }).strict();

/** One event of a request body and the grant that authorised it. */
export interface GrantLink {
  pointer: string;
  grantId: string;
  compact: string | null;
}

/** Whether any record was decided under an offline grant, and the grants behind them. */
export interface EvidenceLinks {
  negotiated: boolean;
  links: GrantLink[];
}

/** The result a receipt hands back for the caller to apply, when it has one. */
export interface EvidenceNativeResult {
  result: unknown;
}

// JSON the station stores or digests is bounded in depth, so a hostile
// answer is refused before anything walks it recursively.
export const EVIDENCE_MAX_DEPTH = 64;

export function jsonDepthWithin(value: unknown, limit: number = EVIDENCE_MAX_DEPTH): boolean {
  const stack: Array<[unknown, number]> = [[value, 0]];
  while (stack.length > 0) {
    const [v, depth] = stack.pop()!;
    if (typeof v !== "object" || v === null) continue;
    if (depth >= limit) return false;
    for (const child of Array.isArray(v) ? v : Object.values(v)) stack.push([child, depth + 1]);
  }
  return true;
}
