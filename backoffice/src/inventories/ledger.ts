// What the back office keeps of each inventory while stations count it:
// which device claimed each code first (the first claim to arrive wins),
// the batches and events received (a batch is applied once; its resend is
// a replay), a stream of progress items ordered by revision and id (claims
// and administrator corrections), the joins and leaves of each device, the
// SSCC blocks handed to the devices of a repack, and the new boxes they
// report. The tasks and their snapshots are the world's (`state.inventories`).
import { randomUUID } from "node:crypto";
import { HttpError } from "../http.js";
import type { BackofficeState, Device, Inventory, InventorySnapshot } from "../state.js";
import type { InventoryEvent } from "../inventoryRecords.js";
import type { Json } from "./requests.js";

export type Classification = "expected" | "protected" | "ineligible" | "unknown" | "voided";

export interface ClaimWinner {
  codeHash: string;
  eventId: string;
  deviceId: string;
  scannedAt: string;
}

export interface InventoryClaim {
  codeHash: string;
  status: "claimed" | "duplicate";
  winner: ClaimWinner;
}

export interface EventOutcome {
  eventId: string;
  status: "applied" | "replay" | "duplicate" | "rejected" | "quarantined";
  reasonCode: "CLAIM_APPLIED" | "CLAIM_LOST" | "BATCH_REPLAY" | "INVENTORY_EVENT_REJECTED" | "INVENTORY_CLOSED" | "INVENTORY_COMPLETED";
  claimedCount: number;
  conflictCount: number;
  claims: InventoryClaim[];
}

/** The first claim of a code: its result on the server. */
export interface CodeResult {
  codeHash: string;
  resultId: string;
  winner: ClaimWinner;
  snapshotId: string;
  classification: Classification;
  observedProductionDate: string | null;
}

/** An administrator's correction of a box. */
export type BoxCorrection =
  | { kind: "remove_item"; boxId: string; resultId: string; codeHash: string; ownerDeviceId: string; removedAt: string }
  | { kind: "invalidate_box" | "reprint"; boxId: string; ownerDeviceId: string };

export type ProgressItem = { id: string; revision: number; correctedAt: string } & (
  | { kind: "claim" | "correction"; codeHash: string; classification: Classification; observedProductionDate: string | null; winner: ClaimWinner | null }
  | BoxCorrection
);

export interface InventorySsccBlock {
  allocationOrder: number;
  issuerPrefix: string;
  extensionDigit: 0;
  fromSerial: number;
  toSerial: number;
  consumedThroughSerial: number | null;
  revoked: boolean;
}

export interface RepackBoxItem {
  itemId: string;
  codeHash: string;
  position: number;
  eventId: string;
  removed: boolean;
}

export interface RepackBox {
  boxId: string;
  deviceId: string;
  snapshotId: string;
  oldSscc: string;
  newSscc: string;
  capacity: number;
  productionDate: string;
  state: "open" | "closed" | "invalidated";
  printed: boolean;
  items: RepackBoxItem[];
}

export interface JoinRecord {
  deviceId: string;
  operatorId: string;
  barcode: string | null;
  confirmDifferentLine: boolean;
  at: string;
}

export interface LeaveRecord {
  requestId: string;
  deviceId: string;
  route: "plain" | "evidence";
  pendingEventCount: number;
  openBoxCount: number;
  at: string;
}

export interface ReceivedEvent {
  deviceId: string;
  batchId: string;
  snapshotId: string;
  event: InventoryEvent;
  outcome: EventOutcome;
}

/** A fault of the code pages, for tests of the station's checks. */
export type CodePageFault = "short-last-page" | "wrong-expected";

export interface StoredBatch {
  deviceId: string;
  digest: string;
  outcomes: EventOutcome[];
}

export interface StoredEvidence {
  deviceId: string;
  digest: string;
  eventGrants: Record<string, string>;
  receipt: Json;
}

