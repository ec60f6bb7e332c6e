import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShiftContext, ShiftRecord } from "../../store/ingest";
import type { ShiftSummary } from "../tasks/shiftList";
import { translate } from "../../foundation/texts";
import { createCredentialGeneration, sealCredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import {
  createFloorOrchestrator as createFloor,
  holdsOperator,
  ReplacementBlockedError,
  STATION_ID_UNAVAILABLE,
  ENTRY_ALREADY_ACTIVE,
  SHIFT_POLL_MS,
  SYNC_BARRIER_LOG,
  type FloorOrchestrator,
} from "./orchestrator";
import type { BlockingBox, EntryAdmission, FloorPorts, ShiftCloseRequest } from "./ports";
import { noReplacement } from "../../../test/fixtures/floor/orchestration/floorPorts";

const shift: ShiftSummary = {
  id: "s-1", number: "DEC26-001", productName: "Kefir", productPrintName: null, gtin14: "04601234567893", plannedDate: null,
  productionDate: null, plannedQty: 10, mode: "aggregation", palletsEnabled: false, status: "active", counterpartyName: null, productId: "p-1",
};
const context = { productId: "p-1", gtin14: shift.gtin14, productName: "Kefir" } as unknown as ShiftContext;
const mirror = { id: "s-1", status: "active", mode: "aggregation", boxCapacity: 12, palletBoxCapacity: null, issuerPrefix: "4601234", boxLabelTemplateSpec: { fields: [] } } as unknown as ShiftRecord;

// The world the orchestrator sees: what the database holds, what the print
// state says, and a record of everything it asked of the sync engine.
function world() {
  const calls: string[] = [];
  const stored = { context: null as ShiftContext | null, mirror: null as ShiftRecord | null, block: null as BlockingBox | null };
  let restore: () => Promise<void> = async () => undefined;
  let barrier: () => Promise<void> = async () => undefined;
  const ports: FloorPorts = {
    reads: { readShiftContext: async () => stored.context, readShiftMirror: async () => stored.mirror },
    sync: {
      pause: () => calls.push("pause"),
      resume: () => calls.push("resume"),
      pauseAndWaitForIdle: () => (calls.push("barrier"), barrier()),
      nudge: () => calls.push("nudge"),
    },
    printState: { readBlockingBox: async () => stored.block, restoreBlockedBox: () => restore() },
    downloadShiftBundle: async () => (calls.push("download"), true),
    startTopUp: (id, prefix) => {
      calls.push(`topUp ${id} ${prefix}`);
      return { nudge: () => calls.push("topUp nudge"), stop: () => calls.push("topUp stop") };
    },
    onActiveShiftChange: (id) => calls.push(`active ${id}`),
    log: (message) => calls.push(`log ${message}`),
    shiftClose: { close: async (request) => void calls.push(`close ${request.shiftId}`) },
    replacement: noReplacement,
  };
  return {
    calls, stored,
    ports: { ...ports, applyMigrations: async () => void calls.push("migrations") } as FloorPorts,
    setRestore: (f: () => Promise<void>) => (restore = f),
    setBarrier: (f: () => Promise<void>) => (barrier = f),
  };
}

async function enter(floor: FloorOrchestrator) {
  const lease = floor.acquireShiftEntry();
  await floor.enterShift(shift, lease);
  lease.release();
}

// A floor left polling would go on under the next test's clock: once the
// real timers are back its poll in flight takes a real timer, which fires
// into whichever test runs then. Every floor a test makes is disposed while
// its own clock still stands.
const floors: FloorOrchestrator[] = [];
function createFloorOrchestrator(ports: FloorPorts): FloorOrchestrator {
  const floor = createFloor(ports);
  floors.push(floor);
  return floor;
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  try {
    for (const floor of floors.splice(0)) floor.dispose();
    // What was in flight settles against the disposed floors, which schedule nothing.
    await vi.advanceTimersByTimeAsync(0);
    expect(vi.getTimerCount()).toBe(0);
  } finally {
    vi.useRealTimers();
  }
});

