// What the three update commands may answer, reject with and send as
// progress, checked strictly: the native side is trusted with nothing, and
// anything outside these forms stops the operation.

export type UpdateOrigin = "yandex" | "github";
export type DiscoveryFallbackReason = "primary-unavailable" | "primary-metadata-invalid";
export type FallbackKind = "http" | "metadata" | "network" | "timeout";

export const NATIVE_UPDATE_CODES = [
  "origins-unavailable",
  "origin-mismatch",
  "integrity-failed",
  "policy-denied",
  "check-superseded",
  "candidate-invalid",
  "candidate-expired",
  "installation-failed",
  "internal",
] as const;
export type NativeUpdateCode = (typeof NATIVE_UPDATE_CODES)[number];

/** A rejection of an update command in its checked form. */
export class StationUpdaterCommandError extends Error {
  override readonly name = "StationUpdaterCommandError";
  constructor(
    readonly code: NativeUpdateCode,
    readonly retryable: boolean,
  ) {
    super("station update request failed");
  }
}

export type CheckKind = "result" | "error" | "progress";

/** A command answer, rejection or progress message outside its form. */
export class InvalidUpdateMessageError extends Error {
  constructor(readonly kind: CheckKind) {
    super(`invalid station update ${kind}`);
  }
}

export const MAX_PACKAGE_BYTES = 536_870_912;
export const FUTURE_SLACK_MS = 300_000;
const MAX_CANDIDATE_ID_BYTES = 128;

// ---------------------------------------------------------------- values

export const releaseVersionPattern = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-beta\.([1-9]\d*))?$/;

export interface ReleaseVersion {
  major: number;
  minor: number;
  patch: number;
  /** 0 for a release that is not a beta. */
  beta: number;
}

export function parseReleaseVersion(text: unknown): ReleaseVersion | null {
  if (typeof text !== "string") return null;
  const m = releaseVersionPattern.exec(text);
  if (!m) return null;
  const parts = [m[1], m[2], m[3], m[4] ?? "0"].map(Number);
  if (!parts.every(Number.isSafeInteger)) return null;
  const [major, minor, patch, beta] = parts as [number, number, number, number];
  return { major, minor, patch, beta };
}

/** Negative, zero or positive; versions of different kinds are never compared (null). */
export function compareReleaseVersions(a: ReleaseVersion, b: ReleaseVersion): number | null {
  if ((a.beta === 0) !== (b.beta === 0)) return null;
  return a.major - b.major || a.minor - b.minor || a.patch - b.patch || a.beta - b.beta;
}

/** The one text form of a timestamp: ISO-8601 UTC with milliseconds. */
export function isCanonicalTimestamp(text: unknown): text is string {
  if (typeof text !== "string" || text.length !== 24) return false;
  const ms = Date.parse(text);
  return Number.isFinite(ms) && new Date(ms).toISOString() === text;
}

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;
const DAYS_IN_MONTH = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

/**
 * A release date as the native side accepts it (RFC 3339, any offset,
 * optional fraction, a leap second read as the second before) in the
 * canonical form, or null.
 */
export function canonicalPublishedAt(text: unknown): string | null {
  if (typeof text !== "string" || text.length > 64) return null;
  const m = RFC3339.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (month < 1 || month > 12 || day < 1 || day > DAYS_IN_MONTH[month - 1]!) return null;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  if (month === 2 && day === 29 && !leap) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  let offsetMinutes = 0;
  if (m[9] !== undefined) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return null;
    offsetMinutes = (m[9] === "+" ? 1 : -1) * (oh * 60 + om);
  }
  const millis = m[7] === undefined ? 0 : Number(m[7].slice(0, 3).padEnd(3, "0"));
  const d = new Date(0);
  // setUTCFullYear, unlike Date.UTC, leaves the years 0 to 99 as they are.
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, Math.min(second, 59), millis);
  return toIso(d.getTime() - offsetMinutes * 60_000);
}

function toIso(ms: number): string | null {
  if (!Number.isFinite(ms)) return null;
  const iso = new Date(ms).toISOString();
  return iso.length === 24 ? iso : null;
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** A plain object whose own keys are exactly `keys`. */
export function hasExactKeys(value: unknown, keys: readonly string[]): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== null) return false;
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(value, k));
}

// ---------------------------------------------------------------- rejections

export function isRetryableCode(code: NativeUpdateCode): boolean {
  return code === "origins-unavailable";
}

/** A command's rejection as its checked error, or the check failure of kind error. */
export function readRejection(value: unknown): Error {
  if (!hasExactKeys(value, ["code", "retryable"])) return new InvalidUpdateMessageError("error");
  const { code, retryable } = value;
  if (typeof code !== "string" || !(NATIVE_UPDATE_CODES as readonly string[]).includes(code)) return new InvalidUpdateMessageError("error");
  if (retryable !== isRetryableCode(code as NativeUpdateCode)) return new InvalidUpdateMessageError("error");
  return new StationUpdaterCommandError(code as NativeUpdateCode, retryable);
}

// ---------------------------------------------------------------- check answer

export interface CheckAnswer {
  candidateId: string;
  currentVersion: string;
  version: string;
  /** In the canonical form, whatever form the feed wrote it in. */
  publishedAt: string;
  origin: UpdateOrigin;
  fallbackReason: DiscoveryFallbackReason | null;
}

