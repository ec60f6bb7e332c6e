import { randomUUID } from "node:crypto";
import { HttpError, type Reply } from "./http.js";
import { seededInventory, sortedSnapshot, type BackofficeState, type Device, type Inventory, type InventorySeed, type InventorySnapshot } from "./state.js";
import { GRANT_PROTOCOL } from "./grants.js";
import { checkEnvelope, recordAt, verifiedGrants } from "./evidence.js";
import {
  BatchProblem,
  INVENTORY_LIMITS,
  MAX_CLAIMS_PER_ANSWER,
  combinedDigest,
  contentDigest,
  isCalendarDate,
  isDateTime,
  isLowerUuid,
  orderedEvent,
  originClass,
  pageDigest,
  readInventoryBatch,
  sha256Hex,
  type InventoryEvent,
  type InventoryEventBatch,
  type InventorySnapshotCode,
} from "./inventoryRecords.js";

// What the back office keeps of each inventory while stations count it:
// which device claimed each code first (the first claim to arrive wins),
// the batches and events received (a batch is applied once; its resend is
// a replay), a stream of progress items ordered by revision and id (claims
// and administrator corrections), the joins and leaves of each device, the
// SSCC blocks handed to the devices of a repack, and the new boxes they
// report. The tasks and their snapshots are the world's (`state.inventories`).

type Json = Record<string, unknown>;

const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string, code = "BAD_REQUEST") => new HttpError(400, message, code);
const HEX64 = /^[0-9a-f]{64}$/;
const PROGRESS_CURSOR = /^([1-9][0-9]{0,15}):([0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})$/;
const LEAVE_KEYS = ["pendingEventCount", "openBoxCount"];
const BATCH_EVENT_TYPES = ["inventory.scan.v1", "inventory.repack.v1", "inventory.box.close.v1"];
const LEAVE_POINTER = "/#inventory.close.v1";
const EVENT_POINTER = /^\/events\/(0|[1-9][0-9]{0,2})#/;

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

interface StoredBatch {
  deviceId: string;
  digest: string;
  outcomes: EventOutcome[];
}

interface StoredEvidence {
  deviceId: string;
  digest: string;
  eventGrants: Record<string, string>;
  receipt: Json;
}

interface Run {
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

interface SnapshotFacts {
  codes: readonly InventorySnapshotCode[];
  contentDigest: string;
  codeCount: number;
  combinedDigest: string;
}

const snapshotFacts = new WeakMap<InventorySnapshot, SnapshotFacts>();

const byProgressOrder = (a: ProgressItem, b: ProgressItem) => a.revision - b.revision || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export class InventoryBook {
  private readonly runs = new Map<string, Run>();

  constructor(
    private readonly state: BackofficeState,
    private readonly now: () => number,
  ) {}

  clear(): void {
    this.runs.clear();
  }

  private iso(): string {
    return new Date(this.now()).toISOString();
  }

  private run(inventoryId: string): Run {
    let run = this.runs.get(inventoryId);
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
      this.runs.set(inventoryId, run);
    }
    return run;
  }

  private inventory(inventoryId: string): Inventory {
    const inv = this.find(inventoryId);
    if (!inv) throw new Error(`unknown inventory ${inventoryId}`);
    return inv;
  }

  // An inventory by its id in either case: a server keeps its ids as it
  // made them, and a station may write them in lower case.
  private find(inventoryId: string): Inventory | undefined {
    const exact = this.state.inventories.get(inventoryId);
    if (exact) return exact;
    const wanted = inventoryId.toLowerCase();
    return [...this.state.inventories.values()].find((inv) => inv.id.toLowerCase() === wanted);
  }

  /** The inventory of the device's tenant, or 404. */
  private inventoryOf(device: Device, inventoryId: string): Inventory {
    const inv = this.find(inventoryId);
    if (!inv || inv.tenantId !== device.tenantId) throw new HttpError(404, "Inventory not found", "INVENTORY_NOT_FOUND");
    return inv;
  }

  // ---- tasks, barcodes and joins ------------------------------------------

  private taskWire(inv: Inventory): Json {
    const product = this.state.products.get(inv.productId);
    return {
      inventoryId: inv.id,
      inventoryNumber: inv.number,
      productName: product?.name ?? "",
      productPrintName: nonEmpty(product?.printName),
      mode: inv.mode,
      lineId: inv.lineId,
      lineName: this.state.lines.get(inv.lineId)?.name ?? "",
      productionDateFrom: inv.productionDateFrom,
      productionDateTo: inv.productionDateTo,
    };
  }

  /** GET /station/inventory-tasks: the open inventories of the device's line. */
  tasks(device: Device): Reply {
    const items = [...this.state.inventories.values()]
      .filter((inv) => inv.tenantId === device.tenantId && inv.status === "open" && device.lineId !== null && inv.lineId === device.lineId)
      .sort((a, b) => (a.number < b.number ? -1 : a.number > b.number ? 1 : 0))
      .map((inv) => this.taskWire(inv));
    return { body: { items } };
  }

  /** POST /station/inventory-tasks/resolve-barcode: the open task whose sheet carries the barcode, of any line of the tenant. */
  resolveBarcode(device: Device, body: unknown): Reply {
    if (!isRecord(body)) throw bad("a barcode request is an object");
    onlyKeys(body, ["barcode"], []);
    const barcode = body.barcode;
    if (typeof barcode !== "string" || barcode.length === 0 || barcode.length > 4096) throw bad("barcode must be a text of 1 to 4096 characters");
    const inv = [...this.state.inventories.values()].find((i) => i.tenantId === device.tenantId && i.status === "open" && i.barcode !== null && i.barcode === barcode);
    if (!inv) throw new HttpError(404, "No inventory task has this barcode", "INVENTORY_TASK_NOT_FOUND");
    return { body: { task: this.taskWire(inv), deviceLineId: device.lineId, requiresDifferentLineConfirmation: device.lineId !== inv.lineId } };
  }