describe("entering a shift", () => {
  it("pauses sync, reports the shift once, polls until the context arrives, then resumes and starts the top-up", async () => {
    const w = world();
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().preparation).toBe("preparing");
    // No mirror yet: the first poll starts the download that brings it;
    // stored at once here, it starts the read-back again (sync still paused).
    expect(w.calls).toEqual(["pause", "active s-1", "barrier", "download", "barrier"]);
    expect(floor.getState().bundleRevision).toBe(1);

    w.stored.mirror = mirror;
    await vi.advanceTimersByTimeAsync(SHIFT_POLL_MS);
    w.stored.context = context;
    await vi.advanceTimersByTimeAsync(SHIFT_POLL_MS);
    expect(floor.getState()).toMatchObject({ preparation: "ready", boxCapacity: 12, issuerPrefix: "4601234", printBlock: null, syncPausedForEntry: false });
    expect(w.calls.filter((c) => c === "download")).toHaveLength(1);
    expect(w.calls.slice(-3)).toEqual(["resume", "topUp s-1 4601234", "topUp nudge"]);
    expect(w.calls.filter((c) => c.startsWith("active"))).toEqual(["active s-1"]);
  });

  it("refuses a second entry while one is in progress or a shift is active", async () => {
    const floor = createFloorOrchestrator(world().ports);
    const lease = floor.acquireShiftEntry();
    expect(() => floor.acquireShiftEntry()).toThrow(ENTRY_ALREADY_ACTIVE);
    await floor.enterShift(shift, lease);
    lease.release();
    expect(() => floor.acquireShiftEntry()).toThrow(ENTRY_ALREADY_ACTIVE);
  });

  it("does nothing with a released lease", async () => {
    const w = world();
    const floor = createFloorOrchestrator(w.ports);
    const lease = floor.acquireShiftEntry();
    lease.release();
    await floor.enterShift(shift, lease);
    expect(floor.getState().activeShift).toBeNull();
    expect(w.calls).toEqual([]);
  });

  it("enters nothing with a retired lease, and a new entry may begin at once", async () => {
    const w = world();
    const floor = createFloorOrchestrator(w.ports);
    const lease = floor.acquireShiftEntry();
    floor.retireEntry();
    expect(lease.isCurrent()).toBe(false);
    expect(floor.getState().entryInProgress).toBe(false);
    const next = floor.acquireShiftEntry();
    await floor.enterShift(shift, lease);
    lease.release();
    expect(floor.getState().activeShift).toBeNull();
    expect(next.isCurrent()).toBe(true);
    next.release();
  });

  it("keeps polling for the context however long it takes, and leaving stops the polls, resumes sync and reports no shift", async () => {
    const w = world();
    let polls = 0;
    const reads = w.ports.reads;
    const floor = createFloorOrchestrator({ ...w.ports, reads: { ...reads, readShiftContext: (id) => (polls++, reads.readShiftContext(id)) } });
    await enter(floor);
    w.stored.mirror = mirror;
    // Ten minutes of polls without a context: a long outage.
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(floor.getState().preparation).toBe("preparing");
    expect(polls).toBeGreaterThan(2_000);
    w.stored.context = context;
    await vi.advanceTimersByTimeAsync(SHIFT_POLL_MS);
    expect(floor.getState()).toMatchObject({ preparation: "ready", boxCapacity: 12, context });
    expect(vi.getTimerCount()).toBe(0);

    floor.leaveShift();
    expect(floor.getState()).toMatchObject({ activeShift: null, preparation: "none", syncPausedForEntry: false });

    w.stored.context = null;
    await enter(floor);
    polls = 0;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(floor.getState().preparation).toBe("preparing");
    expect(polls).toBeGreaterThan(2_000);
    floor.leaveShift();
    expect(floor.getState()).toMatchObject({ activeShift: null, preparation: "none", syncPausedForEntry: false });
    const left = polls;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls).toBe(left);
    expect(w.calls.slice(-2)).toEqual(["resume", "active null"]);
  });

  it("a failing sync barrier stands as a local-read block and logs", async () => {
    const w = world();
    w.setBarrier(async () => Promise.reject(new Error("stuck")));
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().printBlock).toEqual({ kind: "local-read", phase: "local-error" });
    expect(w.calls).toContain(`log ${SYNC_BARRIER_LOG}`);
  });
});

