// The update controller: checks for a release at most once a day by itself
// and whenever the operator asks, remembers the result, and on the
// operator's confirmation downloads, installs and restarts. One operation
// at a time; a counter invalidates every earlier operation on each new one
// and on `cancel`, and whatever an invalidated operation gets is dropped
// (its candidate closed).
import type { UpdateError, UpdatePhase, UpdateSeverity } from "../foundation/texts/codeKeys";
import type { StationDb } from "../store/station-db";
import type { StationUpdaterPort, UpdateCandidateHandle } from "./port";
import {
  CHECK_INTERVAL_MS,
  checkDue,
  emptyUpdateRecord,
  readUpdateRecord,
  updateSeverity,
  writeUpdateRecord,
  type UpdateCheckRecord,
} from "./record";
import {
  compareReleaseVersions,
  InvalidUpdateMessageError,
  parseReleaseVersion,
  StationUpdaterCommandError,
  type DiscoveryFallbackReason,
  type FallbackKind,
  type NativeUpdateCode,
  type ProgressMessage,
  type UpdateOrigin,
} from "./wire";

export interface StationUpdaterState {
  phase: UpdatePhase;
  persisted: UpdateCheckRecord | null;
  severity: UpdateSeverity;
  error: UpdateError | null;
  origin: UpdateOrigin | null;
  fallbackReason: DiscoveryFallbackReason | null;
  packageFallbackReason: FallbackKind | null;
  downloadedBytes: number;
  totalBytes: number | null;
}

export const initialUpdaterState: StationUpdaterState = Object.freeze({
  phase: "idle",
  persisted: null,
  severity: "none",
  error: null,
  origin: null,
  fallbackReason: null,
  packageFallbackReason: null,
  downloadedBytes: 0,
  totalBytes: null,
});

export interface StationUpdaterInputs {
  enabled: boolean;
  updateCenterVisible: boolean;
  db: StationDb;
  activeShift: boolean;
  pendingOutbox: number;
  port: StationUpdaterPort;
  /** A shift entry is in progress. */
  updateOperationBlocked: () => boolean;
  /** A floor task id is set. */
  activeShiftGuard: () => boolean;
}

export interface UpdaterClock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const systemClock: UpdaterClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const OPERATION_CANCELLED = "station update operation cancelled";
export const OPERATION_BLOCKED = "station update operation blocked";
export const ACTIVE_SHIFT = "active shift";
const MAX_TIMER_MS = 2_147_483_647;

export class StationUpdateOperationCancelled extends Error {
  override readonly name = "StationUpdateOperationCancelled";
  constructor() {
    super(OPERATION_CANCELLED);
  }
}

class TargetChangedError extends Error {
  constructor() {
    super("station update target changed");
  }
}

class StateWriteFailed extends Error {
  constructor() {
    super("station update state write failed");
  }
}

const NATIVE_TO_INTERFACE: Record<NativeUpdateCode, UpdateError> = {
  "origins-unavailable": "check-failed",
  "origin-mismatch": "origin-mismatch",
  "integrity-failed": "integrity-failed",
  "policy-denied": "policy-denied",
  "check-superseded": "check-superseded",
  "candidate-invalid": "candidate-invalid",
  "candidate-expired": "candidate-invalid",
  "installation-failed": "install-failed",
  internal: "internal-error",
};

export function interfaceErrorCode(error: unknown): UpdateError {
  if (error instanceof StationUpdaterCommandError) return NATIVE_TO_INTERFACE[error.code];
  if (error instanceof InvalidUpdateMessageError) return "invalid-metadata";
  if (error instanceof StateWriteFailed) return "state-write-failed";
  if (error instanceof TargetChangedError) return "target-changed";
  return "internal-error";
}

const isUnreachable = (error: unknown) => error instanceof StationUpdaterCommandError && error.code === "origins-unavailable";

export interface StationUpdater {
  getState(): StationUpdaterState;
  subscribe(listener: () => void): () => void;
  /** Hands the root's current inputs; reacts to enabling, disabling, a task becoming active and the centre closing. */
  setInputs(inputs: StationUpdaterInputs): void;
  checkNow(): Promise<void>;
  install(): Promise<void>;
  cancel(): Promise<void>;
  dispose(): void;
}

