import { HttpError } from "./http.js";

// Product-label print attempts that stations deliver inside their sync
// batches. Each job's events are folded here as the station folds them:
// an event that follows the job's log is accepted, any other is
// quarantined with the reason, and the batch's answer carries one receipt
// that names every event once. An event accepted before is accepted again
// (a resend in another batch); the same id with other content is not.

type Json = Record<string, unknown>;

export const LABEL_PROTOCOL = "validation-dm-duplicate-v1";
export const MAX_LABEL_EVENTS = 100;

export type LabelQuarantineCode = "parent_missing" | "sequence_gap" | "invalid_transition" | "policy_mismatch" | "ownership_conflict";

export interface ProductLabelReceipt {
  protocol: string;
  acceptedEventIds: string[];
  quarantined: Array<{ eventId: string; code: LabelQuarantineCode }>;
}

/** One event as it was folded, in arrival order. */
export interface FoldedLabelEvent {
  batchId: string;
  deviceId: string;
  event: Json;
  outcome: "accepted" | "quarantined";
  code: LabelQuarantineCode | null;
}

/** What the fold asks of the rest of the server. */
export interface LabelWorld {
  /** The shift's confirmed print policy; undefined for a shift this server does not know. */
  policyOf(shiftId: string): Json | null | undefined;
  /** Whether the device delivered the accepted scan of the code in the shift at that instant. */
  hasAcceptingScan(deviceId: string, shiftId: string, codeHash: string, acceptedAt: string): boolean;
  /** The device that first delivered the code in the shift; null for one accepted elsewhere, undefined when none did. */
  codeOwner(codeHash: string, shiftId: string): string | null | undefined;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (message: string) => new HttpError(400, message, "BAD_REQUEST");

type Check = (v: unknown) => boolean;
const uuid: Check = (v) => typeof v === "string" && UUID.test(v);
const digest: Check = (v) => typeof v === "string" && HEX64.test(v);
const instant: Check = (v) => typeof v === "string" && v.length <= 64 && Number.isFinite(Date.parse(v));
const counter: Check = (v) => Number.isSafeInteger(v) && (v as number) >= 1;
const oneOf = (...values: unknown[]): Check => (v) => values.includes(v);

const COMMON: Record<string, Check> = {
  eventId: uuid,
  jobId: uuid,
  attemptId: uuid,
  sequence: counter,
  shiftId: uuid,
  codeHash: digest,
  acceptedAt: instant,
  policyRevision: uuid,
  templateDigest: digest,
  payloadDigest: digest,
  operatorId: uuid,
  occurredAt: instant,
  kind: (v) => typeof v === "string",
};

const BY_KIND: Record<string, Record<string, Check>> = {
  prepared: {
    attemptNo: counter,
    reason: oneOf(null, "not_printed", "damaged", "lost"),
    language: oneOf("zpl", "tspl"),
    dpi: oneOf(203, 300),
    bytesDigest: digest,
  },
  sending: {},
  sent: {},
  failed_before_send: { errorCode: oneOf("printer_unconfigured", "printer_changed") },
  delivery_unknown: { errorCode: oneOf("transport_failed", "persistence_failed", "interrupted") },
  verification_skipped: {},
  verified: { scannedPayloadDigest: digest },
  verification_rejected: { reason: oneOf("invalid", "mismatch") },
};

/** Checks the form of a batch's label events (strict, as the station writes them); answers them. */
export function checkLabelEvents(value: unknown): Json[] {
  if (!Array.isArray(value)) throw bad("productLabelEvents must be a list");
  if (value.length > MAX_LABEL_EVENTS) throw bad(`productLabelEvents holds more than ${MAX_LABEL_EVENTS} entries`);
  const seen = new Set<unknown>();
  return value.map((event, i) => {
    const at = `productLabelEvents[${i}]`;
    if (!isRecord(event)) throw bad(`${at} must be an object`);
    const extra = typeof event.kind === "string" && Object.prototype.hasOwnProperty.call(BY_KIND, event.kind) ? BY_KIND[event.kind]! : null;
    if (!extra) throw bad(`${at}.kind is not a product-label event kind`);
    const fields = { ...COMMON, ...extra };
    for (const key of Object.keys(event)) if (!(key in fields)) throw bad(`${at} has an unknown member ${key.slice(0, 40)}`);
    for (const [key, check] of Object.entries(fields)) if (!check(event[key])) throw bad(`${at}.${key} is not valid`);
    if (event.kind === "prepared" && (event.reason === null) !== (event.attemptNo === 1)) throw bad(`${at}: only the initial attempt has no reprint reason`);
    if (seen.has(event.eventId)) throw bad(`${at} repeats an event of the batch`);
    seen.add(event.eventId);
    return event;
  });
}

type AttemptState = "prepared" | "sending" | "sent" | "failed_before_send" | "delivery_unknown";

interface Projection {
  identity: Json;
  bytes: string;
  latestSequence: number;
  attemptId: string;
  attemptNo: number;
  attemptState: AttemptState;
  required: boolean;
  outcome: "pending" | "not_required" | "verified" | "skipped";
}

interface Job {
  deviceId: string;
  shiftId: string;
  codeHash: string;
  projection: Projection;
  /** The accepted events' content, by event id. */
  events: Map<string, string>;
}

const IDENTITY = ["jobId", "shiftId", "codeHash", "acceptedAt", "policyRevision", "templateDigest", "payloadDigest"] as const;
const identityOf = (e: Json): Json => Object.fromEntries(IDENTITY.map((k) => [k, e[k]]));
const bytesOf = (e: Json): string => `${e.bytesDigest}|${e.language}|${e.dpi}`;
const sameIdentity = (p: Projection, e: Json) => IDENTITY.every((k) => p.identity[k] === e[k]);
const initialOutcome = (required: boolean): Projection["outcome"] => (required ? "pending" : "not_required");

/** The job's next projection, or null when the event does not follow the current attempt. */
function follow(p: Projection | null, e: Json, required: boolean): Projection | null {
  if (p === null) {
    if (e.kind !== "prepared" || e.sequence !== 1 || e.attemptNo !== 1 || e.reason !== null) return null;
    return {
      identity: identityOf(e),
      bytes: bytesOf(e),
      latestSequence: 1,
      attemptId: String(e.attemptId),
      attemptNo: 1,
      attemptState: "prepared",
      required,
      outcome: initialOutcome(required),
    };
  }
  if (p.required !== required || !sameIdentity(p, e)) return null;
  const next = { ...p, latestSequence: e.sequence as number };
  if (e.kind === "prepared") {
    if (p.attemptState === "prepared" || p.attemptState === "sending") return null;
    if (e.attemptId === p.attemptId || e.attemptNo !== p.attemptNo + 1 || e.reason === null || bytesOf(e) !== p.bytes) return null;
    return { ...next, attemptId: String(e.attemptId), attemptNo: e.attemptNo as number, attemptState: "prepared", outcome: initialOutcome(required) };
  }
  if (e.attemptId !== p.attemptId || p.outcome === "verified" || p.outcome === "skipped") return null;
  const state = p.attemptState;
  switch (e.kind) {
    case "sending":
    case "failed_before_send":
      return state === "prepared" ? { ...next, attemptState: e.kind } : null;
    case "sent":
    case "delivery_unknown":
      return state === "sending" ? { ...next, attemptState: e.kind } : null;
    case "verification_skipped":
      return state === "sent" && required ? { ...next, outcome: "skipped" } : null;
    case "verified": {
      const may = state === "delivery_unknown" || (state === "sent" && required);
      return may && e.scannedPayloadDigest === p.identity.payloadDigest ? { ...next, outcome: "verified" } : null;
    }
    case "verification_rejected":
      return state === "delivery_unknown" || (state === "sent" && required) ? next : null;
    default:
      return null;
  }
}

function policyMatches(policy: Json | null | undefined, e: Json): boolean {
  if (!isRecord(policy) || policy.mode !== "duplicate_dm" || !isRecord(policy.snapshot)) return false;
  return policy.policyRevision === e.policyRevision && policy.snapshot.digest === e.templateDigest;
}

export class ProductLabelBook {
  private readonly jobs = new Map<string, Job>();
  // Which job each accepted event belongs to.
  private readonly eventJobs = new Map<string, string>();
  private readonly log: FoldedLabelEvent[] = [];