describe("a box waiting for its label", () => {
  it("blocks, keeps sync paused until the restore succeeds, and marks a failed restore unavailable", async () => {
    const w = world();
    w.stored.context = context;
    w.stored.mirror = mirror;
    w.stored.block = { boxId: "b-1", sscc: "146012340000000017" };
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().printBlock).toEqual({ kind: "box", boxId: "b-1", sscc: "146012340000000017", phase: "blocked" });
    expect(w.calls).not.toContain("resume");
    expect(w.calls).not.toContain("download");

    w.setRestore(async () => Promise.reject(new Error("server down")));
    await floor.retryPrintBlock();
    expect(floor.getState().printBlock).toMatchObject({ phase: "unavailable" });
    expect(w.calls).not.toContain("resume");

    w.setRestore(async () => {
      w.stored.block = null;
    });
    await floor.retryPrintBlock();
    expect(floor.getState().printBlock).toBeNull();
    expect(w.calls.filter((c) => c === "resume")).toHaveLength(1);
  });

  it("a restore that leaves the box blocked is incomplete", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror, block: { boxId: "b-1", sscc: "1" } });
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    await floor.retryPrintBlock();
    expect(floor.getState().printBlock).toMatchObject({ phase: "unavailable" });
  });
});

describe("the fresh bundle of an entered shift", () => {
  it.each([
    ["an unfinished label of a printing shift keeps its stored bundle", "duplicate_dm", { jobId: "job-1" }, 0],
    ["a printing shift without an unfinished label downloads it", "duplicate_dm", null, 1],
    ["a shift without duplicates never asks for label jobs", "none", { jobId: "job-1" }, 1],
  ] as const)("%s", async (_name, mode, found, downloads) => {
    const w = world();
    const generation = createCredentialGeneration("key-1");
    const asked: unknown[] = [];
    Object.assign(w.stored, { context, mirror: { ...mirror, mode: "validation", validationPrint: { mode } } });
    const ports: FloorPorts = {
      ...w.ports,
      currentGeneration: () => generation,
      findUnfinishedProductLabelJob: async (g) => (asked.push(g), found),
    };
    const floor = createFloorOrchestrator(ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState()).toMatchObject({ preparation: "ready", printBlock: null });
    expect(w.calls.filter((c) => c === "download")).toHaveLength(downloads);
    expect([...new Set(asked)]).toEqual(mode === "duplicate_dm" ? [generation] : []);
    // Sync is resumed either way: the label's own events must reach the server.
    expect(w.calls).toContain("resume");
  });

  it("reads the context again once the download has stored it: the work takes the new capacities", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror });
    let stored!: (ok: boolean) => void;
    const ports = { ...w.ports, downloadShiftBundle: () => (w.calls.push("download"), new Promise<boolean>((r) => (stored = r))) };
    const floor = createFloorOrchestrator(ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    // The stored mirror is published first, while the download runs.
    expect(floor.getState()).toMatchObject({ preparation: "ready", boxCapacity: 12, bundleRevision: 0 });
    const fresh = { ...context } as ShiftContext;
    w.stored.context = fresh;
    w.stored.mirror = { ...mirror, boxCapacity: 6, palletBoxCapacity: 20 } as ShiftRecord;
    stored(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState()).toMatchObject({ bundleRevision: 1, boxCapacity: 6, palletBoxCapacity: 20, printBlock: null });
    expect(floor.getState().context).toBe(fresh);
    expect(w.calls.filter((c) => c === "download")).toHaveLength(1);
  });

  it("a download that fails, or ends after the shift was left, reads nothing again", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror });
    const answers: Array<(ok: boolean) => void> = [];
    const ports = { ...w.ports, downloadShiftBundle: () => new Promise<boolean>((r) => answers.push(r)) };
    const floor = createFloorOrchestrator(ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    w.stored.mirror = { ...mirror, boxCapacity: 6 } as ShiftRecord;
    answers[0]!(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState()).toMatchObject({ bundleRevision: 0, boxCapacity: 12 });
    floor.leaveShift();
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    floor.leaveShift();
    answers[1]!(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState()).toMatchObject({ activeShift: null, bundleRevision: 0, boxCapacity: null });
  });
});

