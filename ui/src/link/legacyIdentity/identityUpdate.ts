// The identity update of a legacy enrolment, as the application root runs
// it: one attempt at a time, begun as a configuration transition and
// published only while that transition is the current one and the
// enrolment is still the one it started from. A key the server refuses is
// never tried again; a revoked one is sealed and removed, the local work
// kept for service.
import type { RecoveryOwnerState as RecoveryState, RecoverySummary } from "../recovery";
import { sha256Hex } from "../../devices/codes/digest";
import type { StationDb } from "../../store/station-db";
import { isCredentialRevoked, StationApiError, type StationApiClient } from "../api";
import type { ConfigTransitionQueue } from "../configTransitions";
import { recordToNative, type ConfigCommands, type StationConfigRecord } from "../stationConfig";
import { backfillLegacyIdentity } from "./identity";

/** None (null), or where the update of a legacy enrolment stands. */
export type LegacyIdentityState = "resolving" | "degraded" | "rejected";

/** Seals a key that has no owner: roster sealed without owner, the clear step run, the recovery row left owner-unresolved. */
export type SealLegacyCredential = (db: StationDb, record: StationConfigRecord, clear: () => Promise<void>) => Promise<void>;

export interface LegacyIdentityUpdateDeps {
  db: StationDb;
  queue: Pick<ConfigTransitionQueue, "begin" | "isCurrent" | "commit">;
  config: Pick<ConfigCommands, "readConfig" | "writeConfig" | "clearCredential">;
  ensureRecoveryRow: (db: StationDb, record: StationConfigRecord) => Promise<RecoveryState>;
  readRecoverySummary: (db: StationDb) => Promise<RecoverySummary>;
  sealLegacyCredential: SealLegacyCredential;
  /** The enrolment the station holds now; a result for another one is dropped. */
  currentRecord: () => StationConfigRecord | null;
  /** The refusals kept in the store by earlier runs (`readLegacyIdentityRefusals`); none when not given. */
  storedRefusals?: ReadonlySet<string>;
  /**
   * Reads those refusals when a legacy enrolment is first seen, instead of
   * `storedRefusals`: the store is read only once start-up has read the
   * enrolment, never before the start-up's own first steps.
   */
  loadRefusals?: () => Promise<ReadonlySet<string>>;
}

export interface LegacyIdentitySink {
  state: (state: LegacyIdentityState | null) => void;
  /** The completed enrolment is written and its recovery row reconciled. */
  completed: (result: { record: StationConfigRecord; recovery: RecoveryState }) => void;
  /** A revoked key was sealed and removed: no operator may stay signed in. */
  sealed: (result: { record: StationConfigRecord; recovery: RecoveryState; summary: RecoverySummary }) => void;
  /** Sealing a revoked key failed; the station cannot go on. */
  fatal: (error: unknown) => void;
}

export interface LegacyIdentityInputs {
  record: StationConfigRecord | null;
  /** The plain client for the record with the origin as its server address. */
  client: Pick<StationApiClient, "get"> | null;
  origin: string | null;
}

export interface LegacyIdentityUpdate {
  /** The enrolment, client or origin changed: starts an update when one is due. */
  update(inputs: LegacyIdentityInputs): void;
  /** The retry button: only a degraded update runs again. */
  retry(): void;
  /** The browser is online again: only a degraded update runs again. */
  online(): void;
  /** The attempt that settles next answers this; for tests and shutdown. */
  settled(): Promise<void>;
  stop(): void;
}

const OWNER_UNRESOLVED: RecoveryState = Object.freeze({ owner: null, phase: "owner_unresolved" });

export const isLegacyRecord = (record: StationConfigRecord | null): record is StationConfigRecord =>
  record !== null && Boolean(record.apiKey) && !record.deviceId;

const enrolmentKey = (record: StationConfigRecord): string => JSON.stringify(recordToNative(record));

// A refused enrolment is kept in the station's store, so that no restart
// asks the server about it again. Its row is named by a digest of the
// enrolment: the key itself never lands in the database.
const REFUSED_META_PREFIX = "legacy_identity_refused:";
const refusalDigest = (key: string): string => sha256Hex(key);

/** The digests of the enrolments the server refused in earlier runs; none when the store cannot be read. */
export async function readLegacyIdentityRefusals(db: Pick<StationDb, "all">): Promise<Set<string>> {
  try {
    const rows = await db.all<{ key: string }>("SELECT key FROM station_meta WHERE substr(key, 1, ?) = ?", [REFUSED_META_PREFIX.length, REFUSED_META_PREFIX]);
    return new Set(rows.map((r) => String(r.key).slice(REFUSED_META_PREFIX.length)));
  } catch {
    return new Set();
  }
}

