import { createHash, randomBytes } from "node:crypto";
import { HttpError, type Reply } from "./http.js";
import type { BackofficeState, Shift } from "./state.js";

// What the back office knows of codes processed in printing shifts: the
// published history a shift downloads before it accepts codes (a snapshot
// answered in pages, valid for a while), and the outcome of every code a
// station accepted with a product label — the first acceptance of the code,
// a reprocessing of a code from a closed earlier shift when the shift's
// policy allows it, or a conflict with a shift that still holds the code.

type Json = Record<string, unknown>;

export const VALIDATION_PROTOCOL = "validation-reprocessing-v1";
export const HISTORY_PAGE_LIMIT = 1000;
export const OCCURRENCE_STATUS_LIMIT = 500;
/** How long a published snapshot may be paged through. */
export const HISTORY_LIFETIME_MS = 10 * 60_000;

const HASH = /^[0-9a-f]{64}$/;
const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "BAD_REQUEST");
const expired = () => new HttpError(409, "Validation history snapshot expired", "VALIDATION_HISTORY_EXPIRED");

export type HistoryKind = "original" | "reprocessing";
export type HistoryShiftStatus = "planned" | "active" | "closed";
export type OccurrenceOutcome = "first_accepted" | "reprocessed" | "conflict" | "pending";

/** A code processed in a shift, as the history lists it. */
export interface ProcessedEntry {
  codeHash: string;
  shiftId: string;
  kind: HistoryKind;
  scannedAt: string;
  /** For a shift this server does not hold: its product, number and status. */
  productId?: string;
  shiftNumber?: string | null;
  shiftStatus?: HistoryShiftStatus;
}

/** Faults of the later history pages: the snapshot expires, another snapshot is answered, the cursor sent comes back. */
export type HistoryFault = "expire" | "snapshot-changes" | "stuck-cursor";

interface Snapshot {
  id: string;
  shiftId: string;
  productId: string;
  fetchedAt: string;
  expiresAtMs: number;
  items: Json[];
  expired: boolean;
}

interface Decision {
  deviceId: string;
  scannedAtMs: number;
  outcome: Exclude<OccurrenceOutcome, "pending">;
  released: boolean;
}

const key = (shiftId: string, codeHash: string) => `${shiftId}\n${codeHash}`;

// The server's own way of writing a time: whole seconds without a fraction,
// so that a station has to compare times as instants.
const serverTime = (ms: number) => new Date(ms).toISOString().replace(/\.000Z$/, "Z");

function historyStatus(shift: Shift): HistoryShiftStatus {
  return shift.status === "closing" ? "active" : shift.status;
}

export class ValidationBook {
  private processed: ProcessedEntry[] = [];
  private readonly decisions = new Map<string, Decision>();
  private readonly held = new Set<string>();
  private readonly snapshots = new Map<string, Snapshot>();
  private pageSize = HISTORY_PAGE_LIMIT;
  private faults: HistoryFault[] = [];

  constructor(private readonly state: BackofficeState) {}

  clear(): void {
    this.processed = [];
    this.decisions.clear();
    this.held.clear();
    this.snapshots.clear();
    this.pageSize = HISTORY_PAGE_LIMIT;
    this.faults = [];
  }

  /** A code processed in a shift, as if a station had delivered it. */
  addProcessed(entry: ProcessedEntry): void {
    if (!HASH.test(entry.codeHash)) throw new Error("a code hash is 64 lower-case hexadecimal characters");
    if (!Number.isFinite(Date.parse(entry.scannedAt))) throw new Error("scannedAt is a time");
    if (entry.kind !== "original" && entry.kind !== "reprocessing") throw new Error("kind is original or reprocessing");
    if (!this.state.shifts.has(entry.shiftId) && (entry.productId === undefined || entry.shiftStatus === undefined)) {
      throw new Error("a shift this server does not hold needs its productId and shiftStatus");
    }
    this.processed.push({ ...entry });
  }

  /** How many items one history page holds at most (the request's limit may make it fewer). */
  setHistoryPageSize(size: number): void {
    if (!Number.isSafeInteger(size) || size < 1 || size > HISTORY_PAGE_LIMIT) throw new Error(`a page holds 1 to ${HISTORY_PAGE_LIMIT} items`);
    this.pageSize = size;
  }

  /** The next later history page answers with the fault. */
  historyFault(fault: HistoryFault): void {
    if (fault !== "expire" && fault !== "snapshot-changes" && fault !== "stuck-cursor") {
      throw new Error("a history fault is expire, snapshot-changes or stuck-cursor");
    }
    this.faults.push(fault);
  }

  /** Every snapshot handed out so far expires now. */
  expireHistorySnapshots(): void {
    for (const s of this.snapshots.values()) s.expired = true;
  }

