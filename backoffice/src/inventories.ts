// The inventories of the test server, one book per server: the station
// routes, the control calls and the views all go through it. Its rooms are
// in inventories/: the ledger of what is kept per inventory, the task list
// and joins, the snapshot downloads, the SSCC blocks and new boxes of a
// repack, the event batches, the progress stream, leaves, the evidence
// routes, what happens outside the stations, and the views for tests.
import type { Reply } from "./http.js";
import type { BackofficeState, Device, Inventory, InventorySeed, InventorySnapshot } from "./state.js";
import type { InventorySnapshotCode } from "./inventoryRecords.js";
import { deliverBatch } from "./inventories/batches.js";
import { nextSsccBlock, setSsccBlock } from "./inventories/blocks.js";
import { addInventory, claimBoxItem, claimElsewhere, close, correct, invalidateBox, newSnapshot, removeItem, reprint, spoilCodePages } from "./inventories/control.js";
import { deliverBatchEvidence, leaveEvidence } from "./inventories/evidence.js";
import { newLedger, type ClaimWinner, type Classification, type CodePageFault, type InventorySsccBlock, type Ledger } from "./inventories/ledger.js";
import { leave } from "./inventories/leave.js";
import { progress } from "./inventories/progress.js";
import type { Json } from "./inventories/requests.js";
import { codePage, manifest, manifestFor, taskScope } from "./inventories/snapshot.js";
import { join, resolveBarcode, tasks } from "./inventories/tasks.js";
import { scanList, view } from "./inventories/views.js";

export type {
  ClaimWinner,
  Classification,
  CodePageFault,
  CodeResult,
  InventoryClaim,
  EventOutcome,
  BoxCorrection,
  ProgressItem,
  InventorySsccBlock,
  RepackBox,
  RepackBoxItem,
  JoinRecord,
  LeaveRecord,
  ReceivedEvent,
} from "./inventories/ledger.js";

export class InventoryBook {
  private readonly ledger: Ledger;

  constructor(state: BackofficeState, now: () => number) {
    this.ledger = newLedger(state, now);
  }

  clear(): void {
    this.ledger.runs.clear();
  }

  // ---- the station routes ---------------------------------------------------

  tasks(device: Device): Reply {
    return tasks(this.ledger, device);
  }

  resolveBarcode(device: Device, body: unknown): Reply {
    return resolveBarcode(this.ledger, device, body);
  }

  join(device: Device, inventoryId: string, body: unknown): Reply {
    return join(this.ledger, device, inventoryId, body);
  }

  manifestFor(inv: Inventory, deviceId: string): Json {
    return manifestFor(this.ledger, inv, deviceId);
  }

  taskScope(device: Device, inventoryId: string): Json | null {
    return taskScope(this.ledger, device, inventoryId);
  }

  manifest(device: Device, inventoryId: string): Reply {
    return manifest(this.ledger, device, inventoryId);
  }

  codePage(device: Device, inventoryId: string, url: URL): Reply {
    return codePage(this.ledger, device, inventoryId, url);
  }

  deliverBatch(device: Device, inventoryId: string, body: unknown): Reply {
    return deliverBatch(this.ledger, device, inventoryId, body);
  }

  progress(device: Device, inventoryId: string, url: URL): Reply {
    return progress(this.ledger, device, inventoryId, url);
  }

  leave(device: Device, inventoryId: string, body: unknown): Reply {
    return leave(this.ledger, device, inventoryId, body);
  }

  deliverBatchEvidence(device: Device, inventoryId: string, body: unknown): Reply {
    return deliverBatchEvidence(this.ledger, device, inventoryId, body);
  }

  leaveEvidence(device: Device, inventoryId: string, body: unknown): Reply {
    return leaveEvidence(this.ledger, device, inventoryId, body);
  }

  // ---- control: what happens outside the stations -----------------------------

  setSsccBlock(inventoryId: string, deviceId: string, block: { fromSerial: number; toSerial: number; consumedThroughSerial?: number | null }): InventorySsccBlock {
    return setSsccBlock(this.ledger, inventoryId, deviceId, block);
  }