async function keepRefusal(db: Pick<StationDb, "run">, key: string): Promise<void> {
  try {
    await db.run("INSERT OR IGNORE INTO station_meta (key, value) VALUES (?, ?)", [REFUSED_META_PREFIX + refusalDigest(key), new Date().toISOString()]);
  } catch {
    // Not kept: this run still remembers the refusal; a restart asks once more.
  }
}

export function createLegacyIdentityUpdate(deps: LegacyIdentityUpdateDeps, sink: LegacyIdentitySink): LegacyIdentityUpdate {
  let inputs: LegacyIdentityInputs = { record: null, client: null, origin: null };
  let state: LegacyIdentityState | null = null;
  // The legacy enrolment the state belongs to.
  let stateOf: string | null = null;
  // Enrolments the server answered 401 for: never asked again, in this run
  // or, through the store, in a later one.
  const refused = new Set<string>();
  let stored: ReadonlySet<string> | null = deps.loadRefusals ? null : (deps.storedRefusals ?? new Set<string>());
  let loadingRefusals = false;
  const isRefused = (key: string) => refused.has(key) || (stored?.has(refusalDigest(key)) ?? false);
  let inFlight: Promise<void> | null = null;
  let stopped = false;

  const setState = (next: LegacyIdentityState | null) => {
    if (next === state) return;
    state = next;
    if (!stopped) sink.state(next);
  };

  const sealRevoked = async (generation: ReturnType<typeof deps.queue.begin>, record: StationConfigRecord, isSame: () => boolean) => {
    try {
      await deps.queue.commit({
        generation,
        isOriginCurrent: isSame,
        transition: async () => {
          await deps.sealLegacyCredential(deps.db, record, () => deps.config.clearCredential());
          const next = await deps.config.readConfig();
          const summary = await deps.readRecoverySummary(deps.db);
          return { record: next, recovery: OWNER_UNRESOLVED, summary };
        },
        publish: (result) => {
          if (stopped) return;
          sink.sealed(result);
          setState("rejected");
        },
      });
    } catch (error) {
      if (!stopped) sink.fatal(error);
    }
  };

  const attempt = async (record: StationConfigRecord, client: Pick<StationApiClient, "get">, origin: string) => {
    const key = enrolmentKey(record);
    const generation = deps.queue.begin();
    const isSame = () => {
      const now = deps.currentRecord();
      return !stopped && now !== null && enrolmentKey(now) === key;
    };
    setState("resolving");
    try {
      const completed = await backfillLegacyIdentity(client, { ...record, serverUrl: origin });
      await deps.queue.commit({
        generation,
        isOriginCurrent: isSame,
        transition: async () => {
          await deps.config.writeConfig(completed);
          const recovery = await deps.ensureRecoveryRow(deps.db, completed);
          return { record: completed, recovery };
        },
        publish: (result) => {
          if (stopped) return;
          sink.completed(result);
          setState(null);
        },
      });
    } catch (error) {
      if (!deps.queue.isCurrent(generation) || !isSame()) return;
      if (error instanceof StationApiError && error.status === 401) {
        refused.add(key);
        await keepRefusal(deps.db, key);
        if (isCredentialRevoked(error)) await sealRevoked(generation, record, isSame);
        else setState("rejected");
        return;
      }
      setState("degraded");
    }
  };

  const run = () => {
    if (stopped || inFlight) return;
    const { record, client, origin } = inputs;
    if (!isLegacyRecord(record) || !client || !origin) return;
    if (state === "rejected" || isRefused(enrolmentKey(record))) return;
    inFlight = attempt(record, client, origin).finally(() => {
      inFlight = null;
    });
  };

  // The first legacy enrolment waits for the stored refusals; the inputs
  // that came meanwhile are taken once they are read.
  const loadStoredRefusals = (load: () => Promise<ReadonlySet<string>>) => {
    if (loadingRefusals) return;
    loadingRefusals = true;
    void load()
      .catch(() => new Set<string>())
      .then((read) => {
        stored = read;
        if (!stopped) api.update(inputs);
      });
  };

  const api: LegacyIdentityUpdate = {
    update(next) {
      inputs = next;
      if (isLegacyRecord(next.record) && stored === null && deps.loadRefusals) {
        loadStoredRefusals(deps.loadRefusals);
        return;
      }
      if (isLegacyRecord(next.record)) {
        const key = enrolmentKey(next.record);
        if (key !== stateOf) {
          stateOf = key;
          setState(isRefused(key) ? "rejected" : null);
        }
      }
      if (state === null || state === "resolving") run();
    },
    retry() {
      if (state === "degraded") run();
    },
    online() {
      if (state === "degraded") run();
    },
    settled: () => inFlight ?? Promise.resolve(),
    stop() {
      stopped = true;
    },
  };
  return api;
}