  /** The occurrence is answered `pending` until `hold` is lifted (the server has not seen its label yet). */
  holdOccurrence(shiftId: string, codeHash: string, hold = true): void {
    if (hold) this.held.add(key(shiftId, codeHash));
    else this.held.delete(key(shiftId, codeHash));
  }

  /** A manager released the station's ownership of a first acceptance. */
  releaseOwnership(shiftId: string, codeHash: string): void {
    const decision = this.decisions.get(key(shiftId, codeHash));
    if (!decision || decision.outcome !== "first_accepted") throw new Error("Released ownership requires an ordinary historical acceptance");
    decision.released = true;
  }

  /** The outcome decided for an occurrence, if any. */
  decisionOf(shiftId: string, codeHash: string): Readonly<Decision> | undefined {
    const d = this.decisions.get(key(shiftId, codeHash));
    return d ? { ...d } : undefined;
  }

  private productOf(entry: ProcessedEntry): string | undefined {
    return this.state.shifts.get(entry.shiftId)?.productId ?? entry.productId;
  }

  private statusOf(entry: ProcessedEntry): HistoryShiftStatus {
    const shift = this.state.shifts.get(entry.shiftId);
    return shift ? historyStatus(shift) : (entry.shiftStatus ?? "active");
  }

  /** Every processed code: the seeded ones of each shift, then those added or decided here. */
  private allProcessed(): ProcessedEntry[] {
    const seeded: ProcessedEntry[] = [];
    for (const shift of this.state.shifts.values()) {
      for (const code of shift.processedCodes ?? []) {
        seeded.push({ codeHash: code.codeHash, shiftId: shift.id, kind: "original", scannedAt: code.scannedAt });
      }
    }
    return [...seeded, ...this.processed];
  }

  private historyItems(shift: Shift): Json[] {
    return this.allProcessed()
      .filter((e) => this.productOf(e) === shift.productId)
      .map((e) => {
        const source = this.state.shifts.get(e.shiftId);
        return {
          codeHash: e.codeHash,
          kind: e.kind,
          shiftId: e.shiftId,
          shiftNumber: source ? (source.number ?? null) : (e.shiftNumber ?? null),
          shiftStatus: this.statusOf(e),
          scannedAt: e.scannedAt,
        };
      });
  }

  /** GET /shifts/{id}/code-history of a shift the device may see, at server time `now`. */
  history(shift: Shift, query: URLSearchParams, now: number): Reply {
    const limitText = query.get("limit");
    const limit = limitText === null ? HISTORY_PAGE_LIMIT : Number(limitText);
    if (limitText !== null && (!/^[1-9][0-9]{0,3}$/.test(limitText) || limit > HISTORY_PAGE_LIMIT)) {
      throw bad(`limit is 1 to ${HISTORY_PAGE_LIMIT}`);
    }
    const snapshotId = query.get("snapshot");
    const cursor = query.get("cursor");
    let snapshot: Snapshot;
    let offset = 0;
    const later = snapshotId !== null || cursor !== null;
    if (later) {
      if (snapshotId === null || cursor === null) throw bad("a later page names both snapshot and cursor");
      if (!/^(0|[1-9][0-9]{0,8})$/.test(cursor)) throw bad("cursor is not one this server handed out");
      const found = this.snapshots.get(snapshotId);
      if (!found || found.expired || now > found.expiresAtMs) throw expired();
      if (found.shiftId !== shift.id) throw bad("snapshot is of another shift");
      snapshot = found;
      offset = Number(cursor);
    } else {
      const fetchedAt = new Date(now).toISOString();
      const id = createHash("sha256").update(`${shift.id}\n${fetchedAt}\n`).update(randomBytes(16)).digest("hex");
      snapshot = { id, shiftId: shift.id, productId: shift.productId, fetchedAt, expiresAtMs: now + HISTORY_LIFETIME_MS, items: this.historyItems(shift), expired: false };
      this.snapshots.set(id, snapshot);
    }
    const page = snapshot.items.slice(offset, offset + Math.min(limit, this.pageSize));
    const end = offset + page.length;
    const more = end < snapshot.items.length;
    const answer: Json = {
      protocol: VALIDATION_PROTOCOL,
      shiftId: shift.id,
      productId: snapshot.productId,
      snapshot: snapshot.id,
      fetchedAt: snapshot.fetchedAt,
      expiresAt: new Date(snapshot.expiresAtMs).toISOString(),
      nextCursor: more ? String(end) : null,
      complete: !more,
      items: page,
    };
    if (later && this.faults.length > 0) {
      const fault = this.faults.shift()!;
      if (fault === "expire") {
        snapshot.expired = true;
        throw expired();
      }
      if (fault === "snapshot-changes") answer.snapshot = createHash("sha256").update(snapshot.id).digest("hex");
      else {
        answer.nextCursor = cursor;
        answer.complete = false;
      }
    }
    return { body: answer };
  }

