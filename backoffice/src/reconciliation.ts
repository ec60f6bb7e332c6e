import { createHash } from "node:crypto";
import { HttpError, type Reply } from "./http.js";
import type { BackofficeState } from "./state.js";
import { syncBookOf, type AppliedRecord } from "./sync.js";

// Box reconciliation: the station names each delivered box with its SSCC,
// close time, pallet, code count and the digest of its members, and the
// server answers what it holds of that box, computed from the scans and
// boxes stations delivered. Tests make the server lose a box, a code, a
// close or a pallet link, or give an SSCC to another box, to see how the
// station repairs or reports each.

export const RECONCILIATION_LIMIT = 200;
const MEMBERS_PREFIX = "dorvane:box-members:v1";
const HASH = /^[0-9a-f]{64}$/;

type Json = Record<string, unknown>;
const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "BAD_REQUEST");

export interface ReconciliationBox {
  shiftId: string;
  boxId: string;
  sscc: string;
  closedAt: string;
  devicePalletId: string | null;
  itemCount: number;
  membershipDigest: string;
  digestVersion: 1;
}

export type ReconciliationStatus = "confirmed" | "replay_required" | "content_mismatch" | "identity_conflict";

export interface ReconciliationResult {
  boxId: string;
  status: ReconciliationStatus;
  reasonCode: string;
  serverItemCount: number | null;
}

