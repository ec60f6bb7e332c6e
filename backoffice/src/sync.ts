import { createHash } from "node:crypto";
import { HttpError, type Reply } from "./http.js";
import type { BackofficeState } from "./state.js";
import { codeBookOf } from "./codes.js";
import { validationBookOf } from "./validation.js";
import { checkLabelEvents, ProductLabelBook, type FoldedLabelEvent, type LabelWorld, type ProductLabelReceipt } from "./productLabels.js";

// What stations deliver: sync batches of scans, boxes, box exceptions,
// pallets, pallet exceptions and product-label events, and shift closures. Both are idempotent by
// their identifier: the same identifier with the same content is answered
// as already applied, the same identifier with other content is refused, so
// a station that changes a batch it already sent is caught here.

export const BATCH_LIMITS = { items: 100, boxes: 50, exceptions: 100, pallets: 20, palletExceptions: 20 } as const;

type Json = Record<string, unknown>;

const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "BAD_REQUEST");

export interface AppliedBatch {
  batchId: string;
  deviceId: string;
  digest: string;
  payload: Json;
  applied: number;
  /** The receipt of the batch's product-label events, answered again with a resend. */
  productLabelReceipt?: ProductLabelReceipt;
}

export interface AppliedRecord<T = Json> {
  batchId: string;
  deviceId: string;
  record: T;
}

export interface AppliedClosure {
  eventId: string;
  deviceId: string;
  digest: string;
  payload: Json;
  outcome: "accepted" | "conflict";
}

/** Members merged into the next answer(s) of a route, for answers a test needs (blocks, conflicts, malformed parts). */
export interface SyncAnswerScript {
  route: "scans" | "shift-closures";
  extra: Json;
  times?: number;
}

const MAX_DEPTH = 32;

function canonical(value: unknown, depth = 0): string {
  if (depth > MAX_DEPTH) throw bad(`a payload is nested more than ${MAX_DEPTH} levels deep`);
  if (value === null || typeof value !== "object") return JSON.stringify(value ?? null);
  if (Array.isArray(value)) return "[" + value.map((v) => canonical(v, depth + 1)).join(",") + "]";
  const record = value as Json;
  const keys = Object.keys(record).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return "{" + keys.filter((k) => record[k] !== undefined).map((k) => JSON.stringify(k) + ":" + canonical(record[k], depth + 1)).join(",") + "}";
}

/** SHA-256 of the payload's JSON with sorted keys: two payloads with the same content have the same digest. */
export function payloadDigest(value: unknown): string {
  return createHash("sha256").update(canonical(value), "utf8").digest("hex");
}


function text(v: unknown, name: string, max = 512): string {
  if (typeof v !== "string" || v.length === 0 || v.length > max) throw bad(`${name} must be a text of 1 to ${max} characters`);
  return v;
}

function optionalText(v: unknown, name: string): string | null {
  if (v === null || v === undefined) return null;
  return text(v, name, 4096);
}

function list(body: Json, name: keyof typeof BATCH_LIMITS, check: (entry: Json, at: string) => void): Json[] {
  const v = body[name];
  if (v === undefined) return [];
  if (!Array.isArray(v)) throw bad(`${name} must be a list`);
  if (v.length > BATCH_LIMITS[name]) throw bad(`${name} holds more than ${BATCH_LIMITS[name]} entries`);
  return v.map((entry, i) => {
    const at = `${name}[${i}]`;
    if (!isRecord(entry)) throw bad(`${at} must be an object`);
    check(entry, at);
    return entry;
  });
}