const CHECK_KEYS = ["candidateId", "currentVersion", "version", "publishedAt", "selectedOrigin", "fallbackReason"] as const;

/** The candidate id of an answer, when it carries a valid one (so it can be closed). */
export function candidateIdOf(value: unknown): string | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const id = (value as Record<string, unknown>).candidateId;
  return typeof id === "string" && id.length > 0 && utf8Length(id) <= MAX_CANDIDATE_ID_BYTES ? id : null;
}

/** Checks a non-null answer of `station_update_check`; throws the result check failure. */
export function readCheckAnswer(value: unknown, nowMs: number): CheckAnswer {
  const fail = () => new InvalidUpdateMessageError("result");
  if (!hasExactKeys(value, CHECK_KEYS)) throw fail();
  const candidateId = candidateIdOf(value);
  if (candidateId === null) throw fail();
  const current = parseReleaseVersion(value.currentVersion);
  const offered = parseReleaseVersion(value.version);
  if (!current || !offered) throw fail();
  const order = compareReleaseVersions(offered, current);
  if (order === null || order <= 0) throw fail();
  const publishedAt = canonicalPublishedAt(value.publishedAt);
  if (publishedAt === null || Date.parse(publishedAt) - nowMs > FUTURE_SLACK_MS) throw fail();
  const origin = value.selectedOrigin;
  if (origin !== "yandex" && origin !== "github") throw fail();
  const reason = value.fallbackReason;
  if (reason !== null && reason !== "primary-unavailable" && reason !== "primary-metadata-invalid") throw fail();
  if (origin === "yandex" && reason !== null) throw fail();
  return {
    candidateId,
    currentVersion: value.currentVersion as string,
    version: value.version as string,
    publishedAt,
    origin,
    fallbackReason: reason,
  };
}

// ---------------------------------------------------------------- progress

export type ProgressMessage =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Fallback"; data: { from: "yandex"; to: "github"; reason: FallbackKind } }
  | { event: "Finished" };

const FALLBACK_KINDS: readonly string[] = ["http", "metadata", "network", "timeout"];

function isByteCount(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= MAX_PACKAGE_BYTES;
}

/** Checks the form of one progress message; throws the progress check failure. */
export function readProgressMessage(value: unknown): ProgressMessage {
  const fail = () => new InvalidUpdateMessageError("progress");
  if (hasExactKeys(value, ["event"])) {
    if (value.event === "Finished") return { event: "Finished" };
    throw fail();
  }
  if (!hasExactKeys(value, ["event", "data"])) throw fail();
  const data = value.data;
  switch (value.event) {
    case "Started":
      if (!hasExactKeys(data, ["contentLength"])) throw fail();
      if (data.contentLength !== null && !isByteCount(data.contentLength)) throw fail();
      return { event: "Started", data: { contentLength: data.contentLength } };
    case "Progress":
      if (!hasExactKeys(data, ["chunkLength"]) || !isByteCount(data.chunkLength)) throw fail();
      return { event: "Progress", data: { chunkLength: data.chunkLength } };
    case "Fallback":
      if (!hasExactKeys(data, ["from", "to", "reason"])) throw fail();
      if (data.from !== "yandex" || data.to !== "github") throw fail();
      if (typeof data.reason !== "string" || !FALLBACK_KINDS.includes(data.reason)) throw fail();
      return { event: "Fallback", data: { from: "yandex", to: "github", reason: data.reason as FallbackKind } };
    default:
      throw fail();
  }
}

/** The order of one download's progress messages; `apply` throws when a message breaks it. */
export class ProgressSequence {
  private startedPrimary = false;
  private startedPeer = false;
  private inFallback = false;
  private peerProgress = false;
  private bytes = 0;
  private length: number | null = null;
  private done = false;

  get finished(): boolean {
    return this.done;
  }

  apply(message: ProgressMessage): void {
    const fail = () => new InvalidUpdateMessageError("progress");
    if (this.done) throw fail();
    switch (message.event) {
      case "Started": {
        if (!this.inFallback) {
          if (this.startedPrimary) throw fail();
          this.startedPrimary = true;
        } else {
          if (this.startedPeer || this.peerProgress) throw fail();
          this.startedPeer = true;
        }
        const n = message.data.contentLength;
        if (n !== null) {
          if (this.length !== null && n !== this.length) throw fail();
          if (n < this.bytes) throw fail();
          this.length = n;
        }
        return;
      }
      case "Fallback":
        if (this.inFallback) throw fail();
        if (this.length !== null && this.bytes >= this.length) throw fail();
        this.inFallback = true;
        return;
      case "Progress": {
        if (!this.startedPrimary && !this.startedPeer) throw fail();
        const next = this.bytes + message.data.chunkLength;
        if (!Number.isSafeInteger(next) || next > MAX_PACKAGE_BYTES) throw fail();
        if (this.length !== null && next > this.length) throw fail();
        this.bytes = next;
        if (this.inFallback) this.peerProgress = true;
        return;
      }
      case "Finished":
        if (!this.startedPrimary && !this.startedPeer) throw fail();
        if (this.bytes < 1) throw fail();
        if (this.length !== null && this.bytes !== this.length) throw fail();
        this.done = true;
        return;
    }
  }
}