/** The server's own digest of a box's members: order does not matter. */
export function membersDigest(hashes: readonly string[]): string {
  const sorted = [...new Set(hashes)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return createHash("sha256").update(MEMBERS_PREFIX + "\n" + sorted.join("\n"), "utf8").digest("hex");
}

function text(v: unknown, name: string, max = 512): string {
  if (typeof v !== "string" || v.length === 0 || v.length > max) throw bad(`${name} must be a text of 1 to ${max} characters`);
  return v;
}

/** Checks a reconciliation request's form; answers its boxes. */
export function checkReconciliationRequest(body: unknown): ReconciliationBox[] {
  if (!isRecord(body) || !Array.isArray(body.boxes)) throw bad("a reconciliation request is an object with a list of boxes");
  if (body.boxes.length > RECONCILIATION_LIMIT) throw bad(`boxes holds more than ${RECONCILIATION_LIMIT} entries`);
  const seen = new Set<string>();
  return body.boxes.map((entry, i) => {
    const at = `boxes[${i}]`;
    if (!isRecord(entry)) throw bad(`${at} must be an object`);
    const boxId = text(entry.boxId, `${at}.boxId`);
    if (seen.has(boxId)) throw bad(`${at}.boxId names a box twice`);
    seen.add(boxId);
    const pallet = entry.devicePalletId;
    if (pallet !== null && (typeof pallet !== "string" || pallet.length === 0 || pallet.length > 512)) throw bad(`${at}.devicePalletId must be a text or null`);
    if (!Number.isSafeInteger(entry.itemCount) || (entry.itemCount as number) < 0) throw bad(`${at}.itemCount must be a whole number from 0`);
    if (typeof entry.membershipDigest !== "string" || !HASH.test(entry.membershipDigest)) throw bad(`${at}.membershipDigest must be a SHA-256 digest`);
    if (entry.digestVersion !== 1) throw bad(`${at}.digestVersion must be 1`);
    return {
      shiftId: text(entry.shiftId, `${at}.shiftId`),
      boxId,
      sscc: text(entry.sscc, `${at}.sscc`, 64),
      closedAt: text(entry.closedAt, `${at}.closedAt`),
      devicePalletId: pallet as string | null,
      itemCount: entry.itemCount as number,
      membershipDigest: entry.membershipDigest,
      digestVersion: 1,
    };
  });
}

/** Something the server forgot: records delivered before `before` (the log position) are ignored; `forever` ignores later ones too. */
interface Loss {
  before: number;
  forever: boolean;
}

const lost = (loss: Loss | undefined, index: number) => loss !== undefined && (loss.forever || index < loss.before);

export interface LossOptions {
  /** Deliveries after the loss are forgotten too: the server never confirms the box again. */
  forever?: boolean;
}

export class ReconciliationBook {
  private readonly lostBoxes = new Map<string, Loss>();
  private readonly lostCodes = new Map<string, Loss>();
  private readonly lostClosures = new Map<string, Loss>();
  private readonly lostPalletLinks = new Map<string, Loss>();
  /** SSCCs the server holds for another box, with that box's id. */
  private readonly heldSsccs = new Map<string, string>();

  constructor(private readonly state: BackofficeState) {}

  clear(): void {
    this.lostBoxes.clear();
    this.lostCodes.clear();
    this.lostClosures.clear();
    this.lostPalletLinks.clear();
    this.heldSsccs.clear();
  }

  private get book() {
    return syncBookOf(this.state);
  }

  /** The server forgets the box and its scans delivered so far. */
  loseBox(boxId: string, options: LossOptions = {}): void {
    this.lostBoxes.set(boxId, { before: this.book.boxes().length, forever: options.forever === true });
    this.lostCodes.set(`box:${boxId}`, { before: this.book.items().length, forever: options.forever === true });
  }

  /** The server forgets the deliveries of one code so far. */
  loseCode(codeHash: string, options: LossOptions = {}): void {
    this.lostCodes.set(codeHash, { before: this.book.items().length, forever: options.forever === true });
  }

  /** The box records delivered so far lose their close time. */
  loseClosure(boxId: string, options: LossOptions = {}): void {
    this.lostClosures.set(boxId, { before: this.book.boxes().length, forever: options.forever === true });
  }

  /** The box records delivered so far lose their pallet. */
  losePalletLink(boxId: string, options: LossOptions = {}): void {
    this.lostPalletLinks.set(boxId, { before: this.book.boxes().length, forever: options.forever === true });
  }

  /** Another box holds the SSCC on the server. */
  holdSscc(sscc: string, byBoxId = "box-held-elsewhere"): void {
    this.heldSsccs.set(sscc, byBoxId);
  }

  /** The box as the server holds it: its latest record, less what was lost. */
  private serverBox(tenantId: string, boxId: string): Json | null {
    let found: Json | null = null;
    this.book.boxes().forEach((entry, index) => {
      if (entry.record.boxId !== boxId || !this.sameTenant(tenantId, entry) || lost(this.lostBoxes.get(boxId), index)) return;
      const record = { ...entry.record };
      if (lost(this.lostClosures.get(boxId), index)) record.closedAt = null;
      if (lost(this.lostPalletLinks.get(boxId), index)) record.devicePalletId = null;
      found = record;
    });
    return found;
  }

  private sameTenant(tenantId: string, entry: AppliedRecord): boolean {
    return this.state.devices.get(entry.deviceId)?.tenantId === tenantId;
  }

  /** The code hashes the server holds in the box. */
  private members(tenantId: string, boxId: string): string[] {
    const hashes = new Set<string>();
    this.book.items().forEach((entry, index) => {
      const code = entry.record.code;
      if (entry.record.boxId !== boxId || !isRecord(code) || typeof code.codeHash !== "string" || !this.sameTenant(tenantId, entry)) return;
      if (lost(this.lostCodes.get(`box:${boxId}`), index) || lost(this.lostCodes.get(code.codeHash), index)) return;
      hashes.add(code.codeHash);
    });
    return [...hashes];
  }

  /** Another box of the tenant with this SSCC, if any. */
  private ssccHolder(tenantId: string, box: ReconciliationBox): string | null {
    const held = this.heldSsccs.get(box.sscc);
    if (held !== undefined && held !== box.boxId) return held;
    const latest = new Map<string, unknown>();
    this.book.boxes().forEach((entry, index) => {
      const id = entry.record.boxId;
      if (typeof id === "string" && this.sameTenant(tenantId, entry) && !lost(this.lostBoxes.get(id), index)) latest.set(id, entry.record.sscc);
    });
    for (const [id, sscc] of latest) if (id !== box.boxId && sscc === box.sscc) return id;
    return null;
  }

  resultFor(tenantId: string, box: ReconciliationBox): ReconciliationResult {
    const result = (status: ReconciliationStatus, reasonCode: string, serverItemCount: number | null): ReconciliationResult => ({
      boxId: box.boxId,
      status,
      reasonCode,
      serverItemCount,
    });
    const held = this.serverBox(tenantId, box.boxId);
    if (held === null) return result("replay_required", "box_absent", null);
    const members = this.members(tenantId, box.boxId);
    const count = members.length;
    if (this.ssccHolder(tenantId, box) !== null || (typeof held.sscc === "string" && held.sscc !== box.sscc)) return result("identity_conflict", "sscc_conflict", count);
    if (held.closedAt === null || held.closedAt === undefined) return result("replay_required", "closure_absent", count);
    if (held.closedAt !== box.closedAt) return result("identity_conflict", "closure_conflict", count);
    const pallet = held.devicePalletId ?? null;
    if (box.devicePalletId !== null && pallet === null) return result("replay_required", "pallet_absent", count);
    if (pallet !== box.devicePalletId) return result("identity_conflict", "pallet_conflict", count);
    if (count !== box.itemCount) return result("content_mismatch", "count_mismatch", count);
    if (membersDigest(members) !== box.membershipDigest) return result("content_mismatch", "digest_mismatch", count);
    return result("confirmed", "", count);
  }

  /** One POST /station/boxes/reconciliation of a device of the tenant. */
  reconcile(tenantId: string, body: unknown): Reply {
    const boxes = checkReconciliationRequest(body);
    return { body: { results: boxes.map((box) => this.resultFor(tenantId, box)) } };
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, body: any): Reply | null {
    const id = (name: string) => {
      if (typeof body?.[name] !== "string" || body[name] === "") throw bad(`${name} must be a text`);
      return body[name] as string;
    };
    const options = { forever: body?.forever === true };
    switch (op) {
      case "POST /reconciliation/lose-box":
        this.loseBox(id("boxId"), options);
        return { body: { ok: true } };
      case "POST /reconciliation/lose-code":
        this.loseCode(id("codeHash"), options);
        return { body: { ok: true } };
      case "POST /reconciliation/lose-closure":
        this.loseClosure(id("boxId"), options);
        return { body: { ok: true } };
      case "POST /reconciliation/lose-pallet-link":
        this.losePalletLink(id("boxId"), options);
        return { body: { ok: true } };
      case "POST /reconciliation/hold-sscc":
        this.holdSscc(id("sscc"), typeof body?.byBoxId === "string" && body.byBoxId !== "" ? body.byBoxId : undefined);
        return { body: { ok: true } };
      default:
        return null;
    }
  }
}

const books = new WeakMap<BackofficeState, ReconciliationBook>();

export function reconciliationBookOf(state: BackofficeState): ReconciliationBook {
  let book = books.get(state);
  if (!book) {
    book = new ReconciliationBook(state);
    books.set(state, book);
  }
  return book;
}
