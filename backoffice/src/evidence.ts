import { createPublicKey, randomUUID, verify } from "node:crypto";
import { HttpError, type Reply } from "./http.js";
import type { BackofficeState, Device } from "./state.js";
import { GRANT_PROTOCOL, GRANT_TOKEN_TYPE, grantBookOf } from "./grants.js";
import { payloadDigest, syncBookOf } from "./sync.js";

// Offline evidence from stations: a request body wrapped in an envelope
// that names, for each event, the grant that authorised it. This server
// checks the envelope against its own digest and its own keys, applies the
// body as the plain route would and answers a receipt. A batch id is
// answered once: the same content again is a duplicate with the stored
// reconciliation, other content under the same id is quarantined.

type Json = Record<string, unknown>;

export const EVIDENCE_LIMITS = { grants: 128, compact: 65_536, batchId: 200, eventGrants: 1_000 } as const;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const HEX64 = /^[0-9a-f]{64}$/;
const POINTER = /^\/((?:(?:[A-Za-z0-9_.-]|~[01])+)(?:\/(?:[A-Za-z0-9_.-]|~[01])+)*)?#([a-z]+(?:\.[a-z]+)*\.v1)$/;
const ENVELOPE_KEYS = ["protocol", "batchId", "payloadDigest", "grants", "eventGrants", "payload"];

const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "EVIDENCE_INVALID");

export interface EvidenceReceipt {
  protocol: string;
  batchId: string;
  outcome: "accepted" | "duplicate" | "quarantined";
  reason: string | null;
  receiptId: string;
  reconciliation: { status: "applied" | "rejected" | "not_applied"; statusCode: number | null; result: unknown };
}

/** One event delivered as evidence: where it sat in its payload and the grant behind it. */
export interface EvidenceEvent {
  batchId: string;
  deviceId: string;
  pointer: string;
  grantId: string;
  record: Json;
}

/** How the next receipt(s) differ from the ordinary answer. */
export interface EvidenceScript {
  /** Quarantine the batch (nothing is applied), with this reason. */
  quarantine?: string;
  /** Leave the batch unapplied ("not_applied"). */
  notApplied?: boolean;
  /** Apply the batch and answer this status code in the reconciliation. */
  statusCode?: number;
  times?: number;
}

interface StoredDelivery {
  deviceId: string;
  digest: string;
  receipt: EvidenceReceipt;
}

export interface VerifiedGrant {
  grantId: string;
  taskKind: unknown;
  taskId: unknown;
  eventTypes: unknown;
}

function decodePart(part: string): unknown {
  if (!/^[A-Za-z0-9_-]+$/.test(part)) return undefined;
  try {
    return JSON.parse(Buffer.from(part, "base64url").toString("utf8"));
  } catch {
    return undefined;
  }
}

/** Checks the envelope's own form: members, sizes, the digest of its payload. */
export function checkEnvelope(body: unknown): { batchId: string; digest: string; grants: string[]; eventGrants: Record<string, string>; payload: Json } {
  if (!isRecord(body)) throw bad("an evidence envelope is an object");
  const unknown = Object.keys(body).filter((k) => !ENVELOPE_KEYS.includes(k));
  if (unknown.length > 0) throw bad(`unknown envelope member ${unknown[0]}`);
  if (body.protocol !== GRANT_PROTOCOL) throw bad(`protocol must be ${GRANT_PROTOCOL}`);
  const batchId = body.batchId;
  if (typeof batchId !== "string" || batchId.length === 0 || batchId.length > EVIDENCE_LIMITS.batchId) throw bad("batchId must be a text of 1 to 200 characters");
  if (typeof body.payloadDigest !== "string" || !HEX64.test(body.payloadDigest)) throw bad("payloadDigest must be 64 lower-case hexadecimal digits");
  const grants = body.grants;
  if (!Array.isArray(grants) || grants.length > EVIDENCE_LIMITS.grants) throw bad(`grants must be a list of at most ${EVIDENCE_LIMITS.grants} tokens`);
  for (const g of grants) if (typeof g !== "string" || g.length === 0 || g.length > EVIDENCE_LIMITS.compact) throw bad("a grant is a token text");
  if (new Set(grants).size !== grants.length) throw bad("a grant is listed twice");
  const eventGrants = body.eventGrants;
  if (!isRecord(eventGrants)) throw bad("eventGrants must be an object");
  const entries = Object.entries(eventGrants);
  if (entries.length > EVIDENCE_LIMITS.eventGrants) throw bad("eventGrants has too many entries");
  for (const [pointer, grantId] of entries) {
    if (!POINTER.test(pointer)) throw bad(`not an event pointer: ${pointer.slice(0, 80)}`);
    if (typeof grantId !== "string" || !UUID.test(grantId)) throw bad("a grant id is a UUID");
  }
  if (!isRecord(body.payload)) throw bad("payload must be an object");
  const digest = payloadDigest(body.payload);
  if (digest !== body.payloadDigest) throw bad("payloadDigest does not match the payload");
  return { batchId, digest, grants: grants as string[], eventGrants: eventGrants as Record<string, string>, payload: body.payload };
}