describe("the block dialog's retry", () => {
  it("applies the schema again before it reads; a local-read block that reads cleanly starts the full download", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror });
    w.setBarrier(async () => Promise.reject(new Error("stuck")));
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().printBlock).toEqual({ kind: "local-read", phase: "local-error" });
    expect(w.calls).not.toContain("download");
    w.setBarrier(async () => undefined);
    w.calls.length = 0;
    await floor.retryPrintBlock();
    expect(w.calls.slice(0, 2)).toEqual(["barrier", "migrations"]);
    expect(floor.getState()).toMatchObject({ printBlock: null, preparation: "ready", boxCapacity: 12 });
    expect(w.calls).toContain("download");
    expect(w.calls).toContain("resume");
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().bundleRevision).toBe(1);
  });

  it("a local-read block whose reads find no context is still blocked; one that finds a box waiting for its label becomes that box's block", async () => {
    const w = world();
    w.stored.mirror = mirror;
    w.setBarrier(async () => Promise.reject(new Error("stuck")));
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    w.setBarrier(async () => undefined);
    await floor.retryPrintBlock();
    expect(floor.getState().printBlock).toEqual({ kind: "local-read", phase: "local-error" });
    Object.assign(w.stored, { context, block: { boxId: "b-1", sscc: "1" } });
    await floor.retryPrintBlock();
    expect(floor.getState().printBlock).toEqual({ kind: "box", boxId: "b-1", sscc: "1", phase: "blocked" });
    expect(w.calls).not.toContain("download");
    expect(w.calls).not.toContain("resume");
  });

  it("a box block's retry applies the schema first, and a mirror still without its box template is incomplete", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror: { ...mirror, boxLabelTemplateSpec: null }, block: { boxId: "b-1", sscc: "1" } });
    w.setRestore(async () => {
      w.calls.push("restore");
      w.stored.block = null;
    });
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    w.calls.length = 0;
    await floor.retryPrintBlock();
    expect(w.calls.slice(0, 3)).toEqual(["barrier", "migrations", "restore"]);
    expect(floor.getState().printBlock).toMatchObject({ phase: "unavailable" });
    w.stored.mirror = mirror;
    await floor.retryPrintBlock();
    expect(floor.getState().printBlock).toBeNull();
  });
});

describe("leaving", () => {
  it("stops the top-up and drops late poll results of the left shift", async () => {
    const w = world();
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    floor.leaveShift();
    Object.assign(w.stored, { context, mirror });
    await vi.advanceTimersByTimeAsync(SHIFT_POLL_MS * 3);
    expect(floor.getState()).toMatchObject({ activeShift: null, context: null });
    expect(w.calls.some((c) => c.startsWith("topUp"))).toBe(false);
  });
});

