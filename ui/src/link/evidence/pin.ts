// Pins and receipts in `station_meta`, one of each per delivery key. A pin
// fixes the envelope before it is first posted; a receipt fixes the
// server's answer before it is acted on. Both are read back verified.
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { generationOwnership, type CredentialGeneration } from "../credentialGeneration";
import { isOwnershipCurrent, type EvidenceReadDb } from "./owner";
import {
  evidencePinKey,
  evidencePinSchema,
  evidenceReceiptKey,
  evidenceReceiptSchema,
  jsonDepthWithin,
  storedEvidencePinSchema,
  type EvidenceEnvelope,
  type EvidenceNativeResult,
  type EvidencePin,
  type EvidenceReceipt,
} from "./schemas";
import { EVIDENCE_RECEIPT_SHAPE_ERROR, EVIDENCE_TEXT } from "./texts";

async function metaValue(db: EvidenceReadDb, key: string): Promise<unknown> {
  const rows = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [key]);
  return rows.length > 0 ? rows[0]!.value : undefined;
}

function digestOf(value: unknown): string | null {
  try {
    return canonicalJsonDigest(value);
  } catch {
    return null;
  }
}

/** The JSON text a pin is stored as. */
export function storedPinText(pin: EvidencePin): string {
  return JSON.stringify({ pin, digest: canonicalJsonDigest(pin) });
}

function parsePin(text: unknown): EvidencePin {
  const changed = () => new Error(EVIDENCE_TEXT.pinChanged);
  if (typeof text !== "string") throw changed();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw changed();
  }
  if (!jsonDepthWithin(value)) throw changed();
  const stored = storedEvidencePinSchema.safeParse(value);
  if (!stored.success || digestOf(stored.data.pin) !== stored.data.digest) throw changed();
  const pin = evidencePinSchema.safeParse(stored.data.pin);
  if (!pin.success) throw changed();
  const envelope = pin.data.envelope;
  if (digestOf(envelope.payload) !== envelope.payloadDigest) throw changed();
  return { ...pin.data, checkpoint: pin.data.checkpoint ?? null };
}

/**
 * The verified pin of a delivery, or null when none is stored. Fails with
 * "station evidence pin changed" when the pin or its payload no longer
 * match their digests, and with "station evidence owner mismatch" when it
 * was pinned by a credential of another owner.
 */
export async function readEvidencePin(db: EvidenceReadDb, generation: CredentialGeneration, key: string): Promise<EvidencePin | null> {
  const text = await metaValue(db, evidencePinKey(key));
  if (text === undefined || text === null) return null;
  const pin = parsePin(text);
  const caller = await generationOwnership(generation);
  if (caller === undefined || !(await isOwnershipCurrent(db, caller, pin.credentialOwnership))) throw new Error(EVIDENCE_TEXT.ownerMismatch);
  return pin;
}

/** Checks a value as an evidence receipt; a malformed one fails with the shape error. */
export function parseEvidenceReceipt(value: unknown): EvidenceReceipt {
  if (!jsonDepthWithin(value)) throw new Error(EVIDENCE_RECEIPT_SHAPE_ERROR);
  const parsed = evidenceReceiptSchema.safeParse(value);
  if (!parsed.success) throw new Error(EVIDENCE_RECEIPT_SHAPE_ERROR);
  return parsed.data;
}

/**
 * A receipt for the envelope and its native result: the reconciliation's
 * result when the batch was not quarantined, was applied or rejected (not
 * `not_applied`) and answered with a 2xx status; otherwise none.
 */
export function readEvidenceReceipt(receipt: unknown, envelope: EvidenceEnvelope): { receipt: EvidenceReceipt; native: EvidenceNativeResult | null } {
  const parsed = parseEvidenceReceipt(receipt);
  if (parsed.batchId !== envelope.batchId) throw new Error(EVIDENCE_TEXT.receiptBatchMismatch);
  const r = parsed.reconciliation;
  const has = parsed.outcome !== "quarantined" && r.status !== "not_applied" && r.statusCode !== null && r.statusCode >= 200 && r.statusCode <= 299;
  return { receipt: parsed, native: has ? { result: r.result ?? null } : null };
}

/** The stored receipt of a delivery, or null when none is stored. */
export async function readStoredEvidenceReceipt(db: EvidenceReadDb, key: string): Promise<EvidenceReceipt | null> {
  const text = await metaValue(db, evidenceReceiptKey(key));
  if (text === undefined || text === null) return null;
  if (typeof text !== "string") throw new Error(EVIDENCE_RECEIPT_SHAPE_ERROR);
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(EVIDENCE_RECEIPT_SHAPE_ERROR);
  }
  return parseEvidenceReceipt(value);
}
