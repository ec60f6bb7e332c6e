// The new boxes of a repack as their station reports them: opened from an
// old box with an SSCC of the device's live block, filled by the items it
// claims, and changed by the station's other repack actions. Only the
// device that opened a box may change it.
import type { Device, Inventory, InventorySnapshot } from "../state.js";
import type { InventoryEvent, RepackAction } from "../inventoryRecords.js";
import { consumeSerial } from "./blocks.js";
import { runOf, type Ledger } from "./ledger.js";

type OpenBox = Extract<RepackAction, { action: "open-box" }>;

/** Opens the box of an open-box event, or false when the inventory cannot take it. */
export function openBox(ledger: Ledger, inv: Inventory, snapshot: InventorySnapshot, device: Device, repack: OpenBox): boolean {
  const run = runOf(ledger, inv.id);
  const ssccTaken = [...run.boxes.values()].some((b) => b.newSscc === repack.newSscc);
  if (inv.mode !== "repack" || run.boxes.has(repack.boxId) || ssccTaken) return false;
  run.boxes.set(repack.boxId, {
    boxId: repack.boxId,
    deviceId: device.id,
    snapshotId: snapshot.id,
    oldSscc: repack.oldSscc,
    newSscc: repack.newSscc,
    capacity: repack.capacity,
    productionDate: repack.productionDate,
    state: "open",
    printed: false,
    items: [],
  });
  consumeSerial(ledger, inv, device.id, repack.newSscc);
  return true;
}

export function boxTakes(ledger: Ledger, deviceId: string, inv: Inventory, boxId: string): boolean {
  const box = runOf(ledger, inv.id).boxes.get(boxId);
  return box !== undefined && box.deviceId === deviceId;
}

export function addItem(ledger: Ledger, inv: Inventory, event: InventoryEvent, action: { boxId: string; itemId: string; position: number; closeBox: boolean }, codeHash: string): void {
  const box = runOf(ledger, inv.id).boxes.get(action.boxId)!;
  if (box.state !== "open") return;
  box.items.push({ itemId: action.itemId, codeHash, position: action.position, eventId: event.eventId, removed: false });
  if (action.closeBox) box.state = "closed";
}

// The other repack actions change the device's own box as the station
// reports them.
export function boxAction(ledger: Ledger, inv: Inventory, deviceId: string, event: InventoryEvent): boolean {
  const action = event.repack;
  if (!action) return false;
  const box = runOf(ledger, inv.id).boxes.get(action.boxId);
  if (!box || box.deviceId !== deviceId) return false;
  const inBox = box.items.filter((i) => !i.removed);
  switch (action.action) {
    case "remove-last": {
      const item = inBox.find((i) => i.itemId === action.itemId);
      if (item) item.removed = true;
      return true;
    }
    case "clear-box":
      for (const i of inBox) i.removed = true;
      return true;
    case "close-incomplete":
      box.state = "closed";
      return true;
    case "change-date":
      box.productionDate = action.productionDate;
      return true;
    case "resolve-conflict":
      for (const i of inBox) i.removed = true;
      box.state = "open";
      return true;
    case "print-outcome":
    case "reprint-outcome":
      if (action.result === "printed") box.printed = true;
      return true;
    default:
      return false;
  }
}
