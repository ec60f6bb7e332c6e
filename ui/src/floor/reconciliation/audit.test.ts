import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runBoxReconciliationAudit, type AuditSyncEngine, type BoxReconciliationSummary } from ".";
import { AUDIT_INTENT_TIMED_OUT } from "../../link/reconciliation/records";

const summary = (change: Partial<BoxReconciliationSummary> = {}): BoxReconciliationSummary => ({
  localClosed: 2,
  delivered: 2,
  confirmed: 2,
  pending: 0,
  issues: 0,
  ...change,
});
const never = () => new Promise<void>(() => undefined);

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

function engine(change: Partial<AuditSyncEngine> = {}): AuditSyncEngine {
  return { requestFullShiftAudit: async () => undefined, reconcileNow: async () => undefined, ...change };
}

describe("the pause audit", () => {
  it.each([
    ["everything confirmed", summary(), { complete: true, hardIssues: 0 }],
    ["boxes still pending", summary({ pending: 1, confirmed: 1 }), { complete: false, hardIssues: 0 }],
    ["discrepancies", summary({ pending: 1, issues: 1 }), { complete: false, hardIssues: 1 }],
  ])("reads the shift's counters after the engine is idle: %s", async (_name, counters, expected) => {
    const read = vi.fn(async () => counters);
    expect(await runBoxReconciliationAudit("s-1", engine(), read)).toEqual(expected);
    expect(read).toHaveBeenCalledWith("s-1");
  });

  it("fails when the engine does not take the audit within 10,000 ms", async () => {
    const audit = runBoxReconciliationAudit("s-1", engine({ requestFullShiftAudit: never }), async () => summary());
    const outcome = expect(audit).rejects.toThrow(AUDIT_INTENT_TIMED_OUT);
    await vi.advanceTimersByTimeAsync(10_000);
    await outcome;
  });

  it.each([
    ["the wait fails", engine({ reconcileNow: async () => Promise.reject(new Error("down")) }), async () => summary()],
    ["the counters cannot be read", engine(), async () => Promise.reject(new Error("db"))],
  ])("is incomplete without hard issues when %s", async (_name, e, read) => {
    expect(await runBoxReconciliationAudit("s-1", e, read)).toEqual({ complete: false, hardIssues: 0 });
  });

  it("is incomplete when the time runs out while the engine reconciles", async () => {
    const audit = runBoxReconciliationAudit("s-1", engine({ reconcileNow: never }), async () => summary());
    await vi.advanceTimersByTimeAsync(9_999);
    let done = false;
    void audit.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await audit).toEqual({ complete: false, hardIssues: 0 });
  });
});
