// What happens to an inventory outside the stations, as tests and the demo
// make it happen: another station's claims, an administrator's corrections
// of codes and boxes, a close, a newer snapshot, faulty code pages, and a
// new inventory in the world.
import { randomUUID } from "node:crypto";
import { seededInventory, sortedSnapshot, type Inventory, type InventorySeed, type InventorySnapshot } from "../state.js";
import { isCalendarDate, isDateTime, isLowerUuid, originClass, type InventorySnapshotCode } from "../inventoryRecords.js";
import {
  currentSnapshot,
  inventoryById,
  isoNow,
  pushProgress,
  recordResult,
  runOf,
  type BoxCorrection,
  type ClaimWinner,
  type Classification,
  type CodePageFault,
  type Ledger,
  type ProgressItem,
  type RepackBox,
} from "./ledger.js";
import { HEX64 } from "./requests.js";
import { findCode } from "./snapshot.js";

/** A device of another station claims a code first (or takes it over): the progress stream names it as the winner. */
export function claimElsewhere(
  ledger: Ledger,
  inventoryId: string,
  claim: { codeHash: string; deviceId?: string; eventId?: string; scannedAt?: string; observedProductionDate?: string | null },
): ClaimWinner {
  const inv = inventoryById(ledger, inventoryId);
  if (!HEX64.test(claim.codeHash)) throw new Error("a code hash is 64 lower-case hexadecimal characters");
  if (claim.deviceId !== undefined && !isLowerUuid(claim.deviceId)) throw new Error("a device id is a lower-case UUID");
  if (claim.eventId !== undefined && !isLowerUuid(claim.eventId)) throw new Error("an event id is a lower-case UUID");
  if (claim.scannedAt !== undefined && !isDateTime(claim.scannedAt)) throw new Error("scannedAt is a date-time");
  const date = claim.observedProductionDate ?? null;
  if (date !== null && !isCalendarDate(date)) throw new Error("observedProductionDate is a date");
  const snapshot = currentSnapshot(inv);
  const code = findCode(snapshot.codes, claim.codeHash);
  const winner = { codeHash: claim.codeHash, eventId: claim.eventId ?? randomUUID(), deviceId: claim.deviceId ?? randomUUID(), scannedAt: claim.scannedAt ?? isoNow(ledger) };
  const run = runOf(ledger, inv.id);
  run.revision += 1;
  recordResult(ledger, inv, { codeHash: claim.codeHash, resultId: randomUUID(), winner, snapshotId: snapshot.id, classification: code ? originClass(code) : "unknown", observedProductionDate: date }, run.revision);
  return { ...winner };
}

/** Another device takes over an item of a station's box (its last one unless told): that box loses the claim. */
export function claimBoxItem(ledger: Ledger, inventoryId: string, boxId: string, position?: number): ClaimWinner {
  const box = boxOf(ledger, inventoryId, boxId);
  const items = box.items.filter((i) => !i.removed);
  const item = position === undefined ? items[items.length - 1] : items.find((i) => i.position === position);
  if (!item) throw new Error(`box ${boxId} holds no such item`);
  return claimElsewhere(ledger, inventoryId, { codeHash: item.codeHash });
}

/** An administrator's correction of a code's result (a reclassification, "voided" included). */
export function correct(ledger: Ledger, inventoryId: string, codeHash: string, change: { classification: Classification; observedProductionDate?: string | null }): void {
  const inv = inventoryById(ledger, inventoryId);
  const run = runOf(ledger, inv.id);
  const result = run.results.get(codeHash);
  if (!result) throw new Error(`code ${codeHash} has no result yet`);
  if (!["expected", "protected", "ineligible", "unknown", "voided"].includes(change.classification)) throw new Error("not a classification");
  const date = change.observedProductionDate === undefined ? result.observedProductionDate : change.observedProductionDate;
  if (date !== null && !isCalendarDate(date)) throw new Error("observedProductionDate is a date");
  run.revision += 1;
  recordResult(ledger, inv, { ...result, classification: change.classification, observedProductionDate: date }, run.revision, "correction");
}

