import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShiftContext, ShiftRecord } from "../../store/ingest";
import type { ShiftSummary } from "../tasks/shiftList";
import {
  createFloorOrchestrator,
  ENTRY_ALREADY_ACTIVE,
  SHIFT_POLL_MS,
  SHIFT_PREPARATION_MAX_POLLS,
  SYNC_BARRIER_LOG,
  type FloorOrchestrator,
} from "./orchestrator";
import type { BlockingBox, FloorPorts } from "./ports";

const shift: ShiftSummary = {
  id: "s-1", number: "DEC26-001", productName: "Kefir", productPrintName: null, gtin14: "04601234567893", plannedDate: null,
  productionDate: null, plannedQty: 10, mode: "aggregation", palletsEnabled: false, status: "active", counterpartyName: null, productId: "p-1",
};
const context = { productId: "p-1", gtin14: shift.gtin14, productName: "Kefir" } as unknown as ShiftContext;
const mirror = { id: "s-1", status: "active", mode: "aggregation", boxCapacity: 12, palletBoxCapacity: null, issuerPrefix: "4601234" } as unknown as ShiftRecord;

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
  };
  return {
    calls, stored, ports,
    setRestore: (f: () => Promise<void>) => (restore = f),
    setBarrier: (f: () => Promise<void>) => (barrier = f),
  };
}

async function enter(floor: FloorOrchestrator) {
  const lease = floor.acquireShiftEntry();
  await floor.enterShift(shift, lease);
  lease.release();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("entering a shift", () => {
  it("pauses sync, reports the shift once, polls until the context arrives, then resumes and starts the top-up", async () => {
    const w = world();
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(0);
    expect(floor.getState().preparation).toBe("preparing");
    // No mirror yet: the first poll starts the download that brings it.
    expect(w.calls).toEqual(["pause", "active s-1", "barrier", "download"]);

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

  it("gives up preparing after its bound, and leaving then resumes sync and reports no shift", async () => {
    const w = world();
    const floor = createFloorOrchestrator(w.ports);
    await enter(floor);
    await vi.advanceTimersByTimeAsync(SHIFT_POLL_MS * (SHIFT_PREPARATION_MAX_POLLS - 2));
    expect(floor.getState().preparation).toBe("preparing");
    await vi.advanceTimersByTimeAsync(SHIFT_POLL_MS * 4);
    expect(floor.getState().preparation).toBe("failed");
    expect(vi.getTimerCount()).toBe(0);

    floor.leaveShift();
    expect(floor.getState()).toMatchObject({ activeShift: null, preparation: "none", syncPausedForEntry: false });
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