/** Checks a sync batch's form; answers its lists. */
export function checkBatch(body: unknown): {
  batchId: string;
  items: Json[];
  boxes: Json[];
  exceptions: Json[];
  pallets: Json[];
  palletExceptions: Json[];
  labelEvents: Json[] | null;
} {
  if (!isRecord(body)) throw bad("a sync batch is an object");
  const batchId = text(body.batchId, "batchId", 200);
  const items = list(body, "items", (e, at) => {
    for (const k of ["shiftId", "raw", "verdict", "scannedAt"]) text(e[k], `${at}.${k}`, 4096);
    if (e.code !== null && e.code !== undefined) {
      if (!isRecord(e.code)) throw bad(`${at}.code must be an object or null`);
      for (const k of ["codeHash", "gtin14", "serial"]) text(e.code[k], `${at}.code.${k}`);
    }
  });
  const boxes = list(body, "boxes", (e, at) => {
    text(e.boxId, `${at}.boxId`);
    text(e.shiftId, `${at}.shiftId`);
    optionalText(e.printVerifiedAt, `${at}.printVerifiedAt`);
    optionalText(e.printSkippedAt, `${at}.printSkippedAt`);
  });
  const exceptions = list(body, "exceptions", (e, at) => {
    text(e.kind, `${at}.kind`);
    text(e.boxId, `${at}.boxId`);
  });
  const pallets = list(body, "pallets", (e, at) => {
    text(e.palletId, `${at}.palletId`);
    text(e.sscc, `${at}.sscc`);
  });
  const palletExceptions = list(body, "palletExceptions", (e, at) => {
    text(e.kind, `${at}.kind`);
    text(e.palletId, `${at}.palletId`);
  });
  if (body.serialsLeft !== undefined && !Number.isSafeInteger(body.serialsLeft)) throw bad("serialsLeft must be a whole number");
  const labelEvents = body.productLabelEvents === undefined ? null : checkLabelEvents(body.productLabelEvents);
  // A pallet goes out only after the label events beside it are settled.
  if (labelEvents !== null && (pallets.length > 0 || palletExceptions.length > 0)) throw bad("a batch with product-label events carries no pallets");
  return { batchId, items, boxes, exceptions, pallets, palletExceptions, labelEvents };
}

function checkClosure(body: unknown): { eventId: string; shiftId: string } {
  if (!isRecord(body)) throw bad("a shift closure is an object");
  const eventId = text(body.eventId, "eventId", 200);
  const shiftId = text(body.shiftId, "shiftId");
  for (const k of ["actualQty", "closedBoxCount"]) {
    if (!Number.isSafeInteger(body[k])) throw bad(`${k} must be a whole number`);
  }
  text(body.closedAt, "closedAt");
  return { eventId, shiftId };
}

export class SyncBook {
  /** Hears each new batch's scans; answers the conflicts its answer names. */
  onItems: (deviceId: string, batchId: string, items: Json[]) => Json[] = () => [];
  /** The conflicts a batch's answer named the first time. */
  conflictsOf: (batchId: string) => Json[] = () => [];
  /** The shifts' print policies and the first acceptance of each code, for the label events. */
  labelWorld: Pick<LabelWorld, "policyOf" | "codeOwner"> = { policyOf: () => undefined, codeOwner: () => undefined };
  /** Decides the validation occurrence of an accepted code: shift, code hash and the instant it was accepted. */
  decideOccurrence: (deviceId: string, occurrence: { shiftId: string; codeHash: string; scannedAt: string }) => Json | null = () => null;
  readonly labels = new ProductLabelBook();
  private readonly batchesById = new Map<string, AppliedBatch>();
  private readonly closuresById = new Map<string, AppliedClosure>();
  private readonly log = {
    items: [] as AppliedRecord[],
    boxes: [] as AppliedRecord[],
    exceptions: [] as AppliedRecord[],
    pallets: [] as AppliedRecord[],
    palletExceptions: [] as AppliedRecord[],
  };
  private scripts: Array<SyncAnswerScript & { left: number }> = [];

  clear(): void {
    this.batchesById.clear();
    this.closuresById.clear();
    for (const records of Object.values(this.log)) records.length = 0;
    this.labels.clear();
    this.scripts = [];
  }

  /** Merges `extra` into the next answer(s) of the route (once unless `times`). */
  script(script: SyncAnswerScript): void {
    if (script.route !== "scans" && script.route !== "shift-closures") throw new Error("a scripted route is scans or shift-closures");
    if (!isRecord(script.extra)) throw new Error("the extra members are an object");
    if (script.times !== undefined && (!Number.isSafeInteger(script.times) || script.times < 1)) throw new Error("times is a whole number of at least 1");
    this.scripts.push({ ...script, left: script.times ?? 1 });
  }