function boxOf(ledger: Ledger, inventoryId: string, boxId: string): RepackBox {
  inventoryById(ledger, inventoryId);
  const box = runOf(ledger, inventoryId).boxes.get(boxId);
  if (!box) throw new Error(`no box ${boxId} in inventory ${inventoryId}`);
  return box;
}

/** An administrator invalidates a station's box. */
export function invalidateBox(ledger: Ledger, inventoryId: string, boxId: string): void {
  const box = boxOf(ledger, inventoryId, boxId);
  box.state = "invalidated";
  correction(ledger, inventoryId, { kind: "invalidate_box", boxId, ownerDeviceId: box.deviceId });
}

/** An administrator takes an item out of a box (its last one unless the code is named). */
export function removeItem(ledger: Ledger, inventoryId: string, boxId: string, codeHash?: string): void {
  const box = boxOf(ledger, inventoryId, boxId);
  const items = box.items.filter((i) => !i.removed);
  const item = codeHash === undefined ? items[items.length - 1] : items.find((i) => i.codeHash === codeHash);
  if (!item) throw new Error(`box ${boxId} holds no such item`);
  item.removed = true;
  const result = runOf(ledger, inventoryId).results.get(item.codeHash);
  correction(ledger, inventoryId, { kind: "remove_item", boxId, resultId: result?.resultId ?? randomUUID(), codeHash: item.codeHash, ownerDeviceId: box.deviceId, removedAt: isoNow(ledger) });
}

/** An administrator asks the owning station to print a box's label again. */
export function reprint(ledger: Ledger, inventoryId: string, boxId: string): void {
  const box = boxOf(ledger, inventoryId, boxId);
  correction(ledger, inventoryId, { kind: "reprint", boxId, ownerDeviceId: box.deviceId });
}

function correction(ledger: Ledger, inventoryId: string, item: BoxCorrection): void {
  const run = runOf(ledger, inventoryId);
  run.revision += 1;
  pushProgress(run, { ...item, id: randomUUID(), revision: run.revision, correctedAt: isoNow(ledger) } as ProgressItem);
}

/** Closes the inventory (or completes it): later events are quarantined and it leaves the task lists. */
export function close(ledger: Ledger, inventoryId: string, options: { completed?: boolean } = {}): void {
  inventoryById(ledger, inventoryId).status = options.completed ? "completed" : "closed";
}

/** Fixes a newer snapshot (later than the one in force unless `fixedAt` says otherwise), of the same codes unless given. */
export function newSnapshot(ledger: Ledger, inventoryId: string, options: { snapshotId?: string; fixedAt?: string; codes?: InventorySnapshotCode[] } = {}): InventorySnapshot {
  const inv = inventoryById(ledger, inventoryId);
  const current = currentSnapshot(inv);
  const fixedAt = options.fixedAt ?? new Date(Math.max(Date.parse(current.fixedAt) + 60_000, ledger.now())).toISOString();
  if (!/Z$/.test(fixedAt) || !isDateTime(fixedAt)) throw new Error("fixedAt is a date-time ending in Z");
  const id = options.snapshotId ?? randomUUID();
  if (!isLowerUuid(id) || inv.snapshots.some((s) => s.id === id)) throw new Error("a new snapshot has a new lower-case UUID");
  const snapshot = sortedSnapshot({ id, fixedAt, codes: options.codes ?? current.codes });
  inv.snapshots.push(snapshot);
  return snapshot;
}

/** The code pages answer with a fault until cleared (null). */
export function spoilCodePages(ledger: Ledger, inventoryId: string, fault: CodePageFault | null): void {
  inventoryById(ledger, inventoryId);
  if (fault !== null && fault !== "short-last-page" && fault !== "wrong-expected") throw new Error("a code page fault is short-last-page or wrong-expected");
  runOf(ledger, inventoryId).pageFault = fault;
}

/** Adds an inventory to the world (its codes in any order). */
export function addInventory(ledger: Ledger, seed: InventorySeed): Inventory {
  if (ledger.state.inventories.has(seed.id)) throw new Error(`inventory ${seed.id} exists`);
  ledger.state.inventories.set(seed.id, seededInventory(seed));
  return inventoryById(ledger, seed.id);
}