describe("the checks of an entry", () => {
  it("refuses a shift the device replacement does not let resume, before and after the admission", async () => {
    for (const refuseOn of [1, 2]) {
      const w = world();
      let asked = 0;
      const floor = createFloorOrchestrator({
        ...w.ports,
        replacement: { mayResumeTaskDuringReplacement: async () => ++asked !== refuseOn, isReplacementInProgress: async () => true },
      });
      const lease = floor.acquireShiftEntry();
      const entry = floor.enterShift(shift, lease);
      await expect(entry).rejects.toBeInstanceOf(ReplacementBlockedError);
      await expect(entry).rejects.toThrow(translate("replacement.title"));
      lease.release();
      expect(floor.getState().activeShift).toBeNull();
      expect(w.calls).toEqual([]);
    }
  });

  it("a denial of the grant engine leaves no task; an observed admission sets the notice and a plain one clears it", async () => {
    const w = world();
    let answer: () => Promise<EntryAdmission> = async () => Promise.reject(new OfflineGrantDeniedError("clock_untrusted"));
    const floor = createFloorOrchestrator({ ...w.ports, admission: { admitShift: () => answer() } });
    let lease = floor.acquireShiftEntry();
    await expect(floor.enterShift(shift, lease)).rejects.toMatchObject({ reason: "clock_untrusted" });
    lease.release();
    expect(floor.getState().activeShift).toBeNull();

    answer = async () => ({ kind: "admitted", observe: true });
    await enter(floor);
    expect(floor.getState()).toMatchObject({ activeShift: shift, offlineGrantNotice: "shifts.offlineGrantObserve" });
    floor.leaveShift();
    answer = async () => ({ kind: "admitted", observe: false });
    await enter(floor);
    expect(floor.getState().offlineGrantNotice).toBeNull();
  });

  it("an entry whose lease or generation went stale during the admission enters nothing", async () => {
    const w = world();
    let generation = createCredentialGeneration("key-1");
    let during: () => void = () => undefined;
    const floor = createFloorOrchestrator({
      ...w.ports,
      currentGeneration: () => generation,
      admission: { admitShift: async () => (during(), { kind: "none" }) },
    });
    const stale: Array<[string, () => void]> = [
      ["lease released", () => lease.release()],
      ["generation sealed", () => void sealCredentialGeneration(generation)],
      ["generation replaced", () => (generation = createCredentialGeneration("key-2"))],
    ];
    let lease = floor.acquireShiftEntry();
    for (const [, act] of stale) {
      lease.release();
      lease = floor.acquireShiftEntry();
      during = act;
      await floor.enterShift(shift, lease);
      expect(floor.getState().activeShift).toBeNull();
      generation = createCredentialGeneration("key-3");
    }
    expect(w.calls).toEqual([]);
  });
});

describe("what the work screen asks of the floor", () => {
  it("a pause sets the footer notice from the audit; the next entry clears it", async () => {
    const cases: Array<[{ complete: boolean; hardIssues: number } | "fails", string | null]> = [
      [{ complete: false, hardIssues: 2 }, "boxReconciliation.pauseIssues"],
      [{ complete: false, hardIssues: 0 }, "boxReconciliation.pausePending"],
      ["fails", "boxReconciliation.pausePending"],
      [{ complete: true, hardIssues: 0 }, null],
    ];
    for (const [audit, notice] of cases) {
      const w = world();
      const floor = createFloorOrchestrator({ ...w.ports, audit: async () => (audit === "fails" ? Promise.reject(new Error("timed out")) : audit) });
      await enter(floor);
      await floor.pauseShift();
      floor.leaveShift();
      expect(floor.getState().pauseNotice).toBe(notice);
      await enter(floor);
      expect(floor.getState().pauseNotice).toBeNull();
    }
  });

  it("leaving resumes the paused sync engine, stops the top-up and reports no shift, once", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror, block: null });
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    w.calls.length = 0;
    floor.leaveShift();
    floor.leaveShift();
    expect(w.calls).toEqual(["topUp stop", "active null"]);
    expect(floor.getState()).toMatchObject({ activeShift: null, view: "select", syncPausedForEntry: false });
  });

  it("a close needs the station's device id, goes with or without grants, and nudges sync", async () => {
    const w = world();
    const closes: Array<[ShiftCloseRequest, boolean]> = [];
    const floor = createFloorOrchestrator({ ...w.ports, shiftClose: { close: async (r, g) => void closes.push([r, g]) } });
    await enter(floor);
    await expect(floor.closeShift({ deviceId: null, operatorId: "op-1", withGrants: false })).rejects.toThrow(STATION_ID_UNAVAILABLE);
    await floor.closeShift({ deviceId: "d-1", operatorId: "op-1", withGrants: true, credentialOwnership: "ab", reasonCode: "plan_done" });
    await floor.closeShift({ deviceId: "d-1", operatorId: "op-1", withGrants: false });
    expect(closes).toEqual([
      [{ shiftId: "s-1", deviceId: "d-1", operatorId: "op-1", credentialOwnership: "ab", reasonCode: "plan_done" }, true],
      [{ shiftId: "s-1", deviceId: "d-1", operatorId: "op-1" }, false],
    ]);
    expect(w.calls.filter((c) => c === "nudge")).toHaveLength(2);
  });
});

