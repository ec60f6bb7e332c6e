// What the back-office test server held of each container as the batches
// arrived: a closed box must never be there before all of its codes, nor a
// closed pallet before all of its boxes. The batches are replayed in the
// order the server first applied them.
import type { AppliedBatch } from "../../backoffice/src/index";

type Json = Record<string, unknown>;

const list = (payload: Json, name: string): Json[] => (Array.isArray(payload[name]) ? (payload[name] as Json[]) : []);

/**
 * One line per closed box (or pallet) that the server received while it
 * held fewer of its codes (boxes) than the station's final count given in
 * `stationBoxCodes` (`stationPalletBoxes`).
 */
export function containersClosedShort(
  batches: readonly AppliedBatch[],
  stationBoxCodes: ReadonlyMap<string, number>,
  stationPalletBoxes: ReadonlyMap<string, number> = new Map(),
): string[] {
  const codes = new Map<string, Set<string>>();
  const boxes = new Map<string, Set<string>>();
  const problems: string[] = [];
  for (const batch of batches) {
    for (const item of list(batch.payload, "items")) {
      const boxId = item.boxId;
      const code = item.code as Json | null | undefined;
      if (typeof boxId !== "string" || item.verdict !== "ok" || !code || typeof code.codeHash !== "string") continue;
      codes.set(boxId, (codes.get(boxId) ?? new Set()).add(code.codeHash));
    }
    for (const box of list(batch.payload, "boxes")) {
      const boxId = String(box.boxId);
      if (typeof box.devicePalletId === "string") boxes.set(box.devicePalletId, (boxes.get(box.devicePalletId) ?? new Set()).add(boxId));
      const held = codes.get(boxId)?.size ?? 0;
      const station = stationBoxCodes.get(boxId);
      if (box.closedAt != null && station !== undefined && held < station) {
        problems.push(`box ${boxId} arrived closed in batch ${batch.batchId} with ${held} of its ${station} codes`);
      }
    }
    for (const pallet of list(batch.payload, "pallets")) {
      const palletId = String(pallet.palletId);
      const held = boxes.get(palletId)?.size ?? 0;
      const station = stationPalletBoxes.get(palletId);
      if (pallet.closedAt != null && station !== undefined && held < station) {
        problems.push(`pallet ${palletId} arrived closed in batch ${batch.batchId} with ${held} of its ${station} boxes`);
      }
    }
  }
  return problems;
}
