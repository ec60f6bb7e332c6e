import { createHash } from "node:crypto";
import { grantIssuerOf } from "./grantIssue.js";
import { HttpError, type Reply } from "./http.js";
import type { BackofficeState, Device } from "./state.js";
import { payloadDigest, syncBookOf } from "./sync.js";

// Shift closures a station made under offline grants arrive as evidence:
// the closure wrapped in an envelope that names the grant behind its close
// event. The closure itself is applied as a plain one would be; the answer
// is a receipt that carries the closure's answer as its result. A resend of
// the same envelope gets the same receipt back, marked as a duplicate; the
// same batch with another envelope is refused.

const PROTOCOL = "offline-grants-v1";
const CLOSE_POINTER = "/#shift.close.v1";
const MAX_GRANTS = 128;
const MAX_TOKEN = 65_536;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const HEX64 = /^[0-9a-f]{64}$/;

type Json = Record<string, unknown>;
const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "BAD_REQUEST");

interface StoredReceipt {
  deviceId: string;
  digest: string;
  receipt: Json;
}

export interface EvidenceEnvelope {
  batchId: string;
  grants: string[];
  eventGrants: Record<string, string>;
  payload: Json;
}

/** Checks an envelope's form and its payload digest. */
export function checkEnvelope(body: unknown): EvidenceEnvelope {
  if (!isRecord(body)) throw bad("an evidence envelope is an object");
  const allowed = new Set(["protocol", "batchId", "payloadDigest", "grants", "eventGrants", "payload"]);
  for (const key of Object.keys(body)) if (!allowed.has(key)) throw bad(`an evidence envelope has no member ${key}`);
  if (body.protocol !== PROTOCOL) throw bad(`protocol must be ${PROTOCOL}`);
  const { batchId, payloadDigest: digest, grants, eventGrants, payload } = body;
  if (typeof batchId !== "string" || batchId.length === 0 || batchId.length > 200) throw bad("batchId must be a text of 1 to 200 characters");
  if (typeof digest !== "string" || !HEX64.test(digest)) throw bad("payloadDigest must be 64 lower-case hexadecimal digits");
  if (!Array.isArray(grants) || grants.length > MAX_GRANTS) throw bad(`grants must be a list of at most ${MAX_GRANTS} tokens`);
  for (const token of grants) {
    if (typeof token !== "string" || token.length === 0 || token.length > MAX_TOKEN) throw bad(`a grant token is a text of 1 to ${MAX_TOKEN} characters`);
  }
  if (new Set(grants).size !== grants.length) throw bad("grants must be distinct");
  if (!isRecord(eventGrants)) throw bad("eventGrants must be an object");
  for (const [pointer, grantId] of Object.entries(eventGrants)) {
    if (typeof grantId !== "string" || !UUID.test(grantId)) throw bad(`eventGrants[${pointer}] must be a grant id`);
  }
  if (!isRecord(payload)) throw bad("payload must be an object");
  if (payloadDigest(payload) !== digest) throw bad("payloadDigest does not match the payload");
  return { batchId, grants: grants as string[], eventGrants: eventGrants as Record<string, string>, payload };
}

function uuidFrom(text: string): string {
  const h = createHash("sha256").update(text).digest("hex");
  const variant = ((parseInt(h[16]!, 16) & 0x3) | 0x8).toString(16);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-${variant}${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

export class ClosureEvidenceBook {
  private readonly receipts = new Map<string, StoredReceipt>();

  constructor(private readonly state: BackofficeState) {}

  clear(): void {
    this.receipts.clear();
  }

  /** One POST /station/grants/v1/evidence/shift-closures of a device. */
  deliver(device: Device, body: unknown): Reply {
    const envelope = checkEnvelope(body);
    const digest = payloadDigest(body);
    const known = this.receipts.get(envelope.batchId);
    if (known) {
      if (known.digest !== digest || known.deviceId !== device.id) {
        throw new HttpError(409, "Evidence batch identifier was already used with another envelope", "EVIDENCE_BATCH_CONFLICT");
      }
      return { body: { ...known.receipt, outcome: "duplicate" } };
    }
    if (envelope.payload.eventId !== envelope.batchId) throw bad("a shift closure's batchId is its eventId");
    const pointers = Object.keys(envelope.eventGrants);
    if (pointers.some((p) => p !== CLOSE_POINTER)) throw bad(`a shift closure names only its ${CLOSE_POINTER} event`);
    // Each grant named must be one this server issued, sent with its own token.
    const issuer = grantIssuerOf(this.state);
    for (const grantId of Object.values(envelope.eventGrants)) {
      const token = issuer.issuedToken(grantId);
      if (token === undefined || !envelope.grants.includes(token)) throw bad(`grant ${grantId} is not known with the token sent`);
      // The token is this server's own, so its payload can be read as issued.
      const grant = JSON.parse(Buffer.from(token.split(".")[1] ?? "", "base64url").toString("utf8")) as Json;
      const allows =
        grant.tenantId === device.tenantId &&
        grant.deviceId === device.id &&
        grant.taskKind === "shift" &&
        grant.taskId === envelope.payload.shiftId &&
        Array.isArray(grant.eventTypes) &&
        grant.eventTypes.includes("shift.close.v1");
      if (!allows) throw bad(`grant ${grantId} does not allow this shift's close`);
    }
    const answer = syncBookOf(this.state).deliverClosure(device.id, envelope.payload);
    const receipt: Json = {
      protocol: PROTOCOL,
      batchId: envelope.batchId,
      outcome: "accepted",
      reason: null,
      receiptId: uuidFrom(`shift-close|${device.id}|${envelope.batchId}`),
      reconciliation: { status: "applied", statusCode: 200, result: answer.body ?? null },
    };
    this.receipts.set(envelope.batchId, { deviceId: device.id, digest, receipt });
    return { body: receipt };
  }
}

const books = new WeakMap<BackofficeState, ClosureEvidenceBook>();

export function closureEvidenceBookOf(state: BackofficeState): ClosureEvidenceBook {
  let book = books.get(state);
  if (!book) {
    book = new ClosureEvidenceBook(state);
    books.set(state, book);
  }
  return book;
}