describe("what keeps the operator", () => {
  it("an entry under way, a print block and a reported print recovery hold the operator", async () => {
    const w = world();
    Object.assign(w.stored, { context, mirror, block: { boxId: "b-1", sscc: "1" } });
    const floor = createFloorOrchestrator(w.ports);
    expect(holdsOperator(floor.getState())).toBe(false);
    const lease = floor.acquireShiftEntry();
    expect(holdsOperator(floor.getState())).toBe(true);
    await floor.enterShift(shift, lease);
    lease.release();
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().printBlock).not.toBeNull();
    expect(holdsOperator(floor.getState())).toBe(true);
    w.stored.block = null;
    await floor.retryPrintBlock();
    expect(holdsOperator(floor.getState())).toBe(false);

    floor.reportPrintRecovery(true);
    expect(holdsOperator(floor.getState())).toBe(true);
    floor.reportPrintRecovery(false);
    expect(holdsOperator(floor.getState())).toBe(false);
    // Printer setup opened from the work screen: held until the screen is back and reports.
    floor.markAwaitingRemount();
    floor.reportPrintRecovery(false);
    expect(holdsOperator(floor.getState())).toBe(true);
    floor.reportPrintRecovery(true);
    floor.reportPrintRecovery(false);
    expect(floor.getState()).toMatchObject({ printRecoveryActive: false, remountMarker: "idle" });
  });

  it("a screen shown again after the printer setup ends the hold when its restored box state has nothing to print", () => {
    const floor = createFloorOrchestrator(world().ports);
    floor.markAwaitingRemount();
    // The screen that setup replaced reports none as it goes: still held.
    floor.reportPrintRecovery(false);
    expect(holdsOperator(floor.getState())).toBe(true);
    floor.reportPrintRecovery(false, true);
    expect(floor.getState()).toMatchObject({ printRecoveryActive: false, remountMarker: "idle" });
    // Restored with its label still waiting: held until that print is done.
    floor.markAwaitingRemount();
    floor.reportPrintRecovery(true, true);
    expect(floor.getState()).toMatchObject({ printRecoveryActive: true, remountMarker: "remounted" });
    floor.reportPrintRecovery(false);
    expect(holdsOperator(floor.getState())).toBe(false);
  });

  it("one route intent at a time, none while blocked; commit and cancel both end it", () => {
    const floor = createFloorOrchestrator(world().ports);
    const first = floor.acquireRouteIntent();
    expect(first).not.toBeNull();
    expect(floor.acquireRouteIntent()).toBeNull();
    first!.commit();
    const second = floor.acquireRouteIntent();
    second!.cancel();
    second!.cancel();
    expect(floor.getState().routeIntentHeld).toBe(false);
    floor.reportPrintRecovery(true);
    expect(floor.acquireRouteIntent()).toBeNull();
  });

  it("the new-shift view is left only when no entry runs", () => {
    const floor = createFloorOrchestrator(world().ports);
    floor.showNewShift();
    expect(floor.getState().view).toBe("new");
    const lease = floor.acquireShiftEntry();
    floor.showSelect();
    expect(floor.getState().view).toBe("new");
    lease.release();
    floor.showSelect();
    expect(floor.getState().view).toBe("select");
  });
});

