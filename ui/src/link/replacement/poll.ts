// One watcher of the device replacement per bound client and credential:
// it asks the server for the station's replacement intent, drains and
// reports while one is active, records and acknowledges its tombstone, and
// publishes what the drain screen shows. The same poll serves a device paired
// again to hand over its evidence (it reports until the server declares it
// eligible) and shows a new device's boundary while it waits. One poll runs
// at a time; a stopped
// watcher or a sealed credential polls no more.
import type { StationApiClient } from "../api";
import { isGenerationActive, type CredentialGeneration } from "../credentialGeneration";
import type { StationDb } from "../../store/station-db";
import { isTargetWaiting, readReplacementTarget } from "./boundary";
import { readReplacementEvidenceRecovery, sendEvidenceRecoveryReport } from "./evidenceRecovery";
import { measureReplacementWork, type ReplacementMeasurements } from "./measure";
import {
  acknowledgeReplacementClosure,
  beginReplacementDrain,
  INTENT_PATH,
  isSettled,
  readReplacementDrain,
  recordReplacementClosure,
  REPLACEMENT_TEXT,
  ReplacementGuardError,
  sendReadinessReport,
  type ExpectedDevice,
  type ReplacementContext,
} from "./store";
import { parseReplacementIntentAnswer, type ActiveTask } from "./wire";

export const REPLACEMENT_POLL_MS = 15_000;

export interface ReplacementDrain {
  intentId: string;
  measurements: ReplacementMeasurements | null;
  resumeTasks: ActiveTask[];
  reportFailed: boolean;
  targetWaitingUntil?: number;
}

export interface ReplacementDrainView {
  generation: CredentialGeneration | null;
  loaded: boolean;
  drain: ReplacementDrain | null;
}

export interface ReplacementWatcherInputs {
  exec: Pick<StationDb, "run" | "all">;
  client: StationApiClient | null;
  generation: CredentialGeneration | null;
  expectedDevice: ExpectedDevice | null;
  clientBuild: () => Promise<string>;
  activeTask: () => ActiveTask | null;
  onCancelled: () => void;
  onDrain: () => void;
  /**
   * Brings the server's time home while a new device waits for its boundary
   * (the grant configuration answer carries it), so that work starts within
   * a poll of the boundary.
   */
  refreshBoundary?: () => Promise<void>;
  /**
   * Brings home the shifts closed elsewhere while draining: the measurement
   * counts every shift the mirror holds as active.
   */
  refreshShiftStates?: () => Promise<void>;
  publish: (view: ReplacementDrainView) => void;
  log?: (message: string, error?: unknown) => void;
}

export interface ReplacementWatcher {
  /** Runs one poll, or joins the one running. */
  poll(): Promise<void>;
  stop(): void;
}

export const REPLACEMENT_POLL_FAILED_LOG = "station: device replacement poll failed";