  /** Batches applied, in the order they first arrived. */
  batches(): AppliedBatch[] {
    return [...this.batchesById.values()];
  }

  /** The scans applied, in order; each batch's scans once. */
  items(): AppliedRecord[] {
    return [...this.log.items];
  }

  /** How many scans each device delivered, by device id. */
  scansByDevice(): Record<string, number> {
    const counts: Record<string, number> = {};
    for (const item of this.log.items) counts[item.deviceId] = (counts[item.deviceId] ?? 0) + 1;
    return counts;
  }

  /** Every box record applied, in order (a box delivered again with a new print state appears again). */
  boxes(): AppliedRecord[] {
    return [...this.log.boxes];
  }

  exceptions(): AppliedRecord[] {
    return [...this.log.exceptions];
  }

  pallets(): AppliedRecord[] {
    return [...this.log.pallets];
  }

  palletExceptions(): AppliedRecord[] {
    return [...this.log.palletExceptions];
  }

  /** Every product-label event folded, with its outcome. */
  labelEvents(): FoldedLabelEvent[] {
    return this.labels.events();
  }

  closures(): AppliedClosure[] {
    return [...this.closuresById.values()];
  }

  /** One POST /station/scans of a device. */
  deliverBatch(deviceId: string, body: unknown): Reply {
    const batch = checkBatch(body);
    const digest = payloadDigest(body);
    const known = this.batchesById.get(batch.batchId);
    if (known) {
      if (known.digest !== digest || known.deviceId !== deviceId) {
        throw new HttpError(409, "Sync batch identifier was already used with other content", "SYNC_BATCH_CONFLICT");
      }
      const receipt = known.productLabelReceipt ? { productLabelReceipt: known.productLabelReceipt, ...this.occurrencesOf(deviceId, batch.labelEvents, known.productLabelReceipt) } : {};
      return { body: this.withScript("scans", { applied: known.applied, alreadyApplied: true, ...named(this.conflictsOf(batch.batchId)), ...receipt }) };
    }
    const labelCount = batch.labelEvents?.length ?? 0;
    const applied = batch.items.length + batch.boxes.length + batch.exceptions.length + batch.pallets.length + batch.palletExceptions.length + labelCount;
    const stored: AppliedBatch = { batchId: batch.batchId, deviceId, digest, payload: body as Json, applied };
    this.batchesById.set(batch.batchId, stored);
    const add = (records: AppliedRecord[], entries: Json[]) => {
      for (const record of entries) records.push({ batchId: batch.batchId, deviceId, record });
    };
    add(this.log.items, batch.items);
    add(this.log.boxes, batch.boxes);
    add(this.log.exceptions, batch.exceptions);
    add(this.log.pallets, batch.pallets);
    add(this.log.palletExceptions, batch.palletExceptions);
    const conflicts = this.onItems(deviceId, batch.batchId, batch.items);
    // The scans go first: a label event's accepting scan may travel in the same batch.
    if (batch.labelEvents !== null) stored.productLabelReceipt = this.labels.fold(deviceId, batch.batchId, batch.labelEvents, this.world());
    const receipt = stored.productLabelReceipt ? { productLabelReceipt: stored.productLabelReceipt, ...this.occurrencesOf(deviceId, batch.labelEvents, stored.productLabelReceipt) } : {};
    return { body: this.withScript("scans", { applied, alreadyApplied: false, ...named(conflicts), ...receipt }) };
  }

  // A job's first accepted `prepared` event is the code's acceptance in its
  // printing shift: its occurrence outcome travels back with the receipt, so
  // the station learns first acceptances and conflicts without asking. The
  // decision is made once per shift and code, so a resend answers the same.
  private occurrencesOf(deviceId: string, events: Json[] | null, receipt: ProductLabelReceipt): { validationOccurrences?: Json[] } {
    if (events === null) return {};
    const accepted = new Set(receipt.acceptedEventIds);
    const outcomes: Json[] = [];
    for (const e of events) {
      if (e.kind !== "prepared" || e.attemptNo !== 1 || !accepted.has(String(e.eventId))) continue;
      const outcome = this.decideOccurrence(deviceId, { shiftId: String(e.shiftId), codeHash: String(e.codeHash), scannedAt: String(e.acceptedAt) });
      if (outcome !== null) outcomes.push(outcome);
    }
    return outcomes.length > 0 ? { validationOccurrences: outcomes } : {};
  }

