// The event batches stations send: a batch is applied once, event by event
// (a repeated event id or device sequence refused, a closed inventory's
// events quarantined), and its resend is answered with the stored outcomes
// as a replay. The first claim of a code wins, whichever device sent it.
import { randomUUID } from "node:crypto";
import { HttpError, type Reply } from "../http.js";
import type { Device, Inventory, InventorySnapshot } from "../state.js";
import { BatchProblem, MAX_CLAIMS_PER_ANSWER, orderedEvent, originClass, readInventoryBatch, sha256Hex, type InventoryEvent, type InventoryEventBatch } from "../inventoryRecords.js";
import { addItem, boxAction, boxTakes, openBox } from "./boxes.js";
import { inventoryOfDevice, recordResult, runOf, type EventOutcome, type InventoryClaim, type Ledger } from "./ledger.js";
import { bad, type Json } from "./requests.js";
import { findCode } from "./snapshot.js";

/** POST /station/inventories/{id}/event-batches. */
export function deliverBatch(ledger: Ledger, device: Device, inventoryId: string, body: unknown): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  let batch: InventoryEventBatch;
  try {
    batch = readInventoryBatch(body);
  } catch (err) {
    if (err instanceof BatchProblem) throw bad(`Invalid inventory event batch: ${err.message}`, "INVENTORY_BATCH_INVALID");
    throw err;
  }
  const snapshot = inv.snapshots.find((s) => s.id.toLowerCase() === batch.snapshotId);
  if (!snapshot) throw new HttpError(409, "The batch names a snapshot this inventory never had", "INVENTORY_SNAPSHOT_UNKNOWN");
  const run = runOf(ledger, inv.id);
  const known = run.batches.get(batch.batchId);
  if (known) {
    if (known.deviceId !== device.id || known.digest !== batch.payloadDigest) {
      throw new HttpError(409, "Inventory batch identifier was already used with other content", "INVENTORY_BATCH_CONFLICT");
    }
    return { body: answer(ledger, inv, batch, known.outcomes.map(replayOf)) };
  }
  run.deviceSnapshots.set(device.id, snapshot.id);
  const revision = run.revision + 1;
  const budget = { claims: 0 };
  const outcomes = batch.events.map((event) => applyEvent(ledger, inv, snapshot, device, batch.batchId, event, revision, budget));
  if (run.progress.some((p) => p.revision === revision)) run.revision = revision;
  run.batches.set(batch.batchId, { deviceId: device.id, digest: batch.payloadDigest, outcomes });
  return { body: answer(ledger, inv, batch, outcomes) };
}

function answer(ledger: Ledger, inv: Inventory, batch: InventoryEventBatch, outcomes: EventOutcome[]): Json {
  // Ids inside answers and progress pages are lower case, whatever the case of the task's.
  return {
    inventoryId: inv.id.toLowerCase(),
    snapshotId: batch.snapshotId,
    snapshotRevision: 1,
    batchId: batch.batchId,
    payloadDigest: batch.payloadDigest,
    sequenceCeiling: batch.sequenceCeiling,
    resultRevision: runOf(ledger, inv.id).revision,
    outcomes,
  };
}

function applyEvent(
  ledger: Ledger,
  inv: Inventory,
  snapshot: InventorySnapshot,
  device: Device,
  batchId: string,
  event: InventoryEvent,
  revision: number,
  budget: { claims: number },
): EventOutcome {
  const run = runOf(ledger, inv.id);
  const digest = sha256Hex(JSON.stringify(orderedEvent(event)));
  const seen = run.events.get(event.eventId);
  if (seen) return seen.deviceId === device.id && seen.digest === digest ? replayOf(seen.outcome) : outcome(event, "rejected");
  const sequenceKey = `${device.id}|${snapshot.id}`;
  const sequences = run.sequences.get(sequenceKey) ?? new Set<number>();
  run.sequences.set(sequenceKey, sequences);
  let result: EventOutcome;
  if (sequences.has(event.deviceSequence)) result = outcome(event, "rejected");
  else if (inv.status !== "open") result = outcome(event, "quarantined", [], inv.status === "completed" ? "INVENTORY_COMPLETED" : "INVENTORY_CLOSED");
  else result = decide(ledger, inv, snapshot, device, event, revision, budget);
  sequences.add(event.deviceSequence);
  run.events.set(event.eventId, { deviceId: device.id, digest, outcome: result });
  run.received.push({ deviceId: device.id, batchId, snapshotId: snapshot.id, event, outcome: result });
  return result;
}