  clear(): void {
    this.jobs.clear();
    this.eventJobs.clear();
    this.log.length = 0;
  }

  /** Every event folded, in the order it arrived. */
  events(): FoldedLabelEvent[] {
    return this.log.map((e) => ({ ...e }));
  }

  /** Folds one new batch's events in order; answers its receipt. */
  fold(deviceId: string, batchId: string, events: Json[], world: LabelWorld): ProductLabelReceipt {
    const receipt: ProductLabelReceipt = { protocol: LABEL_PROTOCOL, acceptedEventIds: [], quarantined: [] };
    for (const event of events) {
      const code = this.apply(deviceId, event, world);
      const eventId = String(event.eventId);
      if (code === null) receipt.acceptedEventIds.push(eventId);
      else receipt.quarantined.push({ eventId, code });
      this.log.push({ batchId, deviceId, event, outcome: code === null ? "accepted" : "quarantined", code });
    }
    return receipt;
  }

  // Null when the event is accepted, else the reason it is not.
  private apply(deviceId: string, e: Json, world: LabelWorld): LabelQuarantineCode | null {
    const eventId = String(e.eventId);
    const content = JSON.stringify(Object.keys(e).sort().map((k) => [k, e[k]]));
    const earlier = this.eventJobs.get(eventId);
    if (earlier !== undefined) {
      const job = this.jobs.get(earlier)!;
      if (job.deviceId !== deviceId) return "ownership_conflict";
      return job.events.get(eventId) === content ? null : "invalid_transition";
    }
    const shiftId = String(e.shiftId);
    const policy = world.policyOf(shiftId);
    if (policy === undefined) return "parent_missing";
    if (!policyMatches(policy, e)) return "policy_mismatch";
    const required = (policy as Json).verification === "required";
    const jobId = String(e.jobId);
    const job = this.jobs.get(jobId);
    if (job && job.deviceId !== deviceId) return "ownership_conflict";
    if (!job) {
      const owner = world.codeOwner(String(e.codeHash), shiftId);
      if (owner !== undefined && owner !== deviceId) return "ownership_conflict";
      if ([...this.jobs.values()].some((j) => j.shiftId === shiftId && j.codeHash === e.codeHash && j.deviceId !== deviceId)) return "ownership_conflict";
      if (e.sequence !== 1) return "parent_missing";
      if (!world.hasAcceptingScan(deviceId, shiftId, String(e.codeHash), String(e.acceptedAt))) return "parent_missing";
    } else {
      const latest = job.projection.latestSequence;
      if ((e.sequence as number) > latest + 1) return "sequence_gap";
      if ((e.sequence as number) <= latest) return "invalid_transition";
    }
    const next = follow(job?.projection ?? null, e, required);
    if (next === null) return "invalid_transition";
    const kept = job ?? { deviceId, shiftId, codeHash: String(e.codeHash), projection: next, events: new Map<string, string>() };
    kept.projection = next;
    kept.events.set(eventId, content);
    this.jobs.set(jobId, kept);
    this.eventJobs.set(eventId, jobId);
    return null;
  }
}