  /** One POST /station/shift-closures of a device. */
  deliverClosure(deviceId: string, body: unknown): Reply {
    const closure = checkClosure(body);
    const digest = payloadDigest(body);
    const known = this.closuresById.get(closure.eventId);
    if (known) {
      if (known.digest !== digest || known.deviceId !== deviceId) {
        throw new HttpError(409, "Shift closure identifier was already used with other content", "SHIFT_CLOSURE_CONFLICT");
      }
      return { body: this.withScript("shift-closures", { outcome: known.outcome === "accepted" ? "already_resolved" : "conflict", ...conflictCode(known) }) };
    }
    // Another device closed the same shift first: the shift has two closers.
    const rival = [...this.closuresById.values()].find((c) => c.payload.shiftId === closure.shiftId && c.outcome === "accepted");
    const outcome = rival && rival.deviceId !== deviceId ? "conflict" : "accepted";
    const stored: AppliedClosure = { eventId: closure.eventId, deviceId, digest, payload: body as Json, outcome };
    this.closuresById.set(closure.eventId, stored);
    return { body: this.withScript("shift-closures", { outcome, ...conflictCode(stored) }) };
  }

  private world(): LabelWorld {
    return {
      ...this.labelWorld,
      hasAcceptingScan: (deviceId, shiftId, codeHash, acceptedAt) => {
        const at = Date.parse(acceptedAt);
        return this.log.items.some(({ deviceId: d, record: r }) => {
          const code = r.code as Json | null | undefined;
          return d === deviceId && r.shiftId === shiftId && r.verdict === "ok" && isRecord(code) && code.codeHash === codeHash && Date.parse(String(r.scannedAt)) === at;
        });
      },
    };
  }

  private withScript(route: SyncAnswerScript["route"], answer: Json): Json {
    const script = this.scripts.find((s) => s.route === route);
    if (!script) return answer;
    script.left -= 1;
    if (script.left <= 0) this.scripts = this.scripts.filter((s) => s !== script);
    return { ...answer, ...script.extra };
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, body: any): Reply {
    switch (op) {
      case "GET /sync":
        return {
          body: {
            batches: this.batches(),
            items: this.items(),
            boxes: this.boxes(),
            exceptions: this.exceptions(),
            pallets: this.pallets(),
            palletExceptions: this.palletExceptions(),
            productLabelEvents: this.labelEvents(),
            closures: this.closures(),
          },
        };
      case "POST /sync/answers":
        this.script({ route: body.route, extra: body.extra, times: body.times });
        return { body: { ok: true } };
      default:
        return { status: 404, body: { message: `no control operation ${op}` } };
    }
  }
}

function named(conflicts: Json[]): Json {
  return conflicts.length > 0 ? { conflicts } : {};
}

function conflictCode(closure: AppliedClosure): Json {
  return closure.outcome === "conflict" ? { conflictCode: "multiple_devices" } : {};
}

// One book per server world; the state object is the world's identity.
const books = new WeakMap<BackofficeState, SyncBook>();

export function syncBookOf(state: BackofficeState): SyncBook {
  let book = books.get(state);
  if (!book) {
    book = new SyncBook();
    const codes = codeBookOf(state);
    book.onItems = (deviceId, batchId, items) => codes.deliver(deviceId, batchId, items);
    book.conflictsOf = (batchId) => codes.conflictsOfBatch(batchId);
    book.decideOccurrence = (deviceId, occurrence) => validationBookOf(state).decide(deviceId, occurrence);
    book.labelWorld = {
      policyOf: (shiftId) => {
        const shift = state.shifts.get(shiftId);
        return shift ? shift.validationPrint : undefined;
      },
      codeOwner: (codeHash, shiftId) => {
        const first = codes.firstAcceptance(codeHash);
        return first && (first.shiftId === null || first.shiftId === shiftId) ? first.deviceId : undefined;
      },
    };
    books.set(state, book);
  }
  return book;
}
