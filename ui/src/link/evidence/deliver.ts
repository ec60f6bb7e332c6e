// One delivery of offline evidence under a delivery key: pin the envelope,
// post the pinned envelope, store the receipt, answer its result. Every
// step continues from what is stored, so a crash or a retry never sends a
// second, different envelope for the key, and a receipted delivery is not
// posted again.
import { canonicalJson } from "../../devices/codes/canonical-json";
import type { AtomicStatementInput } from "../../store/station-db";
import type { StationApiClient } from "../api";
import { acquireCommitLease, generationOwnership, type CommitLease, type CredentialGeneration } from "../credentialGeneration";
import { buildEvidenceEnvelope } from "./envelope";
import { evidenceOwnerTransaction, isGenerationRecoveryOwner, type EvidenceDb } from "./owner";
import { parseEvidenceReceipt, readEvidencePin, readEvidenceReceipt, readStoredEvidenceReceipt, storedPinText } from "./pin";
import { evidencePinKey, evidenceReceiptKey, type EvidencePin, type EvidenceReceipt, type GrantLink } from "./schemas";
import { EVIDENCE_TEXT, EvidenceRecoveryRequiredError } from "./texts";

export interface DeliverPinnedEvidenceInput {
  exec: EvidenceDb;
  client: Pick<StationApiClient, "post">;
  generation: CredentialGeneration;
  /** The delivery key ("scans:" + batch id, "shift-close:" + event id, ...). */
  key: string;
  path: string;
  batchId: string;
  payload: Record<string, unknown>;
  links: readonly GrantLink[];
  checkpoint?: unknown;
}

const INSERT_KEEPING = "INSERT OR IGNORE INTO station_meta (key, value) VALUES (?, ?)";

async function underLease<T>(generation: CredentialGeneration, work: (lease: CommitLease) => Promise<T>): Promise<T> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(EVIDENCE_TEXT.ownerRetired);
  try {
    return await work(lease);
  } finally {
    lease.release();
  }
}

async function stillOwner(input: DeliverPinnedEvidenceInput): Promise<void> {
  if (!(await isGenerationRecoveryOwner(input.exec, input.generation))) throw new Error(EVIDENCE_TEXT.ownerRetired);
}

export type EvidencePinInput = Pick<DeliverPinnedEvidenceInput, "key" | "path" | "batchId" | "payload" | "links" | "checkpoint">;

/**
 * The statement that pins a delivery's envelope under its key, keeping a
 * pin already stored; to run through the owner transaction, alone or with
 * the caller's own record of the delivery.
 */
export function evidencePinStatement(ownership: string, input: EvidencePinInput): AtomicStatementInput {
  const pin: EvidencePin = {
    credentialOwnership: ownership,
    path: input.path,
    envelope: buildEvidenceEnvelope(input.batchId, input.payload, input.links),
    checkpoint: input.checkpoint ?? null,
  };
  return { sql: INSERT_KEEPING, values: [evidencePinKey(input.key), storedPinText(pin)] };
}

async function pinOnce(input: DeliverPinnedEvidenceInput): Promise<EvidencePin | null> {
  const ownership = await generationOwnership(input.generation);
  if (ownership === undefined) throw new Error(EVIDENCE_TEXT.ownerMissing);
  return underLease(input.generation, async () => {
    await stillOwner(input);
    const tx = await evidenceOwnerTransaction(input.exec, input.generation);
    await tx.atomic([evidencePinStatement(ownership, input)]);
    return readEvidencePin(input.exec, input.generation, input.key);
  });
}

const withoutOutcome = ({ outcome: _outcome, ...rest }: EvidenceReceipt) => canonicalJson(rest);

async function receiptOnce(input: DeliverPinnedEvidenceInput, pin: EvidencePin): Promise<EvidenceReceipt> {
  const answer = parseEvidenceReceipt(await input.client.post(pin.path, pin.envelope));
  // A receipt for another batch is not this delivery's: kept, it would fix
  // the key to an answer that can never be used.
  readEvidenceReceipt(answer, pin.envelope);
  return underLease(input.generation, async () => {
    await stillOwner(input);
    const again = await readEvidencePin(input.exec, input.generation, input.key).catch(() => null);
    if (!again) throw new Error(EVIDENCE_TEXT.ownerRetired);
    const tx = await evidenceOwnerTransaction(input.exec, input.generation, pin.credentialOwnership);
    await tx.run(INSERT_KEEPING, [evidenceReceiptKey(input.key), JSON.stringify(answer)]);
    const stored = await readStoredEvidenceReceipt(input.exec, input.key);
    if (!stored) throw new Error(EVIDENCE_TEXT.receiptNotDurable);
    if (withoutOutcome(stored) !== withoutOutcome(answer)) throw new Error(EVIDENCE_TEXT.receiptChanged);
    return stored;
  });
}

/**
 * Delivers the evidence of one key and answers the receipt's native result
 * for the caller to apply through the owner transaction. Fails with
 * `EvidenceRecoveryRequiredError` when the receipt has none.
 */
export async function deliverPinnedEvidence(input: DeliverPinnedEvidenceInput): Promise<unknown> {
  await stillOwner(input);
  const pin = (await readEvidencePin(input.exec, input.generation, input.key)) ?? (await pinOnce(input));
  if (!pin || pin.path !== input.path || pin.envelope.batchId !== input.batchId) throw new Error(EVIDENCE_TEXT.identityConflict);
  const receipt = (await readStoredEvidenceReceipt(input.exec, input.key)) ?? (await receiptOnce(input, pin));
  const { native } = readEvidenceReceipt(receipt, pin.envelope);
  if (!native) throw new EvidenceRecoveryRequiredError(receipt.reason ?? receipt.reconciliation.status);
  return native.result;
}
