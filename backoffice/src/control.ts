import type { BackofficeState, PairingCode, SeedData } from "./state.js";
import { newPairingCode } from "./state.js";
import type { FaultBook, FaultRule, ActiveFault } from "./faults.js";
import type { RequestLogEntry } from "./requestLog.js";
import type { Reply } from "./http.js";
import type { Socket } from "node:net";
import { ssccBookOf, type SsccBook } from "./sscc.js";
import { ShiftControl } from "./routes/shifts.js";
import { GrantBook, attachGrantBook, type GrantSigningKey } from "./grants.js";
import { GrantIssuer, attachGrantIssuer } from "./grantIssue.js";
import { ShiftEntryControl } from "./routes/shiftEntry.js";
import { syncBookOf, type SyncBook } from "./sync.js";
import { evidenceBookOf, type EvidenceBook } from "./evidence.js";
import { reconciliationBookOf, type ReconciliationBook } from "./reconciliation.js";
import { closureEvidenceBookOf } from "./closureEvidence.js";
import { imageControlOf, type ImageControl } from "./images.js";
import { codeBookOf, type CodeBook } from "./codes.js";
import { newShiftBookOf, type NewShiftBook } from "./routes/newShift.js";
import { InventoryBook, attachInventoryBook } from "./inventories.js";
import { validationBookOf, type ValidationBook } from "./validation.js";
import { replacementBookOf, type ReplacementBook } from "./replacement.js";

// How long `waitForRequest` waits unless told: long enough for a loaded
// two-core machine. Taken from the real timers when the module loads, so a
// test that fakes the timers of its own process does not stop the bound.
export const REQUEST_PATIENCE_MS = 30_000;
const setRealTimeout = globalThis.setTimeout.bind(globalThis);
const clearRealTimeout = globalThis.clearTimeout.bind(globalThis);

export interface RequestFilter {
  method?: string;
  path?: string;
  outcome?: RequestLogEntry["outcome"];
}

// What a test (or a person at the demo) does to the server from outside the
// station's protocol: seed and reset the world, script faults, move the
// clock, revoke a key, read what the station sent.
export class Control {
  private offset = 0;
  private frozenAt: number | null = null;
  private readonly hung = new Set<Socket>();
  private waiters: Array<{ filter: RequestFilter; resolve: (e: RequestLogEntry) => void }> = [];
  /** Box serial blocks per shift: offers, blocks handed out, revocations, scripted answers. */
  readonly sscc: SsccBook;
  /** Shift, product image and SSCC block changes. */
  readonly shifts: ShiftControl;
  /** Offline grant keys, keyset and token forger. */
  readonly grants: GrantBook;
  /** Grant policies, epochs, windows, budgets, spoilt answers and readiness reports. */
  readonly grantIssuer: GrantIssuer;
  /** Entry leases and closes of shifts. */
  readonly shiftEntry: ShiftEntryControl;
  /** What stations delivered: sync batches and shift closures, and answers scripted for them. */
  readonly sync: SyncBook;
  /** Box reconciliation: boxes, codes, closes and pallet links the server lost, SSCCs held by other boxes. */
  readonly reconciliation: ReconciliationBook;
  /** Product photos: set, remove, damage in transit, hold downloads. */
  readonly images: ImageControl;
  /** Codes accepted elsewhere, reported conflicts and their review, released codes, other stations' units. */
  readonly codes: CodeBook;
  /** The planning configuration that shifts made at a station follow. */
  readonly newShifts: NewShiftBook;
  /** Offline evidence delivered: receipts, the events and their grants, receipts scripted. */
  readonly evidence: EvidenceBook;
  /** Inventories: what stations claimed, corrections, other stations' claims, closes, snapshots, SSCC blocks. */
  readonly inventories: InventoryBook;
  /** Codes processed in printing shifts: history pages and their faults, occurrence outcomes held or released. */
  readonly validation: ValidationBook;
  /** Device replacement plans per source device, the readiness reports judged and the closures acknowledged. */
  readonly replacement: ReplacementBook;

