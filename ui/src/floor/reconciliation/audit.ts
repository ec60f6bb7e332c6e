// The check a pause runs: every box of the shift is asked about again, the
// sync engine reconciles at once, and the shift's counters tell whether the
// server confirmed everything.
import { SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT } from "../../link/sync/holder";
import type { BoxReconciliationSummary } from "./reads";
import { AUDIT_INTENT_TIMED_OUT, AUDIT_TIMEOUT_MS } from "../../link/reconciliation/records";

export interface AuditSyncEngine {
  /** Raises the shift's box revisions and wakes the engine. */
  requestFullShiftAudit(shiftId: string): Promise<void>;
  /** Wakes the engine and resolves once it is idle. */
  reconcileNow(): Promise<void>;
}

export interface BoxReconciliationAudit {
  complete: boolean;
  hardIssues: number;
}

export interface AuditTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: AuditTimers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const TIMED_OUT = Symbol("timed out");

/** The audit's view of whatever engine the station has; one without the audit refuses it. */
export function auditEngineOf(engine: Partial<AuditSyncEngine> | null | undefined): AuditSyncEngine {
  return {
    async requestFullShiftAudit(shiftId) {
      if (typeof engine?.requestFullShiftAudit !== "function") throw new Error(SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT);
      await engine.requestFullShiftAudit(shiftId);
    },
    async reconcileNow() {
      if (typeof engine?.reconcileNow !== "function") throw new Error(SYNC_ENGINE_UNAVAILABLE_FOR_AUDIT);
      await engine.reconcileNow();
    },
  };
}

export async function runBoxReconciliationAudit(
  shiftId: string,
  engine: AuditSyncEngine,
  readSummary: (shiftId: string) => Promise<BoxReconciliationSummary>,
  timeoutMs: number = AUDIT_TIMEOUT_MS,
  timers: AuditTimers = realTimers,
): Promise<BoxReconciliationAudit> {
  let handle: unknown = null;
  const deadline = new Promise<typeof TIMED_OUT>((resolve) => {
    handle = timers.setTimeout(() => resolve(TIMED_OUT), timeoutMs);
  });
  try {
    const accepted = await Promise.race([engine.requestFullShiftAudit(shiftId).then(() => true), deadline]);
    if (accepted === TIMED_OUT) throw new Error(AUDIT_INTENT_TIMED_OUT);
    const summary: BoxReconciliationSummary | typeof TIMED_OUT = await Promise.race([
      engine.reconcileNow().then(() => readSummary(shiftId)),
      deadline,
    ]).catch(() => TIMED_OUT);
    if (summary === TIMED_OUT) return { complete: false, hardIssues: 0 };
    return { complete: summary.pending === 0 && summary.issues === 0, hardIssues: summary.issues };
  } finally {
    timers.clearTimeout(handle);
  }
}