  /** POST /station/inventories/{id}/join: records the device and operator, answers the device's manifest. */
  join(device: Device, inventoryId: string, body: unknown): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    if (!isRecord(body)) throw bad("a join is an object");
    onlyKeys(body, ["operatorId"], ["barcode", "confirmDifferentLine"]);
    const { operatorId, barcode, confirmDifferentLine } = body;
    if (typeof operatorId !== "string" || operatorId.length === 0 || operatorId.length > 200) throw bad("operatorId must be a text of 1 to 200 characters");
    if (barcode !== undefined && (typeof barcode !== "string" || barcode.length === 0 || barcode.length > 4096)) throw bad("barcode must be a text of 1 to 4096 characters");
    if (confirmDifferentLine !== undefined && typeof confirmDifferentLine !== "boolean") throw bad("confirmDifferentLine must be a boolean");
    const operator = this.state.operators.find((o) => o.operatorId === operatorId && o.tenantId === device.tenantId);
    if (!operator || !operator.active) throw new HttpError(403, "Operator may not join this inventory", "INVENTORY_OPERATOR_UNAUTHORIZED");
    if (inv.status !== "open") throw new HttpError(409, "Inventory is closed", "INVENTORY_CLOSED");
    if (barcode !== undefined && barcode !== inv.barcode) throw new HttpError(409, "The barcode is not this inventory's", "INVENTORY_BARCODE_MISMATCH");
    if (device.lineId !== inv.lineId && confirmDifferentLine !== true) {
      throw new HttpError(409, "Task is assigned to another line", "INVENTORY_LINE_CONFIRMATION_REQUIRED");
    }
    this.run(inv.id).joins.push({ deviceId: device.id, operatorId, barcode: barcode ?? null, confirmDifferentLine: confirmDifferentLine === true, at: this.iso() });
    return { body: this.manifestFor(inv, device.id) };
  }

  // ---- manifest and code pages --------------------------------------------

  private current(inv: Inventory): InventorySnapshot {
    return inv.snapshots[inv.snapshots.length - 1]!;
  }

  // A fixed snapshot never changes, so its digests are taken once: a
  // download of 20,000 codes asks for them a hundred times.
  private snapshotFacts(inv: Inventory, snapshot: InventorySnapshot): SnapshotFacts {
    const known = snapshotFacts.get(snapshot);
    if (known && known.codes === snapshot.codes && known.codeCount === snapshot.codes.length) return known;
    const digest = contentDigest(snapshot.codes);
    const codeCount = snapshot.codes.length;
    const facts = {
      codes: snapshot.codes,
      contentDigest: digest,
      codeCount,
      combinedDigest: combinedDigest({ inventoryId: inv.id, snapshotId: snapshot.id, snapshotFixedAt: snapshot.fixedAt, contentDigest: digest, codeCount }),
    };
    snapshotFacts.set(snapshot, facts);
    return facts;
  }

  /** The manifest of the snapshot in force as this device gets it (a repack's with the device's own SSCC block). */
  manifestFor(inv: Inventory, deviceId: string): Json {
    const snapshot = this.current(inv);
    const product = this.state.products.get(inv.productId);
    const facts = this.snapshotFacts(inv, snapshot);
    const repack = inv.mode === "repack";
    const template = repack && inv.boxLabelTemplateId ? this.state.labelTemplates.get(inv.boxLabelTemplateId) : undefined;
    const blocks = repack ? this.blocksOf(inv, deviceId) : [];
    const live = blocks.find((b) => !b.revoked);
    const revoked = blocks.filter((b) => b.revoked);
    return {
      inventoryId: inv.id,
      snapshotId: snapshot.id,
      productId: inv.productId,
      lineId: inv.lineId,
      inventoryNumber: inv.number,
      productName: product?.name ?? "",
      lineName: this.state.lines.get(inv.lineId)?.name ?? "",
      snapshotRevision: 1,
      snapshotFixedAt: snapshot.fixedAt,
      combinedDigest: facts.combinedDigest,
      contentDigest: facts.contentDigest,
      codeCount: facts.codeCount,
      productPrintName: nonEmpty(product?.printName),
      egaisCode: nonEmpty(product?.egaisCode),
      shelfLifeDays: Number.isSafeInteger(product?.shelfLifeDays) && product!.shelfLifeDays! > 0 ? product!.shelfLifeDays! : null,
      gtin14: product?.gtin14 ?? "",
      boxCapacity: inv.boxCapacity ?? product?.boxCapacity ?? 1,
      mode: inv.mode,
      productionDateFrom: inv.productionDateFrom,
      productionDateTo: inv.productionDateTo,
      boxLabelTemplate: template ? { id: template.id, name: template.name, spec: template.spec } : null,
      limits: { ...INVENTORY_LIMITS },
      sscc: live ? blockWire(live) : null,
      ssccRevokedFrom: revoked.map((b) => b.fromSerial).sort((a, b) => a - b),
      ssccRevokedBlocks: revoked.map((b) => ({ allocationOrder: b.allocationOrder, fromSerial: b.fromSerial, toSerial: b.toSerial })),
    };
  }

  /**
   * The scope a task grant freezes for a device: the manifest as that
   * device was given it, the snapshot id and both digests, which is what
   * the station keeps of its active snapshot. None unless the device joined
   * the open inventory of its tenant: before the join a repack has no SSCC
   * block of that device, and a grant request must not allocate one.
   */
  taskScope(device: Device, inventoryId: string): Json | null {
    const inv = this.find(inventoryId);
    if (!inv || inv.tenantId !== device.tenantId || inv.status !== "open") return null;
    if (!this.run(inv.id).joins.some((j) => j.deviceId === device.id)) return null;
    const manifest = this.manifestFor(inv, device.id);
    return { manifest, snapshotId: manifest.snapshotId, combinedDigest: manifest.combinedDigest, contentDigest: manifest.contentDigest };
  }

  /** GET /station/inventories/{id}/bundle/manifest. */
  manifest(device: Device, inventoryId: string): Reply {
    return { body: this.manifestFor(this.inventoryOf(device, inventoryId), device.id) };
  }

  /** GET /station/inventories/{id}/bundle/codes?limit=&cursor=: the codes after the cursor, by ascending hash. */
  codePage(device: Device, inventoryId: string, url: URL): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    const limit = pageLimit(url.searchParams.get("limit"), INVENTORY_LIMITS.codePageSize);
    const cursor = url.searchParams.get("cursor");
    if (cursor !== null && !HEX64.test(cursor)) throw bad("cursor must be a code hash");
    const snapshot = this.current(inv);
    const facts = this.snapshotFacts(inv, snapshot);
    const start = cursor === null ? 0 : firstAfter(snapshot.codes, cursor);
    let items = snapshot.codes.slice(start, start + limit);
    const last = start + items.length >= snapshot.codes.length;
    const nextCursor = last || items.length === 0 ? null : items[items.length - 1]!.codeHash;
    const run = this.run(inv.id);
    // A station publishes a snapshot only once it holds every page; before
    // that (or when it refused the manifest) it works on the one it had.
    if (last) run.deviceSnapshots.set(device.id, snapshot.id);
    const fault = run.pageFault;
    if (fault === "short-last-page" && last && items.length > 0) items = items.slice(0, -1);
    if (fault === "wrong-expected") items = withWrongExpected(items);
    const page = {
      snapshotId: snapshot.id,
      snapshotRevision: 1,
      snapshotFixedAt: snapshot.fixedAt,
      combinedDigest: facts.combinedDigest,
      contentDigest: facts.contentDigest,
      cursor,
      items,
      nextCursor,
    };
    return { body: { ...page, pageDigest: pageDigest(page) } };
  }

  // ---- SSCC blocks of a repack ----------------------------------------------

  // A device's blocks, oldest first; its first block is handed out the first
  // time it joins or asks for the manifest.
  private blocksOf(inv: Inventory, deviceId: string): InventorySsccBlock[] {
    const run = this.run(inv.id);
    let blocks = run.blocks.get(deviceId);
    if (!blocks) {
      blocks = [this.freshBlock(inv, 1)];
      run.blocks.set(deviceId, blocks);
    }
    return blocks;
  }

  private freshBlock(inv: Inventory, allocationOrder: number, fromSerial?: number, size?: number): InventorySsccBlock {
    if (!inv.ssccIssuerPrefix || !/^\d{9}$/.test(inv.ssccIssuerPrefix)) throw new Error(`inventory ${inv.id} has no nine-digit SSCC issuer prefix`);
    const run = this.run(inv.id);
    const length = size ?? inv.ssccBlockSize;
    const from = fromSerial ?? run.nextBlockSerial ?? inv.ssccFirstSerial;
    if (!Number.isSafeInteger(length) || length < 1 || !Number.isSafeInteger(from) || from < 0 || from + length > 10_000_000) {
      throw new Error("an SSCC block lies within the seven serial digits of a nine-digit prefix");
    }
    run.nextBlockSerial = Math.max(run.nextBlockSerial ?? 0, from + length);
    return { allocationOrder, issuerPrefix: inv.ssccIssuerPrefix, extensionDigit: 0, fromSerial: from, toSerial: from + length - 1, consumedThroughSerial: null, revoked: false };
  }

  /** Sets the device's live block (before or after it joined), keeping its allocation order. */
  setSsccBlock(inventoryId: string, deviceId: string, block: { fromSerial: number; toSerial: number; consumedThroughSerial?: number | null }): InventorySsccBlock {
    const inv = this.inventory(inventoryId);
    const blocks = this.blocksOf(inv, deviceId);
    const live = blocks.find((b) => !b.revoked)!;
    const consumed = block.consumedThroughSerial ?? null;
    checkRange(block.fromSerial, block.toSerial, consumed);
    Object.assign(live, { fromSerial: block.fromSerial, toSerial: block.toSerial, consumedThroughSerial: consumed });
    const run = this.run(inv.id);
    run.nextBlockSerial = Math.max(run.nextBlockSerial ?? 0, block.toSerial + 1);
    return { ...live };
  }

  /** Hands the device a block of the next allocation order; the old one is revoked unless `revokeOld` is false. */
  nextSsccBlock(inventoryId: string, deviceId: string, options: { fromSerial?: number; size?: number; revokeOld?: boolean } = {}): InventorySsccBlock {
    const inv = this.inventory(inventoryId);
    const blocks = this.blocksOf(inv, deviceId);
    const live = blocks.find((b) => !b.revoked)!;
    const next = this.freshBlock(inv, live.allocationOrder + 1, options.fromSerial, options.size);
    const overlaps = [...this.run(inv.id).blocks.values()].flat().some((b) => b.fromSerial <= next.toSerial && next.fromSerial <= b.toSerial);
    if (overlaps) throw new Error("a new SSCC block overlaps a block handed out before");
    if (options.revokeOld === false) blocks.splice(blocks.indexOf(live), 1);
    else live.revoked = true;
    blocks.push(next);
    return { ...next };
  }

  // An open-box event takes its new SSCC from the device's live block: the
  // block's cursor follows the highest serial received.
  private consumeSerial(inv: Inventory, deviceId: string, sscc: string): void {
    const live = this.blocksOf(inv, deviceId).find((b) => !b.revoked)!;
    if (sscc[0] !== "0" || sscc.slice(1, 10) !== live.issuerPrefix) return;
    const serial = Number(sscc.slice(10, 17));
    if (serial < live.fromSerial || serial > live.toSerial) return;
    live.consumedThroughSerial = Math.max(live.consumedThroughSerial ?? -1, serial);
  }

  // ---- event batches ----------------------------------------------------------

  /** POST /station/inventories/{id}/event-batches. */
  deliverBatch(device: Device, inventoryId: string, body: unknown): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    let batch: InventoryEventBatch;
    try {
      batch = readInventoryBatch(body);
    } catch (err) {
      if (err instanceof BatchProblem) throw bad(`Invalid inventory event batch: ${err.message}`, "INVENTORY_BATCH_INVALID");
      throw err;
    }
    const snapshot = inv.snapshots.find((s) => s.id.toLowerCase() === batch.snapshotId);
    if (!snapshot) throw new HttpError(409, "The batch names a snapshot this inventory never had", "INVENTORY_SNAPSHOT_UNKNOWN");
    const run = this.run(inv.id);
    const known = run.batches.get(batch.batchId);
    if (known) {
      if (known.deviceId !== device.id || known.digest !== batch.payloadDigest) {
        throw new HttpError(409, "Inventory batch identifier was already used with other content", "INVENTORY_BATCH_CONFLICT");
      }
      return { body: this.answer(inv, batch, known.outcomes.map(replayOf)) };
    }
    run.deviceSnapshots.set(device.id, snapshot.id);
    const revision = run.revision + 1;
    const budget = { claims: 0 };
    const outcomes = batch.events.map((event) => this.applyEvent(inv, snapshot, device, batch.batchId, event, revision, budget));
    if (run.progress.some((p) => p.revision === revision)) run.revision = revision;
    run.batches.set(batch.batchId, { deviceId: device.id, digest: batch.payloadDigest, outcomes });
    return { body: this.answer(inv, batch, outcomes) };
  }

  private answer(inv: Inventory, batch: InventoryEventBatch, outcomes: EventOutcome[]): Json {
    // Ids inside answers and progress pages are lower case, whatever the case of the task's.
    return {
      inventoryId: inv.id.toLowerCase(),
      snapshotId: batch.snapshotId,
      snapshotRevision: 1,
      batchId: batch.batchId,
      payloadDigest: batch.payloadDigest,
      sequenceCeiling: batch.sequenceCeiling,
      resultRevision: this.run(inv.id).revision,
      outcomes,
    };
  }

  private applyEvent(inv: Inventory, snapshot: InventorySnapshot, device: Device, batchId: string, event: InventoryEvent, revision: number, budget: { claims: number }): EventOutcome {
    const run = this.run(inv.id);
    const digest = sha256Hex(JSON.stringify(orderedEvent(event)));
    const seen = run.events.get(event.eventId);
    if (seen) return seen.deviceId === device.id && seen.digest === digest ? replayOf(seen.outcome) : outcome(event, "rejected");
    const sequenceKey = `${device.id}|${snapshot.id}`;
    const sequences = run.sequences.get(sequenceKey) ?? new Set<number>();
    run.sequences.set(sequenceKey, sequences);
    let result: EventOutcome;
    if (sequences.has(event.deviceSequence)) result = outcome(event, "rejected");
    else if (inv.status !== "open") result = outcome(event, "quarantined", [], inv.status === "completed" ? "INVENTORY_COMPLETED" : "INVENTORY_CLOSED");
    else result = this.decide(inv, snapshot, device, event, revision, budget);
    sequences.add(event.deviceSequence);
    run.events.set(event.eventId, { deviceId: device.id, digest, outcome: result });
    run.received.push({ deviceId: device.id, batchId, snapshotId: snapshot.id, event, outcome: result });
    return result;
  }

  private decide(inv: Inventory, snapshot: InventorySnapshot, device: Device, event: InventoryEvent, revision: number, budget: { claims: number }): EventOutcome {
    switch (event.kind) {
      case "item": {
        const hash = event.codeHash;
        if (hash === null || event.normalizedIdentity !== `item:${hash}` || budget.claims + 1 > MAX_CLAIMS_PER_ANSWER) return outcome(event, "rejected");
        const repack = event.repack;
        if (repack?.action === "add-item" && !this.boxTakes(device.id, inv, repack.boxId)) return outcome(event, "rejected");
        budget.claims += 1;
        const claim = this.claim(inv, snapshot, device.id, event, hash, revision);
        if (repack?.action === "add-item" && claim.status === "claimed") this.addItem(inv, event, repack, hash);
        return claimOutcome(event, [claim]);
      }
      case "known_box": {
        const sscc = event.canonicalRaw;
        if (sscc === null || !/^\d{18}$/.test(sscc) || event.normalizedIdentity !== `known_box:${sscc}`) return outcome(event, "rejected");
        const children = snapshot.codes.filter((c) => c.parentSscc === sscc);
        if (children.length === 0 || budget.claims + children.length > MAX_CLAIMS_PER_ANSWER) return outcome(event, "rejected");
        budget.claims += children.length;
        return claimOutcome(event, children.map((c) => this.claim(inv, snapshot, device.id, event, c.codeHash, revision)));
      }
      case "old_box": {
        if (event.canonicalRaw === null || event.normalizedIdentity !== `old_box:${event.canonicalRaw}`) return outcome(event, "rejected");
        const repack = event.repack;
        if (repack?.action === "open-box") {
          const run = this.run(inv.id);
          const ssccTaken = [...run.boxes.values()].some((b) => b.newSscc === repack.newSscc);
          if (inv.mode !== "repack" || run.boxes.has(repack.boxId) || ssccTaken) return outcome(event, "rejected");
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
          this.consumeSerial(inv, device.id, repack.newSscc);
        }
        return outcome(event, "applied");
      }
      case "repack_action":
        return this.boxAction(inv, device.id, event) ? outcome(event, "applied") : outcome(event, "rejected");
    }
  }

  private boxTakes(deviceId: string, inv: Inventory, boxId: string): boolean {
    const box = this.run(inv.id).boxes.get(boxId);
    return box !== undefined && box.deviceId === deviceId;
  }

  private addItem(inv: Inventory, event: InventoryEvent, action: { boxId: string; itemId: string; position: number; closeBox: boolean }, codeHash: string): void {
    const box = this.run(inv.id).boxes.get(action.boxId)!;
    if (box.state !== "open") return;
    box.items.push({ itemId: action.itemId, codeHash, position: action.position, eventId: event.eventId, removed: false });
    if (action.closeBox) box.state = "closed";
  }

  // The other repack actions change the device's own box as the station
  // reports them.
  private boxAction(inv: Inventory, deviceId: string, event: InventoryEvent): boolean {
    const action = event.repack;
    if (!action) return false;
    const box = this.run(inv.id).boxes.get(action.boxId);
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

  // The first claim of a code wins, whichever device sent it; a later one
  // names that winner.
  private claim(inv: Inventory, snapshot: InventorySnapshot, deviceId: string, event: InventoryEvent, codeHash: string, revision: number): InventoryClaim {
    const run = this.run(inv.id);
    const first = run.results.get(codeHash);
    if (first) return { codeHash, status: "duplicate", winner: { ...first.winner } };
    const code = findCode(snapshot.codes, codeHash);
    const winner = { codeHash, eventId: event.eventId, deviceId, scannedAt: event.scannedAt };
    this.record(inv, { codeHash, resultId: randomUUID(), winner, snapshotId: snapshot.id, classification: code ? originClass(code) : "unknown", observedProductionDate: event.activeProductionDate }, revision);
    return { codeHash, status: "claimed", winner: { ...winner } };
  }

  private record(inv: Inventory, result: CodeResult, revision: number, kind: "claim" | "correction" = "claim"): void {
    const run = this.run(inv.id);
    run.results.set(result.codeHash, result);
    this.push(run, {
      id: randomUUID(),
      revision,
      correctedAt: this.iso(),
      kind,
      codeHash: result.codeHash,
      classification: result.classification,
      observedProductionDate: result.observedProductionDate,
      winner: { ...result.winner },
    });
  }

  private push(run: Run, item: ProgressItem): void {
    run.progress.push(item);
    run.progressSorted = false;
  }

  // ---- progress -----------------------------------------------------------------

  /** GET /station/inventories/{id}/progress?cursor=&limit=: claims and corrections after the cursor, by revision and id. */
  progress(device: Device, inventoryId: string, url: URL): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    const limit = pageLimit(url.searchParams.get("limit"), INVENTORY_LIMITS.progressPageSize);
    const cursor = url.searchParams.get("cursor");
    let after: { revision: number; id: string } | null = null;
    if (cursor !== null) {
      const m = PROGRESS_CURSOR.exec(cursor);
      if (!m || !Number.isSafeInteger(Number(m[1]))) throw bad("cursor must be a revision, a colon and an id");
      after = { revision: Number(m[1]), id: m[2]! };
    }
    const run = this.run(inv.id);
    if (!run.progressSorted) {
      run.progress.sort(byProgressOrder);
      run.progressSorted = true;
    }
    const start = after === null ? 0 : run.progress.findIndex((p) => p.revision > after.revision || (p.revision === after.revision && p.id > after.id));
    const items = start < 0 ? [] : run.progress.slice(start, start + limit);
    const last = items[items.length - 1];
    return {
      body: {
        inventoryId: inv.id.toLowerCase(),
        snapshotId: (run.deviceSnapshots.get(device.id) ?? this.current(inv).id).toLowerCase(),
        snapshotRevision: 1,
        cursor,
        resultRevision: run.revision,
        items: items.map(progressWire),
        nextCursor: last ? `${last.revision}:${last.id}` : null,
      },
    };
  }

  // ---- leave --------------------------------------------------------------------

  /** POST /station/inventories/{id}/leave: idempotent by `requestId`. */
  leave(device: Device, inventoryId: string, body: unknown): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    if (!isRecord(body)) throw bad("a leave is an object");
    onlyKeys(body, [...LEAVE_KEYS, "requestId"], []);
    const facts = leaveFacts(body);
    const requestId = body.requestId;
    if (typeof requestId !== "string" || requestId.length === 0 || requestId.length > 200) throw bad("requestId must be a text of 1 to 200 characters");
    return { body: this.recordLeave(inv, device, requestId, facts, "plain") };
  }

  private recordLeave(inv: Inventory, device: Device, requestId: string, facts: { pendingEventCount: number; openBoxCount: number }, route: LeaveRecord["route"]): Json {
    const leaves = this.run(inv.id).leaves;
    const known = leaves.get(requestId);
    if (known) {
      if (known.deviceId !== device.id || known.pendingEventCount !== facts.pendingEventCount || known.openBoxCount !== facts.openBoxCount) {
        throw new HttpError(409, "The leave request was already made with other facts", "INVENTORY_LEAVE_CONFLICT");
      }
      return { outcome: "left" };
    }
    leaves.set(requestId, { requestId, deviceId: device.id, route, ...facts, at: this.iso() });
    return { outcome: "left" };
  }

  // ---- offline evidence ---------------------------------------------------------

  /** POST /station/grants/v1/evidence/inventories/{id}/event-batches: a batch decided under offline grants. */
  deliverBatchEvidence(device: Device, inventoryId: string, body: unknown): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    return this.evidence(device, inv, "event-batches", body, (payload) => {
      if (payload.batchId !== (body as Json).batchId) throw bad("the payload's batchId differs from the envelope's", "EVIDENCE_INVALID");
      return (eventType, pointer) => EVENT_POINTER.test(pointer) && BATCH_EVENT_TYPES.includes(eventType);
    }, (payload) => this.deliverBatch(device, inv.id, payload));
  }

  /** POST /station/grants/v1/evidence/inventories/{id}/leave: the leave of an inventory worked under offline grants; its batch id is its request id. */
  leaveEvidence(device: Device, inventoryId: string, body: unknown): Reply {
    const inv = this.inventoryOf(device, inventoryId);
    return this.evidence(device, inv, "leave", body, (payload) => {
      onlyKeys(payload, LEAVE_KEYS, []);
      leaveFacts(payload);
      return (_eventType, pointer) => pointer === LEAVE_POINTER;
    }, (payload, batchId) => ({ body: this.recordLeave(inv, device, batchId, leaveFacts(payload), "evidence") }));
  }

  // The envelope is checked as the scans route checks it: form, digest, this
  // server's signatures, and every pointer naming a record of the payload
  // whose grant allows that event type for this inventory. A batch id is
  // answered once; a resend gets the stored reconciliation.
  private evidence(
    device: Device,
    inv: Inventory,
    route: "event-batches" | "leave",
    body: unknown,
    check: (payload: Json) => (eventType: string, pointer: string) => boolean,
    apply: (payload: Json, batchId: string) => Reply,
  ): Reply {
    const envelope = checkEnvelope(body);
    const run = this.run(inv.id);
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
    const grants = verifiedGrants(this.state, device, envelope.grants);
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

  // ---- control: what happens outside the stations ------------------------------

  /** A device of another station claims a code first (or takes it over): the progress stream names it as the winner. */
  claimElsewhere(inventoryId: string, claim: { codeHash: string; deviceId?: string; eventId?: string; scannedAt?: string; observedProductionDate?: string | null }): ClaimWinner {
    const inv = this.inventory(inventoryId);
    if (!HEX64.test(claim.codeHash)) throw new Error("a code hash is 64 lower-case hexadecimal characters");
    if (claim.deviceId !== undefined && !isLowerUuid(claim.deviceId)) throw new Error("a device id is a lower-case UUID");
    if (claim.eventId !== undefined && !isLowerUuid(claim.eventId)) throw new Error("an event id is a lower-case UUID");
    if (claim.scannedAt !== undefined && !isDateTime(claim.scannedAt)) throw new Error("scannedAt is a date-time");
    const date = claim.observedProductionDate ?? null;
    if (date !== null && !isCalendarDate(date)) throw new Error("observedProductionDate is a date");
    const snapshot = this.current(inv);
    const code = findCode(snapshot.codes, claim.codeHash);
    const winner = { codeHash: claim.codeHash, eventId: claim.eventId ?? randomUUID(), deviceId: claim.deviceId ?? randomUUID(), scannedAt: claim.scannedAt ?? this.iso() };
    const run = this.run(inv.id);
    run.revision += 1;
    this.record(inv, { codeHash: claim.codeHash, resultId: randomUUID(), winner, snapshotId: snapshot.id, classification: code ? originClass(code) : "unknown", observedProductionDate: date }, run.revision);
    return { ...winner };
  }

  /** Another device takes over an item of a station's box (its last one unless told): that box loses the claim. */
  claimBoxItem(inventoryId: string, boxId: string, position?: number): ClaimWinner {
    const box = this.box(inventoryId, boxId);
    const items = box.items.filter((i) => !i.removed);
    const item = position === undefined ? items[items.length - 1] : items.find((i) => i.position === position);
    if (!item) throw new Error(`box ${boxId} holds no such item`);
    return this.claimElsewhere(inventoryId, { codeHash: item.codeHash });
  }

  /** An administrator's correction of a code's result (a reclassification, "voided" included). */
  correct(inventoryId: string, codeHash: string, change: { classification: Classification; observedProductionDate?: string | null }): void {
    const inv = this.inventory(inventoryId);
    const run = this.run(inv.id);
    const result = run.results.get(codeHash);
    if (!result) throw new Error(`code ${codeHash} has no result yet`);
    if (!["expected", "protected", "ineligible", "unknown", "voided"].includes(change.classification)) throw new Error("not a classification");
    const date = change.observedProductionDate === undefined ? result.observedProductionDate : change.observedProductionDate;
    if (date !== null && !isCalendarDate(date)) throw new Error("observedProductionDate is a date");
    run.revision += 1;
    this.record(inv, { ...result, classification: change.classification, observedProductionDate: date }, run.revision, "correction");
  }

  private box(inventoryId: string, boxId: string): RepackBox {
    this.inventory(inventoryId);
    const box = this.run(inventoryId).boxes.get(boxId);
    if (!box) throw new Error(`no box ${boxId} in inventory ${inventoryId}`);
    return box;
  }

  /** An administrator invalidates a station's box. */
  invalidateBox(inventoryId: string, boxId: string): void {
    const box = this.box(inventoryId, boxId);
    box.state = "invalidated";
    this.correction(inventoryId, { kind: "invalidate_box", boxId, ownerDeviceId: box.deviceId });
  }

  /** An administrator takes an item out of a box (its last one unless the code is named). */
  removeItem(inventoryId: string, boxId: string, codeHash?: string): void {
    const box = this.box(inventoryId, boxId);
    const items = box.items.filter((i) => !i.removed);
    const item = codeHash === undefined ? items[items.length - 1] : items.find((i) => i.codeHash === codeHash);
    if (!item) throw new Error(`box ${boxId} holds no such item`);
    item.removed = true;
    const result = this.run(inventoryId).results.get(item.codeHash);
    this.correction(inventoryId, { kind: "remove_item", boxId, resultId: result?.resultId ?? randomUUID(), codeHash: item.codeHash, ownerDeviceId: box.deviceId, removedAt: this.iso() });
  }

  /** An administrator asks the owning station to print a box's label again. */
  reprint(inventoryId: string, boxId: string): void {
    const box = this.box(inventoryId, boxId);
    this.correction(inventoryId, { kind: "reprint", boxId, ownerDeviceId: box.deviceId });
  }

  private correction(inventoryId: string, item: BoxCorrection): void {
    const run = this.run(inventoryId);
    run.revision += 1;
    this.push(run, { ...item, id: randomUUID(), revision: run.revision, correctedAt: this.iso() } as ProgressItem);
  }

  /** Closes the inventory (or completes it): later events are quarantined and it leaves the task lists. */
  close(inventoryId: string, options: { completed?: boolean } = {}): void {
    this.inventory(inventoryId).status = options.completed ? "completed" : "closed";
  }

  /** Fixes a newer snapshot (later than the one in force unless `fixedAt` says otherwise), of the same codes unless given. */
  newSnapshot(inventoryId: string, options: { snapshotId?: string; fixedAt?: string; codes?: InventorySnapshotCode[] } = {}): InventorySnapshot {
    const inv = this.inventory(inventoryId);
    const current = this.current(inv);
    const fixedAt = options.fixedAt ?? new Date(Math.max(Date.parse(current.fixedAt) + 60_000, this.now())).toISOString();
    if (!/Z$/.test(fixedAt) || !isDateTime(fixedAt)) throw new Error("fixedAt is a date-time ending in Z");
    const id = options.snapshotId ?? randomUUID();
    if (!isLowerUuid(id) || inv.snapshots.some((s) => s.id === id)) throw new Error("a new snapshot has a new lower-case UUID");
    const snapshot = sortedSnapshot({ id, fixedAt, codes: options.codes ?? current.codes });
    inv.snapshots.push(snapshot);
    return snapshot;
  }

  /** The code pages answer with a fault until cleared (null). */
  spoilCodePages(inventoryId: string, fault: CodePageFault | null): void {
    this.inventory(inventoryId);
    if (fault !== null && fault !== "short-last-page" && fault !== "wrong-expected") throw new Error("a code page fault is short-last-page or wrong-expected");
    this.run(inventoryId).pageFault = fault;
  }

  /** What the server holds of an inventory, for assertions. */
  view(inventoryId: string) {
    const inv = this.inventory(inventoryId);
    const run = this.run(inv.id);
    return {
      status: inv.status,
      snapshots: inv.snapshots.map((s) => ({ id: s.id, fixedAt: s.fixedAt, codeCount: s.codes.length })),
      resultRevision: run.revision,
      results: [...run.results.values()].map((r) => ({ ...r, winner: { ...r.winner } })),
      events: run.received.map((r) => ({ ...r })),
      batches: [...run.batches.entries()].map(([batchId, b]) => ({ batchId, deviceId: b.deviceId, payloadDigest: b.digest, events: b.outcomes.length })),
      progress: [...run.progress].sort(byProgressOrder).map(progressWire),
      joins: run.joins.map((j) => ({ ...j })),
      leaves: [...run.leaves.values()].map((l) => ({ ...l })),
      boxes: [...run.boxes.values()].map((b) => ({ ...b, items: b.items.map((i) => ({ ...i })) })),
      evidence: [...run.evidence.entries()].map(([key, e]) => ({
        route: key.slice(0, key.indexOf("|")),
        batchId: key.slice(key.indexOf("|") + 1),
        deviceId: e.deviceId,
        eventGrants: { ...e.eventGrants },
        receipt: e.receipt,
      })),
      ssccBlocks: Object.fromEntries([...run.blocks.entries()].map(([d, bs]) => [d, bs.map((b) => ({ ...b }))])),
    };
  }

  /**
   * What a person at the demo can scan for an inventory found by its number,
   * from its snapshot in force: the expected, unprotected codes outside old
   * boxes and the old boxes with such codes, both of one
   * production date the station can count them on. A check counts on the
   * station's active date, which starts as the task's first date: its codes
   * and boxes are of that date. A repack box takes its old box's date: every
   * old box whose codes share one date is listed, with those codes.
   */
  scanList(number: string) {
    const inv = [...this.state.inventories.values()].find((i) => i.number === number);
    if (!inv) throw new Error(`no inventory numbered ${number.slice(0, 64)}`);
    const snapshot = inv.snapshots.at(-1);
    const countable = (snapshot?.codes ?? []).filter((c) => c.expected && !c.protected && c.sourceProductionDate !== null);
    const firstDate = inv.productionDateFrom;
    const byBox = new Map<string, typeof countable>();
    const loose: string[] = [];
    for (const c of countable) {
      if (c.parentSscc === null) {
        if (c.sourceProductionDate === firstDate) loose.push(c.canonicalRaw);
      } else byBox.set(c.parentSscc, [...(byBox.get(c.parentSscc) ?? []), c]);
    }
    const boxes = [...byBox.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([sscc, codes]) => ({ sscc, dates: new Set(codes.map((c) => c.sourceProductionDate)), codes: codes.map((c) => c.canonicalRaw) }))
      .filter((b) => b.dates.size === 1 && (inv.mode === "repack" || b.dates.has(firstDate)))
      .map((b) => ({ sscc: b.sscc, productionDate: [...b.dates][0]!, codes: b.codes }));
    return {
      inventoryId: inv.id,
      number: inv.number,
      mode: inv.mode,
      barcode: inv.barcode,
      snapshotId: snapshot?.id ?? null,
      productionDate: firstDate,
      codes: inv.mode === "check" ? loose : [],
      boxes,
    };
  }

  /** Adds an inventory to the world (its codes in any order). */
  add(seed: InventorySeed): Inventory {
    if (this.state.inventories.has(seed.id)) throw new Error(`inventory ${seed.id} exists`);
    this.state.inventories.set(seed.id, seededInventory(seed));
    return this.inventory(seed.id);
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

// ---- helpers ----------------------------------------------------------------------

function nonEmpty(v: string | null | undefined): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

function onlyKeys(record: Json, required: readonly string[], optional: readonly string[]): void {
  for (const k of Object.keys(record)) if (!required.includes(k) && !optional.includes(k)) throw bad(`unknown member ${k.slice(0, 64)}`);
  for (const k of required) if (!(k in record)) throw bad(`${k} is missing`);
}

function leaveFacts(body: Json): { pendingEventCount: number; openBoxCount: number } {
  const { pendingEventCount, openBoxCount } = body;
  for (const [name, v] of [["pendingEventCount", pendingEventCount], ["openBoxCount", openBoxCount]] as const) {
    if (typeof v !== "number" || !Number.isSafeInteger(v) || v < 0) throw bad(`${name} must be an integer from 0`);
  }
  return { pendingEventCount: pendingEventCount as number, openBoxCount: openBoxCount as number };
}

function pageLimit(text: string | null, max: number): number {
  if (text === null) return max;
  if (!/^[1-9][0-9]{0,3}$/.test(text) || Number(text) > max) throw bad(`limit must be a whole number from 1 to ${max}`);
  return Number(text);
}

/** Index of the first code whose hash sorts after the cursor. */
function firstAfter(codes: readonly InventorySnapshotCode[], cursor: string): number {
  let lo = 0;
  let hi = codes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (codes[mid]!.codeHash <= cursor) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function findCode(codes: readonly InventorySnapshotCode[], codeHash: string): InventorySnapshotCode | undefined {
  const i = firstAfter(codes, codeHash) - 1;
  return i >= 0 && codes[i]!.codeHash === codeHash ? codes[i] : undefined;
}

// The first code the page says is expected is sent as not expected: its
// flag then contradicts its own source facts.
function withWrongExpected(items: InventorySnapshotCode[]): InventorySnapshotCode[] {
  const i = items.findIndex((c) => c.expected);
  if (i < 0) return items;
  const copy = [...items];
  copy[i] = { ...items[i]!, expected: false };
  return copy;
}

function checkRange(from: number, to: number, consumed: number | null): void {
  if (!Number.isSafeInteger(from) || !Number.isSafeInteger(to) || from < 0 || to < from || to >= 10_000_000) throw new Error("an SSCC block is an ascending range of seven-digit serials");
  if (consumed !== null && (!Number.isSafeInteger(consumed) || consumed < from || consumed > to)) throw new Error("consumedThroughSerial lies within the block");
}

function blockWire(b: InventorySsccBlock): Json {
  return {
    allocationOrder: b.allocationOrder,
    issuerPrefix: b.issuerPrefix,
    extensionDigit: b.extensionDigit,
    fromSerial: b.fromSerial,
    toSerial: b.toSerial,
    consumedThroughSerial: b.consumedThroughSerial,
  };
}

function progressWire(p: ProgressItem): Json {
  return { ...p, ...("winner" in p && p.winner ? { winner: { ...p.winner } } : {}) };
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

const books = new WeakMap<BackofficeState, InventoryBook>();

export function attachInventoryBook(state: BackofficeState, book: InventoryBook): void {
  books.set(state, book);
}

export function inventoryBookOf(state: BackofficeState): InventoryBook {
  const book = books.get(state);
  if (!book) throw new Error("no inventory book for this server");
  return book;
}