export interface Run {
  results: Map<string, CodeResult>;
  progress: ProgressItem[];
  progressSorted: boolean;
  revision: number;
  batches: Map<string, StoredBatch>;
  events: Map<string, { deviceId: string; digest: string; outcome: EventOutcome }>;
  received: ReceivedEvent[];
  sequences: Map<string, Set<number>>;
  /** Per device, the snapshot it works on as far as this server can tell: that
   * of its last batch, or the one whose last code page it was sent. */
  deviceSnapshots: Map<string, string>;
  blocks: Map<string, InventorySsccBlock[]>;
  nextBlockSerial: number | null;
  boxes: Map<string, RepackBox>;
  joins: JoinRecord[];
  leaves: Map<string, LeaveRecord>;
  evidence: Map<string, StoredEvidence>;
  pageFault: CodePageFault | null;
}

/** The world the inventories belong to, the server's clock, and the run of each inventory. */
export interface Ledger {
  readonly state: BackofficeState;
  readonly now: () => number;
  readonly runs: Map<string, Run>;
}

export function newLedger(state: BackofficeState, now: () => number): Ledger {
  return { state, now, runs: new Map() };
}

export function isoNow(ledger: Ledger): string {
  return new Date(ledger.now()).toISOString();
}

export function runOf(ledger: Ledger, inventoryId: string): Run {
  let run = ledger.runs.get(inventoryId);
  if (!run) {
    run = {
      results: new Map(),
      progress: [],
      progressSorted: true,
      revision: 0,
      batches: new Map(),
      events: new Map(),
      received: [],
      sequences: new Map(),
      deviceSnapshots: new Map(),
      blocks: new Map(),
      nextBlockSerial: null,
      boxes: new Map(),
      joins: [],
      leaves: new Map(),
      evidence: new Map(),
      pageFault: null,
    };
    ledger.runs.set(inventoryId, run);
  }
  return run;
}

// An inventory by its id in either case: a server keeps its ids as it
// made them, and a station may write them in lower case.
export function findInventory(ledger: Ledger, inventoryId: string): Inventory | undefined {
  const exact = ledger.state.inventories.get(inventoryId);
  if (exact) return exact;
  const wanted = inventoryId.toLowerCase();
  return [...ledger.state.inventories.values()].find((inv) => inv.id.toLowerCase() === wanted);
}

export function inventoryById(ledger: Ledger, inventoryId: string): Inventory {
  const inv = findInventory(ledger, inventoryId);
  if (!inv) throw new Error(`unknown inventory ${inventoryId}`);
  return inv;
}

/** The inventory of the device's tenant, or 404. */
export function inventoryOfDevice(ledger: Ledger, device: Device, inventoryId: string): Inventory {
  const inv = findInventory(ledger, inventoryId);
  if (!inv || inv.tenantId !== device.tenantId) throw new HttpError(404, "Inventory not found", "INVENTORY_NOT_FOUND");
  return inv;
}

export function currentSnapshot(inv: Inventory): InventorySnapshot {
  return inv.snapshots[inv.snapshots.length - 1]!;
}

export const byProgressOrder = (a: ProgressItem, b: ProgressItem) => a.revision - b.revision || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export function pushProgress(run: Run, item: ProgressItem): void {
  run.progress.push(item);
  run.progressSorted = false;
}

/** A code's result set (first claim or correction) and told to the progress stream. */
export function recordResult(ledger: Ledger, inv: Inventory, result: CodeResult, revision: number, kind: "claim" | "correction" = "claim"): void {
  const run = runOf(ledger, inv.id);
  run.results.set(result.codeHash, result);
  pushProgress(run, {
    id: randomUUID(),
    revision,
    correctedAt: isoNow(ledger),
    kind,
    codeHash: result.codeHash,
    classification: result.classification,
    observedProductionDate: result.observedProductionDate,
    winner: { ...result.winner },
  });
}

export function progressWire(p: ProgressItem): Json {
  return { ...p, ...("winner" in p && p.winner ? { winner: { ...p.winner } } : {}) };
}
