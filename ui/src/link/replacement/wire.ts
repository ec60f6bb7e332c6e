// The device replacement records the station exchanges with the server:
// the intent and its tombstone, the closure it acknowledges, and the
// readiness report with its answer. The readiness report is also the body of
// the evidence recovery report of a device paired again. Every record is
// strict: a member it does not know, or one of the wrong type, refuses the
// whole record. UUIDs come out lower-cased and timestamps as ISO-8601 UTC.

export const MAX_REPORT_ENTRIES = 1_000;

export const PENDING_CHANNELS = ["scans", "inventories", "shiftClosures", "productLabels", "boxes", "exceptions"] as const;
export type PendingChannel = (typeof PENDING_CHANNELS)[number];
export const MEASURED_CHANNELS = [...PENDING_CHANNELS, "conflicts", "unknownPrints"] as const;
export type MeasuredChannel = (typeof MEASURED_CHANNELS)[number];

export const READINESS_REASONS = [
  "pending_scans",
  "pending_inventories",
  "pending_shift_closures",
  "pending_product_labels",
  "pending_boxes",
  "pending_exceptions",
  "conflicts",
  "unknown_prints",
  "active_tasks",
  "installed_grants",
  "client_upgrade_required",
  "credential_epoch_mismatch",
  "facts_changed",
  "report_stale",
] as const;
export type ReadinessReason = (typeof READINESS_REASONS)[number];

export const WIRE_TEXT = {
  expiry: "Intent expiry must follow its request",
  activeTasks: "Active tasks must be unique",
  installedGrants: "Installed grants must be unique",
  unsupportedChannels: "Unsupported channels must be unique",
  reasons: "Reasons must be unique",
  unsupportedBlocks: "Unsupported required channels block readiness",
  unsupportedReason: "Unsupported required channels require a client upgrade reason",
} as const;

export class ReplacementWireError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ReplacementWireError";
  }
}

export type Count = number | "unsupported";

export interface ReplacementIntent {
  intentId: string;
  preparationId: string;
  credentialEpoch: number;
  preparationRevision: number;
  requestedAt: string;
  expiresAt: string;
}

export interface ReplacementTombstone {
  version: 1;
  state: "cancelled" | "closed";
  intentId: string;
  preparationId: string;
  credentialEpoch: number;
  preparationRevision: number;
  closedAt: string;
}

export type ReplacementIntentAnswer =
  | { version: 1; state: "none" }
  | { version: 1; state: "active"; intent: ReplacementIntent }
  | ReplacementTombstone;

export interface ClosureRequest {
  requestId: string;
  tombstone: ReplacementTombstone;
}

export interface ClosureAnswer extends ClosureRequest {
  acknowledgedAt: string;
}

export interface ActiveTask {
  taskId: string;
  kind: "shift" | "inventory";
}

export interface ReadinessReport {
  requestId: string;
  intentId: string;
  credentialEpoch: number;
  reportSequence: number;
  clientBuild: string;
  storageRevision: number;
  pending: Record<PendingChannel, Count>;
  conflicts: Count;
  unknownPrints: Count;
  activeTasks: ActiveTask[];
  installedGrants: { grantId: string }[];
  journal: { digest: string; highestSequence: number };
}

export type ReadinessEligibility = { status: "eligible"; reasons: [] } | { status: "blocked"; reasons: ReadinessReason[] };

export interface ReadinessResponse {
  requestId: string;
  intentId: string;
  receivedAt: string;
  unsupportedChannels: MeasuredChannel[];
  eligibility: ReadinessEligibility;
}

// --- member checks -------------------------------------------------------

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const DIGEST = /^[0-9a-f]{64}$/;
const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:?\d{2})?$/i;

function fail(record: string, member: string): never {
  throw new ReplacementWireError(`${record}: ${member} is malformed`);
}

function exact(value: unknown, record: string, members: readonly string[]): Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new ReplacementWireError(`${record} must be an object`);
  for (const key of Object.keys(value)) {
    if (!members.includes(key)) throw new ReplacementWireError(`${record}: unknown member ${key.slice(0, 64)}`);
  }
  for (const key of members) {
    if (!Object.prototype.hasOwnProperty.call(value, key)) throw new ReplacementWireError(`${record}: ${key} is missing`);
  }
  return value as Record<string, unknown>;
}

function uuid(o: Record<string, unknown>, record: string, member: string): string {
  const v = o[member];
  if (typeof v !== "string" || !UUID.test(v)) fail(record, member);
  return v.toLowerCase();
}

function positive(o: Record<string, unknown>, record: string, member: string): number {
  const v = o[member];
  if (!Number.isSafeInteger(v) || (v as number) < 1) fail(record, member);
  return v as number;
}

function natural(o: Record<string, unknown>, record: string, member: string): number {
  const v = o[member];
  if (!Number.isSafeInteger(v) || (v as number) < 0) fail(record, member);
  return v as number;
}

