// The SSCC blocks of a repack, per device, oldest first: a device's first
// block is handed out the first time it joins or asks for the manifest,
// later ones by the control calls, and an open-box event moves the live
// block's cursor.
import type { Inventory } from "../state.js";
import { inventoryById, runOf, type InventorySsccBlock, type Ledger } from "./ledger.js";
import type { Json } from "./requests.js";

export function blocksOf(ledger: Ledger, inv: Inventory, deviceId: string): InventorySsccBlock[] {
  const run = runOf(ledger, inv.id);
  let blocks = run.blocks.get(deviceId);
  if (!blocks) {
    blocks = [freshBlock(ledger, inv, 1)];
    run.blocks.set(deviceId, blocks);
  }
  return blocks;
}

function freshBlock(ledger: Ledger, inv: Inventory, allocationOrder: number, fromSerial?: number, size?: number): InventorySsccBlock {
  if (!inv.ssccIssuerPrefix || !/^\d{9}$/.test(inv.ssccIssuerPrefix)) throw new Error(`inventory ${inv.id} has no nine-digit SSCC issuer prefix`);
  const run = runOf(ledger, inv.id);
  const length = size ?? inv.ssccBlockSize;
  const from = fromSerial ?? run.nextBlockSerial ?? inv.ssccFirstSerial;
  if (!Number.isSafeInteger(length) || length < 1 || !Number.isSafeInteger(from) || from < 0 || from + length > 10_000_000) {
    throw new Error("an SSCC block lies within the seven serial digits of a nine-digit prefix");
  }
  run.nextBlockSerial = Math.max(run.nextBlockSerial ?? 0, from + length);
  return { allocationOrder, issuerPrefix: inv.ssccIssuerPrefix, extensionDigit: 0, fromSerial: from, toSerial: from + length - 1, consumedThroughSerial: null, revoked: false };
}

/** Sets the device's live block (before or after it joined), keeping its allocation order. */
export function setSsccBlock(
  ledger: Ledger,
  inventoryId: string,
  deviceId: string,
  block: { fromSerial: number; toSerial: number; consumedThroughSerial?: number | null },
): InventorySsccBlock {
  const inv = inventoryById(ledger, inventoryId);
  const blocks = blocksOf(ledger, inv, deviceId);
  const live = blocks.find((b) => !b.revoked)!;
  const consumed = block.consumedThroughSerial ?? null;
  checkRange(block.fromSerial, block.toSerial, consumed);
  Object.assign(live, { fromSerial: block.fromSerial, toSerial: block.toSerial, consumedThroughSerial: consumed });
  const run = runOf(ledger, inv.id);
  run.nextBlockSerial = Math.max(run.nextBlockSerial ?? 0, block.toSerial + 1);
  return { ...live };
}

/** Hands the device a block of the next allocation order; the old one is revoked unless `revokeOld` is false. */
export function nextSsccBlock(
  ledger: Ledger,
  inventoryId: string,
  deviceId: string,
  options: { fromSerial?: number; size?: number; revokeOld?: boolean } = {},
): InventorySsccBlock {
  const inv = inventoryById(ledger, inventoryId);
  const blocks = blocksOf(ledger, inv, deviceId);
  const live = blocks.find((b) => !b.revoked)!;
  const next = freshBlock(ledger, inv, live.allocationOrder + 1, options.fromSerial, options.size);
  const overlaps = [...runOf(ledger, inv.id).blocks.values()].flat().some((b) => b.fromSerial <= next.toSerial && next.fromSerial <= b.toSerial);
  if (overlaps) throw new Error("a new SSCC block overlaps a block handed out before");
  if (options.revokeOld === false) blocks.splice(blocks.indexOf(live), 1);
  else live.revoked = true;
  blocks.push(next);
  return { ...next };
}

// An open-box event takes its new SSCC from the device's live block: the
// block's cursor follows the highest serial received.
export function consumeSerial(ledger: Ledger, inv: Inventory, deviceId: string, sscc: string): void {
  const live = blocksOf(ledger, inv, deviceId).find((b) => !b.revoked)!;
  if (sscc[0] !== "0" || sscc.slice(1, 10) !== live.issuerPrefix) return;
  const serial = Number(sscc.slice(10, 17));
  if (serial < live.fromSerial || serial > live.toSerial) return;
  live.consumedThroughSerial = Math.max(live.consumedThroughSerial ?? -1, serial);
}

function checkRange(from: number, to: number, consumed: number | null): void {
  if (!Number.isSafeInteger(from) || !Number.isSafeInteger(to) || from < 0 || to < from || to >= 10_000_000) throw new Error("an SSCC block is an ascending range of seven-digit serials");
  if (consumed !== null && (!Number.isSafeInteger(consumed) || consumed < from || consumed > to)) throw new Error("consumedThroughSerial lies within the block");
}

export function blockWire(b: InventorySsccBlock): Json {
  return {
    allocationOrder: b.allocationOrder,
    issuerPrefix: b.issuerPrefix,
    extensionDigit: b.extensionDigit,
    fromSerial: b.fromSerial,
    toSerial: b.toSerial,
    consumedThroughSerial: b.consumedThroughSerial,
  };
}