describe("entering an inventory", () => {
  const task = {
    inventory: { inventoryId: "inv-1", snapshotId: "snap-1", mode: "check" },
    pointerValue: '{"inventoryId":"inv-1","snapshotId":"snap-1"}',
  } as unknown as import("../inventory/join/floorTask").ActiveInventoryFloorTask;

  function inventoryWorld(step: () => Promise<{ notice: string | null } | null>, mayResume: () => boolean = () => true) {
    const w = world();
    const ports: FloorPorts = {
      ...w.ports,
      inventoryGrant: { admitInventory: async (id) => (w.calls.push(`grant ${id}`), step()) },
      replacement: { mayResumeTaskDuringReplacement: async (id, kind) => (w.calls.push(`replacement ${kind} ${id}`), mayResume()), isReplacementInProgress: async () => false },
      onActiveInventoryChange: (id) => w.calls.push(`inventory ${id}`),
    };
    return { w, floor: createFloorOrchestrator(ports) };
  }

  it.each([
    ["observed", { notice: "inventory.offlineGrantObserve" }, "inventory.offlineGrantObserve"],
    ["admitted plainly", { notice: null }, null],
  ] as const)("makes the inventory the active task without pausing sync (%s)", async (_name, answer, notice) => {
    const { w, floor } = inventoryWorld(async () => answer);
    const lease = floor.acquireShiftEntry();
    await floor.enterInventory(task, lease);
    lease.release();
    expect(floor.getState()).toMatchObject({ activeInventory: task, activeShift: null, offlineGrantNotice: notice, taskEpoch: 1 });
    expect(w.calls).toEqual(["replacement inventory inv-1", "grant inv-1", "replacement inventory inv-1", "inventory inv-1"]);
    // Nothing else starts while it is active; leaving goes back to the list.
    expect(() => floor.acquireShiftEntry()).toThrow(ENTRY_ALREADY_ACTIVE);
    floor.leaveInventory();
    expect(floor.getState()).toMatchObject({ activeInventory: null, view: "select", taskEpoch: 2 });
    expect(w.calls.at(-1)).toBe("inventory null");
  });

  it("refuses during a replacement drain and passes a grant refusal on", async () => {
    const refused = inventoryWorld(async () => ({ notice: null }), () => false);
    const lease = refused.floor.acquireShiftEntry();
    await expect(refused.floor.enterInventory(task, lease)).rejects.toBeInstanceOf(ReplacementBlockedError);
    lease.release();
    const denied = inventoryWorld(async () => {
      throw new OfflineGrantDeniedError("clock_untrusted");
    });
    const second = denied.floor.acquireShiftEntry();
    await expect(denied.floor.enterInventory(task, second)).rejects.toBeInstanceOf(OfflineGrantDeniedError);
    expect(denied.floor.getState().activeInventory).toBeNull();
  });

  it("enters nothing with a released lease, and restores a pointed inventory only when no task is active", async () => {
    const { w, floor } = inventoryWorld(async () => ({ notice: null }));
    const lease = floor.acquireShiftEntry();
    lease.release();
    await floor.enterInventory(task, lease);
    expect(floor.getState().activeInventory).toBeNull();
    expect(w.calls).toEqual([]);
    await Promise.all([floor.restoreInventory(task), floor.restoreInventory({ ...task, pointerValue: "other" })]);
    expect(floor.getState().activeInventory).toBe(task);
    expect(w.calls).toEqual(["replacement inventory inv-1", "replacement inventory inv-1", "inventory inv-1"]);
  });

  it("restores no pointed inventory the replacement does not let go on", async () => {
    const { w, floor } = inventoryWorld(async () => ({ notice: null }), () => false);
    await floor.restoreInventory(task);
    expect(floor.getState().activeInventory).toBeNull();
    expect(w.calls).toEqual(["replacement inventory inv-1"]);
  });
});