/** The record a pointer's path names inside the payload, or undefined. */
export function recordAt(payload: Json, path: string | undefined): Json | undefined {
  let at: unknown = payload;
  for (const raw of path ? path.split("/") : []) {
    const segment = raw.replace(/~1/g, "/").replace(/~0/g, "~");
    if (Array.isArray(at)) {
      if (!/^(0|[1-9][0-9]*)$/.test(segment)) return undefined;
      at = at[Number(segment)];
    } else if (isRecord(at)) {
      at = Object.prototype.hasOwnProperty.call(at, segment) ? at[segment] : undefined;
    } else {
      return undefined;
    }
  }
  return isRecord(at) ? at : undefined;
}

/** The grants an envelope carries that this server signed, for this device, by grant id; refuses any other token. */
export function verifiedGrants(state: BackofficeState, device: Device, compacts: string[]): Map<string, VerifiedGrant> {
  const keys = new Map(grantBookOf(state).keyset().keys.map((k) => [k.kid, k.jwk]));
  const out = new Map<string, VerifiedGrant>();
  for (const compact of compacts) {
    const parts = compact.split(".");
    if (parts.length !== 3) throw bad("a grant is not a signed token");
    const header = decodePart(parts[0]!);
    const payload = decodePart(parts[1]!);
    if (!isRecord(header) || header.typ !== GRANT_TOKEN_TYPE || header.alg !== "ES256" || typeof header.kid !== "string") throw bad("a grant header is not valid");
    const jwk = keys.get(header.kid);
    if (!jwk) throw bad("a grant is signed with an unknown key");
    const signature = Buffer.from(parts[2]!, "base64url");
    const key = createPublicKey({ key: { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y }, format: "jwk" });
    const ok = verify("sha256", Buffer.from(`${parts[0]}.${parts[1]}`), { key, dsaEncoding: "ieee-p1363" }, signature);
    if (!ok) throw bad("a grant signature does not verify");
    if (!isRecord(payload) || typeof payload.grantId !== "string") throw bad("a grant payload is not valid");
    if (payload.tenantId !== device.tenantId || payload.deviceId !== device.id) throw bad("a grant of another device");
    out.set(payload.grantId, { grantId: payload.grantId, taskKind: payload.taskKind, taskId: payload.taskId, eventTypes: payload.eventTypes });
  }
  return out;
}

export class EvidenceBook {
  private readonly deliveries = new Map<string, StoredDelivery>();
  private readonly log: EvidenceEvent[] = [];
  private scripts: Array<EvidenceScript & { left: number }> = [];

  constructor(private readonly state: BackofficeState) {}

  clear(): void {
    this.deliveries.clear();
    this.log.length = 0;
    this.scripts = [];
  }

  /** Changes the next receipt(s) (once unless `times`). */
  script(script: EvidenceScript): void {
    if (script.statusCode !== undefined && (!Number.isSafeInteger(script.statusCode) || script.statusCode < 100 || script.statusCode > 599)) {
      throw new Error("a status code is a whole number from 100 to 599");
    }
    if (script.times !== undefined && (!Number.isSafeInteger(script.times) || script.times < 1)) throw new Error("times is a whole number of at least 1");
    this.scripts.push({ ...script, left: script.times ?? 1 });
  }

  /** Events applied as evidence, in order. */
  events(): EvidenceEvent[] {
    return [...this.log];
  }

  /** The receipts answered, by batch id. */
  receipts(): EvidenceReceipt[] {
    return [...this.deliveries.values()].map((d) => d.receipt);
  }