export function createReplacementWatcher(inputs: ReplacementWatcherInputs): ReplacementWatcher {
  let stopped = false;
  let running: Promise<void> | null = null;
  let last: ReplacementDrainView | null = null;
  const { exec, generation } = inputs;
  const live = () => !stopped && (generation === null || isGenerationActive(generation));

  async function view(reportFailed: boolean): Promise<ReplacementDrainView> {
    const recovery = await readReplacementEvidenceRecovery(exec);
    if (recovery) {
      const measurements = await measureReplacementWork(exec);
      return { generation, loaded: true, drain: { intentId: recovery.recovery.executionId, measurements, resumeTasks: [], reportFailed } };
    }
    const target = await readReplacementTarget(exec);
    if (isTargetWaiting(target)) {
      const { executionId, newWorkAllowedAt } = target!.fence;
      return { generation, loaded: true, drain: { intentId: executionId, measurements: null, resumeTasks: [], reportFailed, targetWaitingUntil: newWorkAllowedAt } };
    }
    const row = await readReplacementDrain(exec);
    if (isSettled(row)) return { generation, loaded: true, drain: null };
    return {
      generation,
      loaded: true,
      // Once a tombstone is recorded the fences admit no task work any more:
      // nothing is offered to resume.
      drain: { intentId: row!.intentId, measurements: await measureReplacementWork(exec), resumeTasks: row!.state === "draining" ? row!.resumeTasks : [], reportFailed },
    };
  }

  async function publish(reportFailed = false): Promise<void> {
    const next = await view(reportFailed);
    if (!live()) return;
    last = next;
    inputs.publish(next);
  }

  async function steps(): Promise<void> {
    await publish();
    const { client, expectedDevice } = inputs;
    if (!generation || !client || !expectedDevice) return;
    if ((await readReplacementEvidenceRecovery(exec)) !== null) {
      // A replaced device only hands over its evidence: it asks for no intent.
      await sendEvidenceRecoveryReport(exec, generation, client, await inputs.clientBuild());
      if (live()) await publish();
      return;
    }
    if (inputs.refreshBoundary && isTargetWaiting(await readReplacementTarget(exec))) {
      try {
        await inputs.refreshBoundary();
      } catch (err) {
        // The next poll asks again; the boundary stays as it was.
        if (!live()) return;
        inputs.log?.(REPLACEMENT_POLL_FAILED_LOG, err);
      }
      if (!live()) return;
      await publish();
    }
    const ctx: ReplacementContext = { exec, client, generation };
    const before = await readReplacementDrain(exec);
    if (before && before.closureJson !== null && before.closureAcknowledgedAt === null) {
      if (await acknowledgeReplacementClosure(ctx)) inputs.onCancelled();
    }
    if (!live()) return;
    const stored = await readReplacementDrain(exec);
    if (stored && stored.state === "draining" && stored.bodyJson !== null && stored.acknowledgedAt === null) {
      try {
        await sendReadinessReport(ctx, await inputs.clientBuild());
      } catch (err) {
        // The stored report is sent again below and at every poll.
        if (!live()) return;
        inputs.log?.(REPLACEMENT_POLL_FAILED_LOG, err);
      }
    }
    if (!live()) return;
    const known = stored ? `?knownIntentId=${encodeURIComponent(stored.intentId)}` : "";
    const answer = parseReplacementIntentAnswer(await inputs.client!.get<unknown>(INTENT_PATH + known));
    if (!live()) return;
    if (answer.state === "active") {
      try {
        const begun = await beginReplacementDrain(ctx, answer.intent, expectedDevice, inputs.activeTask());
        if (begun.began && live()) inputs.onDrain();
      } catch (err) {
        // A newer intent waits until the server has answered a report of the
        // one being drained; that report is stored and sent below even when
        // none was stored yet, or the newer intent could never be taken.
        if (!(err instanceof ReplacementGuardError && err.code === REPLACEMENT_TEXT.pendingReport)) throw err;
      }
    } else if (answer.state === "cancelled" || answer.state === "closed") {
      await recordReplacementClosure(ctx, answer);
      if (await acknowledgeReplacementClosure(ctx)) inputs.onCancelled();
    }
    if (!live()) return;
    if (inputs.refreshShiftStates && (await readReplacementDrain(exec))?.state === "draining") {
      try {
        await inputs.refreshShiftStates();
      } catch (err) {
        // The report measures what the mirror holds; the next poll asks again.
        if (!live()) return;
        inputs.log?.(REPLACEMENT_POLL_FAILED_LOG, err);
      }
      if (!live()) return;
    }
    await publish();
    await sendReadinessReport(ctx, await inputs.clientBuild());
    await publish();
  }

  async function once(): Promise<void> {
    try {
      await steps();
    } catch (err) {
      if (!live()) return;
      inputs.log?.(REPLACEMENT_POLL_FAILED_LOG, err);
      try {
        await publish(true);
      } catch {
        // The database cannot be read now: what was shown stays, marked as
        // failed. With nothing shown yet the floor goes on without a drain;
        // every entry asks the replacement fences itself.
        if (!live()) return;
        last = last?.drain ? { ...last, drain: { ...last.drain, reportFailed: true } } : { generation, loaded: true, drain: null };
        inputs.publish(last);
      }
    }
  }

  return {
    poll() {
      if (!live()) return Promise.resolve();
      running ??= once().finally(() => {
        running = null;
      });
      return running;
    },
    stop() {
      stopped = true;
    },
  };
}