  nextSsccBlock(inventoryId: string, deviceId: string, options: { fromSerial?: number; size?: number; revokeOld?: boolean } = {}): InventorySsccBlock {
    return nextSsccBlock(this.ledger, inventoryId, deviceId, options);
  }

  claimElsewhere(inventoryId: string, claim: { codeHash: string; deviceId?: string; eventId?: string; scannedAt?: string; observedProductionDate?: string | null }): ClaimWinner {
    return claimElsewhere(this.ledger, inventoryId, claim);
  }

  claimBoxItem(inventoryId: string, boxId: string, position?: number): ClaimWinner {
    return claimBoxItem(this.ledger, inventoryId, boxId, position);
  }

  correct(inventoryId: string, codeHash: string, change: { classification: Classification; observedProductionDate?: string | null }): void {
    correct(this.ledger, inventoryId, codeHash, change);
  }

  invalidateBox(inventoryId: string, boxId: string): void {
    invalidateBox(this.ledger, inventoryId, boxId);
  }

  removeItem(inventoryId: string, boxId: string, codeHash?: string): void {
    removeItem(this.ledger, inventoryId, boxId, codeHash);
  }

  reprint(inventoryId: string, boxId: string): void {
    reprint(this.ledger, inventoryId, boxId);
  }

  close(inventoryId: string, options: { completed?: boolean } = {}): void {
    close(this.ledger, inventoryId, options);
  }

  newSnapshot(inventoryId: string, options: { snapshotId?: string; fixedAt?: string; codes?: InventorySnapshotCode[] } = {}): InventorySnapshot {
    return newSnapshot(this.ledger, inventoryId, options);
  }

  spoilCodePages(inventoryId: string, fault: CodePageFault | null): void {
    spoilCodePages(this.ledger, inventoryId, fault);
  }

  add(seed: InventorySeed): Inventory {
    return addInventory(this.ledger, seed);
  }

  view(inventoryId: string) {
    return view(this.ledger, inventoryId);
  }

  scanList(number: string) {
    return scanList(this.ledger, number);
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, url: URL, body: any): Reply | undefined {
    const id = String(body?.inventoryId ?? url.searchParams.get("inventoryId") ?? "");
    switch (op) {
      case "GET /inventories":
        return { body: this.view(id) };
      case "GET /inventories/scans":
        return { body: this.scanList(url.searchParams.get("number") ?? "") };
      case "POST /inventories/claim-elsewhere":
        return { body: { winner: this.claimElsewhere(id, body) } };
      case "POST /inventories/claim-box-item":
        return { body: { winner: this.claimBoxItem(id, String(body.boxId), body.position) } };
      case "POST /inventories/correct":
        this.correct(id, String(body.codeHash), body);
        return { body: { ok: true } };
      case "POST /inventories/invalidate-box":
        this.invalidateBox(id, String(body.boxId));
        return { body: { ok: true } };
      case "POST /inventories/remove-item":
        this.removeItem(id, String(body.boxId), body.codeHash);
        return { body: { ok: true } };
      case "POST /inventories/reprint":
        this.reprint(id, String(body.boxId));
        return { body: { ok: true } };
      case "POST /inventories/close":
        this.close(id, { completed: body.completed === true });
        return { body: { ok: true } };
      case "POST /inventories/snapshot": {
        const s = this.newSnapshot(id, body);
        return { body: { snapshotId: s.id, fixedAt: s.fixedAt, codeCount: s.codes.length } };
      }
      case "POST /inventories/code-page-fault":
        this.spoilCodePages(id, body.fault ?? null);
        return { body: { ok: true } };
      case "POST /inventories/sscc-block":
        return { body: this.setSsccBlock(id, String(body.deviceId), body) };
      case "POST /inventories/next-sscc-block":
        return { body: this.nextSsccBlock(id, String(body.deviceId), body) };
      default:
        return undefined;
    }
  }
}

const books = new WeakMap<BackofficeState, InventoryBook>();

export function attachInventoryBook(state: BackofficeState, book: InventoryBook): void {
  books.set(state, book);
}

export function inventoryBookOf(state: BackofficeState): InventoryBook {
  const book = books.get(state);
  if (!book) throw new Error("no inventory book for this server");
  return book;
}