  private checkPointers(payload: Json, eventGrants: Record<string, string>, grants: Map<string, VerifiedGrant>): Array<{ pointer: string; grantId: string; record: Json }> {
    return Object.entries(eventGrants).map(([pointer, grantId]) => {
      const [, path, eventType] = POINTER.exec(pointer)!;
      const record = recordAt(payload, path);
      if (!record) throw bad(`${pointer} names no record of the payload`);
      const grant = grants.get(grantId);
      if (!grant) throw bad(`${pointer} names a grant the envelope does not carry`);
      const taskId = record.shiftId ?? payload.shiftId;
      const allows = grant.taskKind === "shift" && grant.taskId === taskId && Array.isArray(grant.eventTypes) && grant.eventTypes.includes(eventType);
      if (!allows) throw bad(`${pointer} is not allowed by its grant`);
      return { pointer, grantId, record };
    });
  }

  private takeScript(): EvidenceScript | null {
    const script = this.scripts[0];
    if (!script) return null;
    script.left -= 1;
    if (script.left <= 0) this.scripts.shift();
    return script;
  }

  /** One POST /station/grants/v1/evidence/scans of a device. */
  deliverScans(device: Device, body: unknown): Reply {
    const envelope = checkEnvelope(body);
    const receipt = (outcome: EvidenceReceipt["outcome"], reason: string | null, reconciliation: EvidenceReceipt["reconciliation"]): EvidenceReceipt => ({
      protocol: GRANT_PROTOCOL,
      batchId: envelope.batchId,
      outcome,
      reason,
      receiptId: randomUUID(),
      reconciliation,
    });
    const known = this.deliveries.get(envelope.batchId);
    if (known) {
      if (known.digest === envelope.digest && known.deviceId === device.id) {
        return { body: receipt(known.receipt.outcome === "quarantined" ? "quarantined" : "duplicate", known.receipt.reason, known.receipt.reconciliation) };
      }
      return { body: receipt("quarantined", "batch_content_changed", { status: "not_applied", statusCode: null, result: null }) };
    }
    const links = this.checkPointers(envelope.payload, envelope.eventGrants, verifiedGrants(this.state, device, envelope.grants));
    if (envelope.payload.batchId !== envelope.batchId) throw bad("the payload's batchId differs from the envelope's");
    const script = this.takeScript();
    let answer: EvidenceReceipt;
    if (script?.quarantine !== undefined) {
      answer = receipt("quarantined", script.quarantine, { status: "not_applied", statusCode: null, result: null });
    } else if (script?.notApplied) {
      answer = receipt("accepted", null, { status: "not_applied", statusCode: null, result: null });
    } else {
      answer = receipt("accepted", null, this.apply(device, envelope.batchId, envelope.payload, links, script?.statusCode));
    }
    this.deliveries.set(envelope.batchId, { deviceId: device.id, digest: envelope.digest, receipt: answer });
    return { body: answer };
  }

  // The payload goes through the plain route's book, so the scans, boxes and
  // pallets land where the plain route puts them.
  private apply(device: Device, batchId: string, payload: Json, links: Array<{ pointer: string; grantId: string; record: Json }>, statusCode?: number): EvidenceReceipt["reconciliation"] {
    try {
      const reply = syncBookOf(this.state).deliverBatch(device.id, payload);
      for (const link of links) this.log.push({ batchId, deviceId: device.id, ...link });
      return { status: "applied", statusCode: statusCode ?? reply.status ?? 200, result: reply.body ?? null };
    } catch (err) {
      if (!(err instanceof HttpError)) throw err;
      return { status: "rejected", statusCode: err.status, result: { message: err.message, code: err.code ?? null } };
    }
  }

  /** The control operations over HTTP: `op` is the method and the path below "/__control". */
  http(op: string, body: any): Reply | undefined {
    switch (op) {
      case "GET /evidence":
        return { body: { events: this.events(), receipts: this.receipts() } };
      case "POST /evidence/receipts":
        this.script(body ?? {});
        return { body: { ok: true } };
      default:
        return undefined;
    }
  }
}

const books = new WeakMap<BackofficeState, EvidenceBook>();

export function evidenceBookOf(state: BackofficeState): EvidenceBook {
  let book = books.get(state);
  if (!book) {
    book = new EvidenceBook(state);
    books.set(state, book);
  }
  return book;
}