  constructor(
    readonly state: BackofficeState,
    private readonly faults: FaultBook,
    private readonly log: RequestLogEntry[],
    initialTime?: number | string | Date,
    grantKey?: GrantSigningKey,
  ) {
    if (initialTime !== undefined) this.setTime(initialTime);
    this.sscc = ssccBookOf(state);
    this.shifts = new ShiftControl(state);
    this.grants = new GrantBook(() => this.now(), grantKey);
    attachGrantBook(state, this.grants);
    this.grantIssuer = new GrantIssuer(state, this.grants, () => this.now());
    attachGrantIssuer(state, this.grantIssuer);
    this.shiftEntry = new ShiftEntryControl(state, () => this.now());
    this.sync = syncBookOf(state);
    this.reconciliation = reconciliationBookOf(state);
    this.images = imageControlOf(state);
    this.codes = codeBookOf(state);
    this.newShifts = newShiftBookOf(state);
    this.evidence = evidenceBookOf(state);
    this.inventories = new InventoryBook(state, () => this.now());
    attachInventoryBook(state, this.inventories);
    this.validation = validationBookOf(state);
    this.replacement = replacementBookOf(state, () => this.now(), (deviceId) => this.grantIssuer.epochOf(deviceId));
  }

  /** The server's clock in ms. */
  now(): number {
    return this.frozenAt ?? Date.now() + this.offset;
  }

  /** Sets the server clock; it runs on from there unless `frozen`. */
  setTime(time: number | string | Date, options: { frozen?: boolean } = {}): void {
    const ms = typeof time === "number" ? time : new Date(time).getTime();
    if (!Number.isFinite(ms)) throw new Error(`not a time: ${String(time)}`);
    if (options.frozen) {
      this.frozenAt = ms;
    } else {
      this.frozenAt = null;
      this.offset = ms - Date.now();
    }
  }

  advanceTime(ms: number): void {
    if (this.frozenAt !== null) this.frozenAt += ms;
    else this.offset += ms;
  }

  async seed(data: SeedData): Promise<void> {
    await this.state.seed(data);
  }

  /** Forgets the whole world, the faults and the log; seeds again when given data. */
  async reset(data?: SeedData): Promise<void> {
    this.state.clear();
    this.sscc.clear();
    this.grants.reset();
    this.grantIssuer.reset();
    this.sync.clear();
    this.evidence.clear();
    this.reconciliation.clear();
    closureEvidenceBookOf(this.state).clear();
    this.images.clear();
    this.codes.clear();
    this.newShifts.clear();
    this.inventories.clear();
    this.validation.clear();
    this.replacement.clear();
    this.faults.clear();
    this.log.length = 0;
    if (data) await this.state.seed(data);
  }

  fault(rule: FaultRule): number {
    return this.faults.add(rule);
  }

  removeFault(id: number): void {
    this.faults.remove(id);
  }

  clearFaults(): void {
    this.faults.clear();
  }

  listFaults(): ActiveFault[] {
    return this.faults.list();
  }

  /** The requests received so far (preflights included), oldest first. */
  requests(filter: RequestFilter = {}): RequestLogEntry[] {
    return this.log.filter((e) => matches(e, filter));
  }

  clearRequests(): void {
    this.log.length = 0;
  }

