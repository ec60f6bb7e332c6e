// What the station remembers of its update checks, in `station_meta`, so
// the shell can tell how old an offered update is across restarts.
import type { StationDb } from "../store/station-db";
import type { UpdateSeverity } from "../foundation/texts/codeKeys";
import { FUTURE_SLACK_MS, hasExactKeys, isCanonicalTimestamp, parseReleaseVersion } from "./wire";

export const UPDATE_STATE_KEY = "station_update_state_v1";
export const MAX_RECORD_BYTES = 2048;
export const CHECK_INTERVAL_MS = 86_400_000;
const URGENT_MS = 2_592_000_000;
const WARN_MS = 604_800_000;

export interface AvailableUpdate {
  version: string;
  publishedAt: string;
}

export interface UpdateCheckRecord {
  schemaVersion: 1;
  lastAttemptAt: string | null;
  lastSuccessfulCheckAt: string | null;
  available: AvailableUpdate | null;
}

export const emptyUpdateRecord: UpdateCheckRecord = Object.freeze({
  schemaVersion: 1,
  lastAttemptAt: null,
  lastSuccessfulCheckAt: null,
  available: null,
});

export const INVALID_UPDATE_STATE = "invalid station update state";

function timestampOk(value: unknown, nowMs: number): boolean {
  if (value === null) return true;
  return isCanonicalTimestamp(value) && Date.parse(value) - nowMs <= FUTURE_SLACK_MS;
}

/** The record in its checked form; throws "invalid station update state". */
export function checkUpdateRecord(value: unknown, nowMs: number): UpdateCheckRecord {
  const fail = () => new Error(INVALID_UPDATE_STATE);
  if (!hasExactKeys(value, ["schemaVersion", "lastAttemptAt", "lastSuccessfulCheckAt", "available"])) throw fail();
  if (value.schemaVersion !== 1) throw fail();
  if (!timestampOk(value.lastAttemptAt, nowMs) || !timestampOk(value.lastSuccessfulCheckAt, nowMs)) throw fail();
  const available = value.available;
  if (available !== null) {
    if (!hasExactKeys(available, ["version", "publishedAt"])) throw fail();
    if (parseReleaseVersion(available.version) === null) throw fail();
    if (available.publishedAt === null || !timestampOk(available.publishedAt, nowMs)) throw fail();
  }
  return {
    schemaVersion: 1,
    lastAttemptAt: value.lastAttemptAt as string | null,
    lastSuccessfulCheckAt: value.lastSuccessfulCheckAt as string | null,
    available: available === null ? null : { version: available.version as string, publishedAt: available.publishedAt as string },
  };
}

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The stored record, or null when none is stored or it cannot be trusted. */
export async function readUpdateRecord(db: StationDb, nowMs: number): Promise<UpdateCheckRecord | null> {
  const rows = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [UPDATE_STATE_KEY]);
  const value = rows[0]?.value;
  if (typeof value !== "string" || utf8Length(value) > MAX_RECORD_BYTES) return null;
  try {
    return checkUpdateRecord(JSON.parse(value), nowMs);
  } catch {
    return null;
  }
}

export async function writeUpdateRecord(db: StationDb, record: UpdateCheckRecord, nowMs: number): Promise<void> {
  const text = JSON.stringify(checkUpdateRecord(record, nowMs));
  if (utf8Length(text) > MAX_RECORD_BYTES) throw new Error(INVALID_UPDATE_STATE);
  await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [UPDATE_STATE_KEY, text]);
}

export function updateSeverity(record: UpdateCheckRecord | null, nowMs: number): UpdateSeverity {
  if (record === null || record.available === null) return "none";
  const published = Date.parse(record.available.publishedAt);
  if (!Number.isFinite(published)) return "none";
  const age = nowMs - published;
  if (age < 0) return "none";
  if (age >= URGENT_MS) return "urgent";
  if (age >= WARN_MS) return "warn";
  return "info";
}

/** Whether an unforced check should run now. */
export function checkDue(record: UpdateCheckRecord | null, nowMs: number): boolean {
  const last = record?.lastAttemptAt ?? null;
  return last === null || nowMs - Date.parse(last) >= CHECK_INTERVAL_MS;
}
