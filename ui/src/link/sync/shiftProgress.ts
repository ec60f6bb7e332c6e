// How many units the whole line has accepted in the watched shift, as the
// server last counted them: a display aid for the work screen, fetched at
// most every 15 s, paused for ten minutes when the server does not know the
// route or the shift, and kept across restarts in `station_meta`.
import { apiPath, StationApiError, type StationApiClient } from "../api";
import type { StationDb } from "../../store/station-db";
import type { FollowUpGuard } from "./conflicts";

export const SHIFT_PROGRESS_KEY = "shift_progress";
export const SHIFT_PROGRESS_REFRESH_MS = 15_000;
export const SHIFT_PROGRESS_NOT_FOUND_MS = 600_000;
export const SHIFT_PROGRESS_STALE_MS = 120_000;

export interface ShiftProgressAnswer {
  shiftId: string;
  acceptedUnits: number;
  deviceAcceptedUnits: number;
  asOf: string;
}

export interface ShiftProgressSnapshot extends ShiftProgressAnswer {
  /** When the station fetched it (ISO-8601). */
  fetchedAt: string;
}

export const shiftProgressPath = (shiftId: string) => apiPath`/station/shifts/${shiftId}/progress`;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const count = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const filled = (v: unknown): v is string => typeof v === "string" && v !== "";

/** The answer's four members when they keep the rules (this station's units never above the line's), else null. */
export function checkShiftProgressAnswer(value: unknown): ShiftProgressAnswer | null {
  if (!isRecord(value)) return null;
  const { shiftId, acceptedUnits, deviceAcceptedUnits, asOf } = value;
  if (!filled(shiftId) || !count(acceptedUnits) || !count(deviceAcceptedUnits) || !filled(asOf)) return null;
  if (deviceAcceptedUnits > acceptedUnits) return null;
  return { shiftId, acceptedUnits, deviceAcceptedUnits, asOf };
}

/** A stored snapshot: the answer's rules and a fetch time that parses. */
export function checkShiftProgressSnapshot(value: unknown): ShiftProgressSnapshot | null {
  const answer = checkShiftProgressAnswer(value);
  if (answer === null || !isRecord(value)) return null;
  const { fetchedAt } = value;
  if (!filled(fetchedAt) || !Number.isFinite(Date.parse(fetchedAt))) return null;
  return { ...answer, fetchedAt };
}

export interface ShiftProgressCache {
  /** Watches another shift (or none) and allows an immediate refresh. */
  watch(shiftId: string | null): void;
  /** The snapshot of the watched shift, or null. */
  current(): ShiftProgressSnapshot | null;
  /**
   * Fetches the watched shift's progress unless one was asked for within
   * 15 s or a not-found pause runs. `isCurrent` tells whether the caller
   * still wants the answer when it arrives.
   */
  refresh(isCurrent?: () => boolean): Promise<void>;
}

type ProgressDb = Pick<StationDb, "all" | "run">;

async function loadSnapshot(db: ProgressDb): Promise<ShiftProgressSnapshot | null> {
  try {
    const [row] = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [SHIFT_PROGRESS_KEY]);
    return typeof row?.value === "string" ? checkShiftProgressSnapshot(JSON.parse(row.value)) : null;
  } catch {
    // An unreadable snapshot is no snapshot; the next fetch replaces it.
    return null;
  }
}

export function createShiftProgressCache(
  db: ProgressDb,
  client: Pick<StationApiClient, "get">,
  clock: () => number = Date.now,
  guard: Pick<FollowUpGuard, "write"> = {},
): ShiftProgressCache {
  const write = guard.write ?? (<T>(w: () => Promise<T>) => w());
  let snapshot: ShiftProgressSnapshot | null = null;
  const loaded = loadSnapshot(db).then((s) => {
    // A fetch that finished first is newer than what was stored.
    snapshot ??= s;
  });
  let watched: string | null = null;
  let lastAttempt: number | null = null;
  let notFoundUntil: number | null = null;

  return {
    watch(shiftId) {
      if (shiftId === watched) return;
      watched = shiftId;
      lastAttempt = null;
    },
    current() {
      return snapshot !== null && watched !== null && snapshot.shiftId === watched ? snapshot : null;
    },
    async refresh(isCurrent = () => true) {
      await loaded;
      const shiftId = watched;
      const now = clock();
      if (shiftId === null) return;
      if (lastAttempt !== null && now - lastAttempt < SHIFT_PROGRESS_REFRESH_MS) return;
      if (notFoundUntil !== null && now < notFoundUntil) return;
      lastAttempt = now;
      let answer: unknown;
      try {
        answer = await client.get(shiftProgressPath(shiftId), true);
      } catch (err) {
        if (err instanceof StationApiError && err.status === 404) {
          notFoundUntil = clock() + SHIFT_PROGRESS_NOT_FOUND_MS;
          return;
        }
        throw err;
      }
      const checked = checkShiftProgressAnswer(answer);
      if (checked === null || checked.shiftId !== shiftId || !isCurrent() || watched !== shiftId) return;
      const fresh: ShiftProgressSnapshot = { ...checked, fetchedAt: new Date(clock()).toISOString() };
      await write(() => db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES (?, ?)", [SHIFT_PROGRESS_KEY, JSON.stringify(fresh)]));
      snapshot = fresh;
    },
  };
}

export interface ShiftProgress {
  scope: "terminal" | "all";
  total: number;
  planned: number | null;
  /** The share of the plan done, 0 to 1, or null without a plan. */
  planRatio: number | null;
  /** This station's own count, when other stations counted too. */
  terminal: number | null;
  /** When the other stations' figures were fetched, once they are old. */
  othersAsOf: string | null;
}

export interface ShiftProgressInput {
  shiftId: string;
  snapshot: ShiftProgressSnapshot | null;
  /** Units accepted by this station. */
  local: number;
  plannedQty: number | null;
  nowMs: number;
}

export function computeShiftProgress({ shiftId, snapshot, local, plannedQty, nowMs }: ShiftProgressInput): ShiftProgress {
  const planned = plannedQty !== null && plannedQty > 0 ? plannedQty : null;
  const ratio = (n: number) => (planned === null ? null : Math.min(1, n / planned));
  if (snapshot === null || snapshot.shiftId !== shiftId) {
    return { scope: "terminal", total: local, planned, planRatio: ratio(local), terminal: null, othersAsOf: null };
  }
  const others = Math.max(0, snapshot.acceptedUnits - snapshot.deviceAcceptedUnits);
  const total = others + local;
  const fetchedAt = Date.parse(snapshot.fetchedAt);
  const old = Number.isFinite(fetchedAt) && nowMs - fetchedAt > SHIFT_PROGRESS_STALE_MS;
  return {
    scope: "all",
    total,
    planned,
    planRatio: ratio(total),
    terminal: others > 0 ? local : null,
    othersAsOf: others > 0 && old ? snapshot.fetchedAt : null,
  };
}

/** What a shift record names a shift by. */
export interface NamedShift {
  number?: string | null;
  productName?: string | null;
}

/** The shift's label: none without an active shift; its number, else its product name; without a record, its id. */
export function shiftDisplayName(shift: NamedShift | null | undefined, activeShiftId: string | null | undefined): string | null {
  if (activeShiftId === null || activeShiftId === undefined || activeShiftId === "") return null;
  if (!shift) return activeShiftId;
  if (shift.number) return shift.number;
  if (shift.productName) return shift.productName;
  return activeShiftId;
}