  /**
   * Resolves with the first request matching the filter, already received
   * or still to come; fails after `patienceMs` naming the filter and the
   * last requests the server did receive, so a test that waits for a
   * request that never comes says so instead of running into its limit.
   */
  waitForRequest(filter: RequestFilter = {}, patienceMs = REQUEST_PATIENCE_MS): Promise<RequestLogEntry> {
    const seen = this.requests(filter)[0];
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = {
        filter,
        resolve: (entry: RequestLogEntry) => {
          clearRealTimeout(timer);
          resolve(entry);
        },
      };
      const timer = setRealTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`waited ${patienceMs} ms for a request ${JSON.stringify(filter)}; ${this.lastRequests()}`));
      }, patienceMs);
      timer.unref?.();
      this.waiters.push(waiter);
    });
  }

  private lastRequests(): string {
    if (this.log.length === 0) return "the server received none";
    const last = this.log.slice(-5).map((e) => `${e.method} ${e.path} ${e.outcome}${e.status === undefined ? "" : ` ${e.status}`}`);
    return `the server received ${this.log.length}, the last: ${last.join(", ")}`;
  }

  /** Ends every connection held by a `hang` fault without an answer, as a lost network would. */
  dropHung(): number {
    const count = this.hung.size;
    for (const socket of this.hung) socket.destroy();
    this.hung.clear();
    return count;
  }

  /** Called by the server for a request it keeps unanswered. */
  holdHung(entry: RequestLogEntry, socket: Socket): void {
    this.hung.add(socket);
    socket.once("close", () => this.hung.delete(socket));
    this.notify(entry);
  }

  /** Called by the server for every request it receives. */
  record(entry: RequestLogEntry): void {
    this.log.push(entry);
    this.notify(entry);
  }

  private notify(entry: RequestLogEntry): void {
    const ready = this.waiters.filter((w) => matches(entry, w.filter));
    this.waiters = this.waiters.filter((w) => !ready.includes(w));
    for (const w of ready) w.resolve(entry);
  }

  /** Revokes the device's current key: every later call with it answers 401 "STATION_CREDENTIAL_REVOKED". */
  revokeDevice(deviceId: string): void {
    const device = this.state.devices.get(deviceId);
    if (!device) throw new Error(`unknown device ${deviceId}`);
    device.revoked = true;
  }

  /** Creates a pairing code as the cabinet would; a random one unless given. */
  issuePairingCode(p: Partial<PairingCode> & Pick<PairingCode, "tenantId">): PairingCode {
    return this.state.addPairingCode({ ...p, code: p.code ?? newPairingCode() });
  }

  /** The same operations over HTTP, for a standalone server. */
  async http(method: string, url: URL, raw: Buffer): Promise<Reply> {
    let body: any = {};
    if (raw.length > 0) {
      try {
        body = JSON.parse(raw.toString("utf8"));
      } catch {
        return { status: 400, body: { message: "control body is not JSON" } };
      }
    }
    const op = `${method} ${url.pathname.replace(/^\/__control/, "")}`;
    try {
      switch (op) {
        case "GET /requests":
          return { body: { items: this.requests({ method: url.searchParams.get("method") ?? undefined, path: url.searchParams.get("path") ?? undefined }) } };
        case "DELETE /requests":
          this.clearRequests();
          return { body: { ok: true } };
        case "GET /faults":
          return { body: { items: this.listFaults() } };
        case "POST /faults":
          return { body: { id: this.fault(body as FaultRule) } };
        case "DELETE /faults":
          this.clearFaults();
          return { body: { ok: true } };
        case "POST /time":
          if (body.advanceMs !== undefined) this.advanceTime(Number(body.advanceMs));
          else this.setTime(body.now, { frozen: body.frozen === true });
          return { body: { now: new Date(this.now()).toISOString() } };
        case "GET /time":
          return { body: { now: new Date(this.now()).toISOString() } };
        case "POST /seed":
          await this.seed(body as SeedData);
          return { body: { ok: true } };
        case "POST /reset":
          await this.reset(raw.length > 0 ? (body as SeedData) : undefined);
          return { body: { ok: true } };
        case "POST /drop-hung":
          return { body: { dropped: this.dropHung() } };
        case "POST /revoke":
          this.revokeDevice(String(body.deviceId));
          return { body: { ok: true } };
        case "POST /pairing-codes":
          return { body: this.issuePairingCode(body) };
        default:
          if (op.split(" ")[1]?.startsWith("/sscc-top-up")) return this.sscc.http(op, url, body);
          if (op.split(" ")[1]?.startsWith("/grants/")) return this.grants.http(op, body) ?? this.grantIssuer.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/sync")) return this.sync.http(op, body);
          if (op.split(" ")[1]?.startsWith("/codes/")) return this.codes.http(op, body);
          if (op.split(" ")[1]?.startsWith("/new-shift")) return this.newShifts.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/evidence")) return this.evidence.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/reconciliation/")) return this.reconciliation.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/inventories")) return this.inventories.http(op, url, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/validation/")) return this.validation.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/replacement/")) return this.replacement.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          if (op.split(" ")[1]?.startsWith("/images")) return this.images.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
          return this.shifts.http(op, body) ?? this.shiftEntry.http(op, body) ?? { status: 404, body: { message: `no control operation ${op}` } };
      }
    } catch (err) {
      return { status: 400, body: { message: err instanceof Error ? err.message : String(err) } };
    }
  }
}

function matches(e: RequestLogEntry, filter: RequestFilter): boolean {
  return (
    (filter.method === undefined || e.method === filter.method.toUpperCase()) && (filter.path === undefined || e.path === filter.path) &&
    (filter.outcome === undefined || e.outcome === filter.outcome)
  );
}