function decide(ledger: Ledger, inv: Inventory, snapshot: InventorySnapshot, device: Device, event: InventoryEvent, revision: number, budget: { claims: number }): EventOutcome {
  switch (event.kind) {
    case "item": {
      const hash = event.codeHash;
      if (hash === null || event.normalizedIdentity !== `item:${hash}` || budget.claims + 1 > MAX_CLAIMS_PER_ANSWER) return outcome(event, "rejected");
      const repack = event.repack;
      if (repack?.action === "add-item" && !boxTakes(ledger, device.id, inv, repack.boxId)) return outcome(event, "rejected");
      budget.claims += 1;
      const claimed = claim(ledger, inv, snapshot, device.id, event, hash, revision);
      if (repack?.action === "add-item" && claimed.status === "claimed") addItem(ledger, inv, event, repack, hash);
      return claimOutcome(event, [claimed]);
    }
    case "known_box": {
      const sscc = event.canonicalRaw;
      if (sscc === null || !/^\d{18}$/.test(sscc) || event.normalizedIdentity !== `known_box:${sscc}`) return outcome(event, "rejected");
      const children = snapshot.codes.filter((c) => c.parentSscc === sscc);
      if (children.length === 0 || budget.claims + children.length > MAX_CLAIMS_PER_ANSWER) return outcome(event, "rejected");
      budget.claims += children.length;
      return claimOutcome(event, children.map((c) => claim(ledger, inv, snapshot, device.id, event, c.codeHash, revision)));
    }
    case "old_box": {
      if (event.canonicalRaw === null || event.normalizedIdentity !== `old_box:${event.canonicalRaw}`) return outcome(event, "rejected");
      const repack = event.repack;
      if (repack?.action === "open-box" && !openBox(ledger, inv, snapshot, device, repack)) return outcome(event, "rejected");
      return outcome(event, "applied");
    }
    case "repack_action":
      return boxAction(ledger, inv, device.id, event) ? outcome(event, "applied") : outcome(event, "rejected");
  }
}

// The first claim of a code wins, whichever device sent it; a later one
// names that winner.
function claim(ledger: Ledger, inv: Inventory, snapshot: InventorySnapshot, deviceId: string, event: InventoryEvent, codeHash: string, revision: number): InventoryClaim {
  const run = runOf(ledger, inv.id);
  const first = run.results.get(codeHash);
  if (first) return { codeHash, status: "duplicate", winner: { ...first.winner } };
  const code = findCode(snapshot.codes, codeHash);
  const winner = { codeHash, eventId: event.eventId, deviceId, scannedAt: event.scannedAt };
  recordResult(ledger, inv, { codeHash, resultId: randomUUID(), winner, snapshotId: snapshot.id, classification: code ? originClass(code) : "unknown", observedProductionDate: event.activeProductionDate }, revision);
  return { codeHash, status: "claimed", winner: { ...winner } };
}

function outcome(event: InventoryEvent, status: "applied" | "rejected" | "quarantined", claims: InventoryClaim[] = [], reason?: EventOutcome["reasonCode"]): EventOutcome {
  const reasonCode = reason ?? (status === "applied" ? "CLAIM_APPLIED" : status === "rejected" ? "INVENTORY_EVENT_REJECTED" : "INVENTORY_CLOSED");
  return { eventId: event.eventId, status, reasonCode, claimedCount: 0, conflictCount: 0, claims };
}

function claimOutcome(event: InventoryEvent, claims: InventoryClaim[]): EventOutcome {
  const claimedCount = claims.filter((c) => c.status === "claimed").length;
  const conflictCount = claims.length - claimedCount;
  const won = claimedCount > 0;
  return { eventId: event.eventId, status: won ? "applied" : "duplicate", reasonCode: won ? "CLAIM_APPLIED" : "CLAIM_LOST", claimedCount, conflictCount, claims };
}

// A resent event keeps its claims; one refused or quarantined stays so.
function replayOf(o: EventOutcome): EventOutcome {
  const claims = o.claims.map((c) => ({ ...c, winner: { ...c.winner } }));
  if (o.status === "rejected" || o.status === "quarantined") return { ...o, claims };
  return { ...o, status: "replay", reasonCode: "BATCH_REPLAY", claims };
}