/** An ISO-8601 text (blank or "T" between date and time, no zone read as UTC) as ISO-8601 UTC; null when it is not one. */
export function normalizeTimestamp(value: unknown): string | null {
  if (typeof value !== "string" || value.length > 40) return null;
  const m = TIMESTAMP.exec(value);
  if (!m) return null;
  const [, y, mo, d, h, mi, s = "0", frac = "", zone = "Z"] = m;
  const year = Number(y), month = Number(mo), day = Number(d), hour = Number(h), minute = Number(mi), second = Number(s);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  // setUTCFullYear keeps the years 0 to 99 as written (Date.UTC would move them into 1900-1999).
  const calendar = new Date(0);
  calendar.setUTCFullYear(year, month - 1, day);
  if (calendar.getUTCDate() !== day || calendar.getUTCMonth() !== month - 1) return null;
  const utc = calendar.getTime() + ((hour * 60 + minute) * 60 + second) * 1000 + Number(frac.padEnd(3, "0").slice(0, 3));
  let offset = 0;
  if (zone.toUpperCase() !== "Z") {
    const digits = zone.replace(":", "");
    const zh = Number(digits.slice(1, 3)), zm = Number(digits.slice(3, 5));
    if (zh > 23 || zm > 59) return null;
    offset = (digits[0] === "-" ? -1 : 1) * (zh * 60 + zm) * 60_000;
  }
  const at = new Date(utc - offset);
  return Number.isNaN(at.getTime()) ? null : at.toISOString();
}

function timestamp(o: Record<string, unknown>, record: string, member: string): string {
  const v = normalizeTimestamp(o[member]);
  if (v === null) fail(record, member);
  return v;
}

function count(v: unknown, record: string, member: string): Count {
  if (v === "unsupported") return v;
  if (!Number.isSafeInteger(v) || (v as number) < 0) fail(record, member);
  return v as number;
}

function list(o: Record<string, unknown>, record: string, member: string, max: number): unknown[] {
  const v = o[member];
  if (!Array.isArray(v) || v.length > max) fail(record, member);
  return v;
}

function unique<T>(items: T[], key: (item: T) => string, text: string): T[] {
  if (new Set(items.map(key)).size !== items.length) throw new ReplacementWireError(text);
  return items;
}

// --- records -------------------------------------------------------------

export function parseReplacementIntent(value: unknown): ReplacementIntent {
  const R = "ReplacementIntent";
  const o = exact(value, R, ["intentId", "preparationId", "credentialEpoch", "preparationRevision", "requestedAt", "expiresAt"]);
  const intent: ReplacementIntent = {
    intentId: uuid(o, R, "intentId"),
    preparationId: uuid(o, R, "preparationId"),
    credentialEpoch: positive(o, R, "credentialEpoch"),
    preparationRevision: positive(o, R, "preparationRevision"),
    requestedAt: timestamp(o, R, "requestedAt"),
    expiresAt: timestamp(o, R, "expiresAt"),
  };
  if (Date.parse(intent.expiresAt) <= Date.parse(intent.requestedAt)) throw new ReplacementWireError(WIRE_TEXT.expiry);
  return intent;
}

export function parseReplacementTombstone(value: unknown): ReplacementTombstone {
  const R = "ReplacementTombstone";
  const o = exact(value, R, ["version", "state", "intentId", "preparationId", "credentialEpoch", "preparationRevision", "closedAt"]);
  if (o.version !== 1) fail(R, "version");
  if (o.state !== "cancelled" && o.state !== "closed") fail(R, "state");
  return {
    version: 1,
    state: o.state,
    intentId: uuid(o, R, "intentId"),
    preparationId: uuid(o, R, "preparationId"),
    credentialEpoch: positive(o, R, "credentialEpoch"),
    preparationRevision: positive(o, R, "preparationRevision"),
    closedAt: timestamp(o, R, "closedAt"),
  };
}

export function parseReplacementIntentAnswer(value: unknown): ReplacementIntentAnswer {
  const R = "ReplacementIntentAnswer";
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new ReplacementWireError(`${R} must be an object`);
  const state = (value as Record<string, unknown>).state;
  if (state === "none") {
    const o = exact(value, R, ["version", "state"]);
    if (o.version !== 1) fail(R, "version");
    return { version: 1, state: "none" };
  }
  if (state === "active") {
    const o = exact(value, R, ["version", "state", "intent"]);
    if (o.version !== 1) fail(R, "version");
    return { version: 1, state: "active", intent: parseReplacementIntent(o.intent) };
  }
  if (state === "cancelled" || state === "closed") return parseReplacementTombstone(value);
  fail(R, "state");
}

export function parseClosureAnswer(value: unknown): ClosureAnswer {
  const R = "ClosureAnswer";
  const o = exact(value, R, ["requestId", "tombstone", "acknowledgedAt"]);
  return {
    requestId: uuid(o, R, "requestId"),
    tombstone: parseReplacementTombstone(o.tombstone),
    acknowledgedAt: timestamp(o, R, "acknowledgedAt"),
  };
}

