// Batches and leaves decided under offline grants, sent as evidence: the
// envelope is checked as the scans route checks it, then the batch or the
// leave is applied as its plain route applies it, and the receipt keeps
// that route's answer as its reconciliation.
import { randomUUID } from "node:crypto";
import { HttpError, type Reply } from "../http.js";
import type { Device, Inventory } from "../state.js";
import { GRANT_PROTOCOL } from "../grants.js";
import { checkEnvelope, recordAt, verifiedGrants } from "../evidence.js";
import { deliverBatch } from "./batches.js";
import { inventoryOfDevice, runOf, type Ledger } from "./ledger.js";
import { LEAVE_KEYS, leaveFacts, recordLeave } from "./leave.js";
import { bad, onlyKeys, type Json } from "./requests.js";

const BATCH_EVENT_TYPES = ["inventory.scan.v1", "inventory.repack.v1", "inventory.box.close.v1"];
const LEAVE_POINTER = "/#inventory.close.v1";
const EVENT_POINTER = /^\/events\/(0|[1-9][0-9]{0,2})#/;

/** POST /station/grants/v1/evidence/inventories/{id}/event-batches: a batch decided under offline grants. */
export function deliverBatchEvidence(ledger: Ledger, device: Device, inventoryId: string, body: unknown): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  return evidence(ledger, device, inv, "event-batches", body, (payload) => {
    if (payload.batchId !== (body as Json).batchId) throw bad("the payload's batchId differs from the envelope's", "EVIDENCE_INVALID");
    return (eventType, pointer) => EVENT_POINTER.test(pointer) && BATCH_EVENT_TYPES.includes(eventType);
  }, (payload) => deliverBatch(ledger, device, inv.id, payload));
}

/** POST /station/grants/v1/evidence/inventories/{id}/leave: the leave of an inventory worked under offline grants; its batch id is its request id. */
export function leaveEvidence(ledger: Ledger, device: Device, inventoryId: string, body: unknown): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  return evidence(ledger, device, inv, "leave", body, (payload) => {
    onlyKeys(payload, LEAVE_KEYS, []);
    leaveFacts(payload);
    return (_eventType, pointer) => pointer === LEAVE_POINTER;
  }, (payload, batchId) => ({ body: recordLeave(ledger, inv, device, batchId, leaveFacts(payload), "evidence") }));
}

// The envelope is checked as the scans route checks it: form, digest, this
// server's signatures, and every pointer naming a record of the payload
// whose grant allows that event type for this inventory. A batch id is
// answered once; a resend gets the stored reconciliation.
function evidence(
  ledger: Ledger,
  device: Device,
  inv: Inventory,
  route: "event-batches" | "leave",
  body: unknown,
  check: (payload: Json) => (eventType: string, pointer: string) => boolean,
  apply: (payload: Json, batchId: string) => Reply,
): Reply {
  const envelope = checkEnvelope(body);
  const run = runOf(ledger, inv.id);
  const key = `${route}|${envelope.batchId}`;
  const receipt = (outcome: string, reason: string | null, reconciliation: Json): Json => ({
    protocol: GRANT_PROTOCOL,
    batchId: envelope.batchId,
    outcome,
    reason,
    receiptId: randomUUID(),
    reconciliation,
  });
  const known = run.evidence.get(key);
  if (known) {
    if (known.deviceId === device.id && known.digest === envelope.digest) {
      return { body: receipt(known.receipt.outcome === "quarantined" ? "quarantined" : "duplicate", known.receipt.reason as string | null, known.receipt.reconciliation as Json) };
    }
    return { body: receipt("quarantined", "batch_content_changed", { status: "not_applied", statusCode: null, result: null }) };
  }
  const allows = check(envelope.payload);
  const grants = verifiedGrants(ledger.state, device, envelope.grants);
  for (const [pointer, grantId] of Object.entries(envelope.eventGrants)) {
    const hash = pointer.lastIndexOf("#");
    const path = pointer.slice(1, hash);
    const eventType = pointer.slice(hash + 1);
    const record = recordAt(envelope.payload, path === "" ? undefined : path);
    if (!record) throw bad(`${pointer} names no record of the payload`, "EVIDENCE_INVALID");
    if (!allows(eventType, pointer)) throw bad(`${pointer} is not an event of this route`, "EVIDENCE_INVALID");
    const grant = grants.get(grantId);
    if (!grant) throw bad(`${pointer} names a grant the envelope does not carry`, "EVIDENCE_INVALID");
    const permitted = grant.taskKind === "inventory" && typeof grant.taskId === "string" && grant.taskId.toLowerCase() === inv.id.toLowerCase() && Array.isArray(grant.eventTypes) && grant.eventTypes.includes(eventType);
    if (!permitted) throw bad(`${pointer} is not allowed by its grant`, "EVIDENCE_INVALID");
  }
  let reconciliation: Json;
  try {
    const reply = apply(envelope.payload, envelope.batchId);
    reconciliation = { status: "applied", statusCode: reply.status ?? 200, result: reply.body ?? null };
  } catch (err) {
    if (!(err instanceof HttpError)) throw err;
    reconciliation = { status: "rejected", statusCode: err.status, result: { message: err.message, code: err.code ?? null } };
  }
  const answer = receipt("accepted", null, reconciliation);
  run.evidence.set(key, { deviceId: device.id, digest: envelope.digest, eventGrants: { ...envelope.eventGrants }, receipt: answer });
  return { body: answer };
}