export function createStationUpdater(initial: StationUpdaterInputs, clock: UpdaterClock = systemClock): StationUpdater {
  let inputs = initial;
  let state: StationUpdaterState = initialUpdaterState;
  const listeners = new Set<() => void>();
  let operation = 0;
  let pending: UpdateCandidateHandle | null = null;
  let checkRun: Promise<void> | null = null;
  let installRun: Promise<void> | null = null;
  let timer: unknown = null;
  let timerFor: string | null = null;
  let started = false;
  let disposed = false;

  const nowIso = () => new Date(clock.now()).toISOString();

  const publish = (change: Partial<StationUpdaterState>) => {
    if (disposed) return;
    const next = { ...state, ...change };
    next.severity = updateSeverity(next.persisted, clock.now());
    state = next;
    if (change.persisted !== undefined) armTimer();
    for (const listener of listeners) listener();
  };

  const clearReasons = { origin: null, fallbackReason: null, packageFallbackReason: null } as const;

  function armTimer(): void {
    const last = inputs.enabled && !disposed ? (state.persisted?.lastAttemptAt ?? null) : null;
    if (last === timerFor && (timer !== null || last === null)) return;
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
    timerFor = last;
    if (last === null) return;
    const delay = Math.min(Math.max(0, Date.parse(last) + CHECK_INTERVAL_MS - clock.now()), MAX_TIMER_MS);
    timer = clock.setTimeout(() => {
      timer = null;
      void runCheck(false);
    }, delay);
  }

  const closeQuietly = (handle: UpdateCandidateHandle | null) => {
    if (handle) void handle.close().catch(() => undefined);
  };

  /** Closes the pending candidate; a close that throws at once fails with its own error. */
  async function closePending(): Promise<void> {
    const handle = pending;
    pending = null;
    if (!handle) return;
    let closing: Promise<void>;
    try {
      closing = handle.close();
    } catch (error) {
      throw error instanceof Error ? error : new Error("update close failed");
    }
    await closing;
  }

  async function write(record: UpdateCheckRecord): Promise<void> {
    try {
      await writeUpdateRecord(inputs.db, record, clock.now());
    } catch {
      throw new StateWriteFailed();
    }
  }

  const base = () => state.persisted ?? emptyUpdateRecord;

  async function check(op: number): Promise<void> {
    const current = () => op === operation && !disposed;
    publish({ phase: "checking", error: null, ...clearReasons });
    try {
      await closePending();
    } catch (error) {
      if (!current()) return;
      const attempt = { ...base(), lastAttemptAt: nowIso(), ...(isUnreachable(error) ? {} : { available: null }) };
      let code = interfaceErrorCode(error);
      try {
        await write(attempt);
        if (current()) publish({ persisted: attempt });
      } catch {
        code = "state-write-failed";
      }
      if (current()) publish({ error: code, phase: "idle" });
      return;
    }
    if (!current()) return;
    const attempt: UpdateCheckRecord = { ...base(), lastAttemptAt: nowIso() };
    try {
      await write(attempt);
    } catch {
      if (current()) publish({ error: "state-write-failed", phase: "idle" });
      return;
    }
    if (!current()) return;
    publish({ persisted: attempt });

    let candidate: UpdateCandidateHandle | null = null;
    try {
      candidate = await inputs.port.check();
      if (!current()) {
        closeQuietly(candidate);
        return;
      }
      const success: UpdateCheckRecord = {
        schemaVersion: 1,
        lastAttemptAt: attempt.lastAttemptAt ?? nowIso(),
        lastSuccessfulCheckAt: nowIso(),
        available: candidate ? { version: candidate.version, publishedAt: candidate.publishedAt } : null,
      };
      try {
        await write(success);
      } catch {
        closeQuietly(candidate);
        candidate = null;
        if (current()) publish({ origin: null, error: "state-write-failed", phase: "idle" });
        return;
      }
      if (!current()) {
        closeQuietly(candidate);
        return;
      }
      pending = candidate;
      publish({
        persisted: success,
        origin: candidate?.origin ?? null,
        fallbackReason: candidate?.fallbackReason ?? null,
        packageFallbackReason: null,
        phase: "idle",
        downloadedBytes: 0,
        totalBytes: null,
      });
    } catch (error) {
      closeQuietly(candidate);
      if (!current()) return;
      publish({ ...clearReasons });
      let code = interfaceErrorCode(error);
      if (!isUnreachable(error)) {
        const forgotten = { ...attempt, available: null };
        try {
          await write(forgotten);
          if (current()) publish({ persisted: forgotten });
        } catch {
          code = "state-write-failed";
        }
      }
      if (current()) publish({ error: code, phase: "idle" });
    }
  }

  function runCheck(forced: boolean): Promise<void> {
    if (installRun) return installRun.catch(() => undefined);
    if (checkRun) return checkRun;
    if (disposed || !inputs.enabled || inputs.updateOperationBlocked()) return Promise.resolve();
    if (!forced && !checkDue(state.persisted, clock.now())) return Promise.resolve();
    const op = ++operation;
    const run = check(op).finally(() => {
      if (checkRun === run) checkRun = null;
    });
    checkRun = run;
    return run;
  }

  async function install(op: number): Promise<void> {
    const valid = () => op === operation && !disposed && inputs.updateCenterVisible && !inputs.activeShift && !inputs.activeShiftGuard();
    const recorded = state.persisted!.available!;
    let candidate: UpdateCandidateHandle | null = null;
    publish({ phase: "checking", error: null, ...clearReasons, downloadedBytes: 0, totalBytes: null });
    try {
      await closePending();
      if (!valid()) throw new StationUpdateOperationCancelled();
      candidate = await inputs.port.check();
      if (!valid()) throw new StationUpdateOperationCancelled();
      const fresh = candidate ? parseReleaseVersion(candidate.version) : null;
      const wanted = parseReleaseVersion(recorded.version);
      if (!candidate || !fresh || !wanted || compareReleaseVersions(fresh, wanted) !== 0 || candidate.publishedAt !== recorded.publishedAt) {
        throw new TargetChangedError();
      }
      const handle = candidate;
      pending = handle;
      publish({ origin: handle.origin, fallbackReason: handle.fallbackReason, phase: "downloading" });
      let totalKnown = false;
      await handle.downloadAndInstall((message: ProgressMessage) => {
        if (!valid() || pending !== handle) return;
        switch (message.event) {
          case "Started":
            if (!totalKnown && message.data.contentLength !== null) {
              totalKnown = true;
              publish({ totalBytes: message.data.contentLength });
            }
            return;
          case "Progress":
            publish({ downloadedBytes: state.downloadedBytes + message.data.chunkLength });
            return;
          case "Fallback":
            publish({ packageFallbackReason: message.data.reason });
            return;
          case "Finished":
            publish({ phase: "installing" });
            return;
        }
      });
      if (!valid()) throw new StationUpdateOperationCancelled();
      if (pending === handle) pending = null;
      await handle.close();
      if (!valid()) throw new StationUpdateOperationCancelled();
      publish({ phase: "restarting" });
      await inputs.port.relaunch();
    } catch (error) {
      if (candidate && pending === candidate) pending = null;
      closeQuietly(candidate);
      if (!valid()) throw error instanceof StationUpdateOperationCancelled ? error : new StationUpdateOperationCancelled();
      publish({ ...clearReasons, phase: "idle" });
      if (!(error instanceof StationUpdateOperationCancelled)) publish({ error: interfaceErrorCode(error) });
      throw error;
    }
  }

  async function cancel(): Promise<void> {
    const mine = ++operation;
    const handle = pending;
    pending = null;
    publish({ ...clearReasons });
    const closing = handle ? handle.close().catch(() => undefined) : Promise.resolve();
    await Promise.all([closing, installRun?.catch(() => undefined)]);
    if (mine === operation) publish({ phase: "idle" });
  }

  async function start(): Promise<void> {
    const op = operation;
    let record: UpdateCheckRecord | null = null;
    try {
      record = await readUpdateRecord(inputs.db, clock.now());
    } catch {
      record = null;
    }
    if (op !== operation || disposed || !inputs.enabled) return;
    publish({ persisted: record });
    await runCheck(record?.available != null);
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    setInputs(next) {
      const previous = inputs;
      inputs = next;
      if (disposed) return;
      if (next.enabled && !started) {
        started = true;
        void start();
      } else if (!next.enabled && started) {
        started = false;
        armTimer();
        void cancel();
        return;
      }
      if ((next.activeShift && !previous.activeShift) || (!next.updateCenterVisible && previous.updateCenterVisible)) void cancel();
      armTimer();
    },
    checkNow: () => runCheck(true),
    install() {
      if (inputs.updateOperationBlocked()) return Promise.reject(new Error(OPERATION_BLOCKED));
      if (installRun) return installRun;
      if (inputs.activeShift || inputs.activeShiftGuard()) {
        publish({ error: "active-shift" });
        void cancel();
        return Promise.reject(new Error(ACTIVE_SHIFT));
      }
      if (!inputs.updateCenterVisible) return Promise.reject(new StationUpdateOperationCancelled());
      if (!state.persisted?.available) return Promise.resolve();
      const op = ++operation;
      const run = install(op).finally(() => {
        if (installRun === run) installRun = null;
      });
      installRun = run;
      return run;
    },
    cancel,
    dispose() {
      if (disposed) return;
      operation += 1;
      closeQuietly(pending);
      pending = null;
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      disposed = true;
      listeners.clear();
    },
  };
}