function parseActiveTask(value: unknown): ActiveTask {
  const R = "ReadinessReport.activeTasks";
  const o = exact(value, R, ["taskId", "kind"]);
  if (o.kind !== "shift" && o.kind !== "inventory") fail(R, "kind");
  return { taskId: uuid(o, R, "taskId"), kind: o.kind };
}

export function parseReadinessReport(value: unknown): ReadinessReport {
  const R = "ReadinessReport";
  const o = exact(value, R, [
    "requestId",
    "intentId",
    "credentialEpoch",
    "reportSequence",
    "clientBuild",
    "storageRevision",
    "pending",
    "conflicts",
    "unknownPrints",
    "activeTasks",
    "installedGrants",
    "journal",
  ]);
  const build = typeof o.clientBuild === "string" ? o.clientBuild.trim() : "";
  if (build.length < 1 || build.length > 100) fail(R, "clientBuild");
  const p = exact(o.pending, `${R}.pending`, PENDING_CHANNELS);
  const pending = Object.fromEntries(PENDING_CHANNELS.map((c) => [c, count(p[c], `${R}.pending`, c)])) as Record<PendingChannel, Count>;
  const activeTasks = unique(
    list(o, R, "activeTasks", MAX_REPORT_ENTRIES).map(parseActiveTask),
    (t) => `${t.kind}\u0000${t.taskId}`,
    WIRE_TEXT.activeTasks,
  );
  const installedGrants = unique(
    list(o, R, "installedGrants", MAX_REPORT_ENTRIES).map((g) => ({ grantId: uuid(exact(g, `${R}.installedGrants`, ["grantId"]), R, "grantId") })),
    (g) => g.grantId,
    WIRE_TEXT.installedGrants,
  );
  const j = exact(o.journal, `${R}.journal`, ["digest", "highestSequence"]);
  if (typeof j.digest !== "string" || !DIGEST.test(j.digest)) fail(`${R}.journal`, "digest");
  return {
    requestId: uuid(o, R, "requestId"),
    intentId: uuid(o, R, "intentId"),
    credentialEpoch: positive(o, R, "credentialEpoch"),
    reportSequence: natural(o, R, "reportSequence"),
    clientBuild: build,
    storageRevision: positive(o, R, "storageRevision"),
    pending,
    conflicts: count(o.conflicts, R, "conflicts"),
    unknownPrints: count(o.unknownPrints, R, "unknownPrints"),
    activeTasks,
    installedGrants,
    journal: { digest: j.digest, highestSequence: natural(j, `${R}.journal`, "highestSequence") },
  };
}

export function parseReadinessResponse(value: unknown): ReadinessResponse {
  const R = "ReadinessResponse";
  const o = exact(value, R, ["requestId", "intentId", "receivedAt", "unsupportedChannels", "eligibility"]);
  const channels = list(o, R, "unsupportedChannels", MEASURED_CHANNELS.length + 1).map((c) => {
    if (!(MEASURED_CHANNELS as readonly unknown[]).includes(c)) fail(R, "unsupportedChannels");
    return c as MeasuredChannel;
  });
  unique(channels, (c) => c, WIRE_TEXT.unsupportedChannels);
  const e = exact(o.eligibility, `${R}.eligibility`, ["status", "reasons"]);
  if (e.status !== "eligible" && e.status !== "blocked") fail(`${R}.eligibility`, "status");
  const reasons = list(e, `${R}.eligibility`, "reasons", READINESS_REASONS.length + 1).map((r) => {
    if (!(READINESS_REASONS as readonly unknown[]).includes(r)) fail(`${R}.eligibility`, "reasons");
    return r as ReadinessReason;
  });
  unique(reasons, (r) => r, WIRE_TEXT.reasons);
  let eligibility: ReadinessEligibility;
  if (e.status === "eligible") {
    if (reasons.length !== 0) fail(`${R}.eligibility`, "reasons");
    eligibility = { status: "eligible", reasons: [] };
  } else {
    if (reasons.length < 1 || reasons.length > READINESS_REASONS.length) fail(`${R}.eligibility`, "reasons");
    eligibility = { status: "blocked", reasons };
  }
  if (channels.length > 0) {
    if (eligibility.status !== "blocked") throw new ReplacementWireError(WIRE_TEXT.unsupportedBlocks);
    if (!eligibility.reasons.includes("client_upgrade_required")) throw new ReplacementWireError(WIRE_TEXT.unsupportedReason);
  }
  return {
    requestId: uuid(o, R, "requestId"),
    intentId: uuid(o, R, "intentId"),
    receivedAt: timestamp(o, R, "receivedAt"),
    unsupportedChannels: channels,
    eligibility,
  };
}

/** The build text of the reports: "station:" and the application version, or "station:unknown". */
export function replacementClientBuild(version: string | null | undefined): string {
  const v = typeof version === "string" ? version.trim() : "";
  const text = v === "" ? "station:unknown" : `station:${v}`;
  return text.length > 100 ? text.slice(0, 100) : text;
}