  /**
   * The outcome of one occurrence: decided once per shift and code (the same
   * code at another time in the same shift is a conflict); a code processed
   * in a shift that is not closed is a conflict; one processed only in closed
   * shifts is reprocessed where the shift's policy allows it.
   */
  decide(deviceId: string, occurrence: { shiftId: string; codeHash: string; scannedAt: string }): Json {
    const { shiftId, codeHash } = occurrence;
    const scannedAtMs = Date.parse(occurrence.scannedAt);
    const answer = (outcome: OccurrenceOutcome, released = false): Json => ({
      shiftId,
      codeHash,
      scannedAt: serverTime(scannedAtMs),
      outcome,
      ...(released ? { ownership: "released" } : {}),
    });
    const shift = this.state.shifts.get(shiftId);
    if (!shift || this.held.has(key(shiftId, codeHash))) return answer("pending");
    const known = this.decisions.get(key(shiftId, codeHash));
    if (known) {
      if (known.scannedAtMs !== scannedAtMs) return answer("conflict");
      return answer(known.outcome, known.released);
    }
    const elsewhere = this.allProcessed().filter((e) => e.codeHash === codeHash && e.shiftId !== shiftId);
    let outcome: Decision["outcome"];
    if (elsewhere.length === 0) outcome = "first_accepted";
    else if (elsewhere.some((e) => this.statusOf(e) !== "closed")) outcome = "conflict";
    else outcome = shift.validationPrint?.allowPreviouslyAcceptedCodes === true ? "reprocessed" : "conflict";
    this.decisions.set(key(shiftId, codeHash), { deviceId, scannedAtMs, outcome, released: false });
    if (outcome !== "conflict") {
      this.processed.push({ codeHash, shiftId, kind: outcome === "reprocessed" ? "reprocessing" : "original", scannedAt: occurrence.scannedAt });
    }
    return answer(outcome);
  }

  /** POST /station/validation-occurrences/status. */
  occurrenceStatus(deviceId: string, tenantId: string, body: unknown): Reply {
    if (!isRecord(body) || !Array.isArray(body.occurrences)) throw bad("occurrences must be a list");
    const list = body.occurrences;
    if (list.length > OCCURRENCE_STATUS_LIMIT) throw bad(`occurrences holds more than ${OCCURRENCE_STATUS_LIMIT} entries`);
    for (const o of list) {
      if (!isRecord(o) || typeof o.shiftId !== "string" || o.shiftId === "" || typeof o.codeHash !== "string" || !HASH.test(o.codeHash)) {
        throw bad("an occurrence names its shiftId and codeHash");
      }
      if (typeof o.scannedAt !== "string" || !Number.isFinite(Date.parse(o.scannedAt))) throw bad("an occurrence's scannedAt is a time");
    }
    const occurrences = (list as Array<{ shiftId: string; codeHash: string; scannedAt: string }>).map((o) => {
      const shift = this.state.shifts.get(o.shiftId);
      // A shift of another tenant is one this server does not know for the device.
      if (shift && shift.tenantId !== tenantId) return { shiftId: o.shiftId, codeHash: o.codeHash, scannedAt: o.scannedAt, outcome: "pending" };
      return this.decide(deviceId, o);
    });
    return { body: { protocol: VALIDATION_PROTOCOL, occurrences } };
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, body: any): Reply | null {
    switch (op) {
      case "POST /validation/processed":
        this.addProcessed(body);
        return { body: { ok: true } };
      case "POST /validation/history-page-size":
        this.setHistoryPageSize(body.size);
        return { body: { ok: true } };
      case "POST /validation/history-fault":
        this.historyFault(body.fault);
        return { body: { ok: true } };
      case "POST /validation/expire-history":
        this.expireHistorySnapshots();
        return { body: { ok: true } };
      case "POST /validation/hold":
        this.holdOccurrence(body.shiftId, body.codeHash, body.hold !== false);
        return { body: { ok: true } };
      case "POST /validation/release":
        this.releaseOwnership(body.shiftId, body.codeHash);
        return { body: { ok: true } };
      default:
        return null;
    }
  }
}

// One book per server world; the state object is the world's identity.
const books = new WeakMap<BackofficeState, ValidationBook>();

export function validationBookOf(state: BackofficeState): ValidationBook {
  let book = books.get(state);
  if (!book) {
    book = new ValidationBook(state);
    books.set(state, book);
  }
  return book;
}
