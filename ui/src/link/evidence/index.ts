export {
  EVIDENCE_PIN_PREFIX,
  EVIDENCE_PROTOCOL,
  EVIDENCE_RECEIPT_PREFIX,
  evidenceEnvelopeSchema,
  evidencePinKey,
  evidenceReceiptKey,
  evidenceReceiptSchema,
  isEventPointer,
  type EvidenceEnvelope,
  type EvidenceLinks,
  type EvidenceNativeResult,
  type EvidencePin,
  type EvidenceReceipt,
  type GrantLink,
} from "./schemas";
export { EVIDENCE_RECEIPT_SHAPE_ERROR, EVIDENCE_TEXT, EvidenceRecoveryRequiredError, isEvidenceFailure } from "./texts";
export {
  evidenceOwnerTransaction,
  isGenerationRecoveryOwner,
  isOwnershipCurrent,
  type EvidenceDb,
  type EvidenceOwnerTransaction,
  type EvidenceReadDb,
} from "./owner";
export { parseEvidenceReceipt, readEvidencePin, readEvidenceReceipt, readStoredEvidenceReceipt } from "./pin";
export { buildEvidenceEnvelope, EVIDENCE_ENVELOPE_INVALID } from "./envelope";
export { deliverPinnedEvidence, evidencePinStatement, type DeliverPinnedEvidenceInput, type EvidencePinInput } from "./deliver";
export {
  EVIDENCE_RECORD_KINDS,
  evidencePointer,
  readEvidenceLinks,
  readEvidenceLinksEach,
  readOriginalEvidenceGrants,
  type EvidenceEvent,
  type EvidenceRecord,
  type EvidenceRecordKind,
} from "./links";
