// The envelope around a request body: its digest, the distinct grant
// tokens behind its events, and for each event pointer the grant id.
import { canonicalJsonDigest } from "../../devices/codes/canonical-json";
import { EVIDENCE_PROTOCOL, evidenceEnvelopeSchema, type EvidenceEnvelope, type GrantLink } from "./schemas";
import { EVIDENCE_TEXT } from "./texts";

/** Raised when the links or the payload cannot make a valid envelope. */
export const EVIDENCE_ENVELOPE_INVALID = "station: evidence envelope invalid";

export function buildEvidenceEnvelope(batchId: string, payload: Record<string, unknown>, links: readonly GrantLink[]): EvidenceEnvelope {
  const compactOf = new Map<string, string>();
  const eventGrants: Record<string, string> = {};
  for (const link of links) {
    if (link.compact === null || link.compact === undefined || link.compact === "") throw new Error(EVIDENCE_TEXT.grantUnavailable);
    const known = compactOf.get(link.grantId);
    if (known !== undefined && known !== link.compact) throw new Error(EVIDENCE_TEXT.grantIdentityConflict);
    const linked = Object.prototype.hasOwnProperty.call(eventGrants, link.pointer) ? eventGrants[link.pointer] : undefined;
    if (linked !== undefined && linked !== link.grantId) throw new Error(EVIDENCE_TEXT.eventLinkConflict);
    compactOf.set(link.grantId, link.compact);
    eventGrants[link.pointer] = link.grantId;
  }
  let payloadDigest: string;
  try {
    payloadDigest = canonicalJsonDigest(payload);
  } catch {
    throw new Error(EVIDENCE_ENVELOPE_INVALID);
  }
  const envelope = {
    protocol: EVIDENCE_PROTOCOL,
    batchId,
    payloadDigest,
    grants: [...new Set(compactOf.values())],
    eventGrants,
    payload,
  };
  const checked = evidenceEnvelopeSchema.safeParse(envelope);
  if (!checked.success) throw new Error(EVIDENCE_ENVELOPE_INVALID);
  return envelope as EvidenceEnvelope;
}
