// The floor's production side: which shift is being worked, its entry, the
// read-back of its context once its bundle is stored, the print block that
// stops work while a box label waits, the sync engine's pause and resume
// around entry, and the SSCC top-up loop of the active shift.
//
// One orchestrator lives as long as the station's database: an operator
// change unmounts the floor's screens but keeps the shift, so the next
// operator lands on its work screen.
import type { ShiftContext } from "../../store/ingest";
import type { ShiftSummary } from "../tasks/shiftList";
import type { BlockingBox, FloorPorts, TopUpLoop } from "./ports";

export const SHIFT_POLL_MS = 250;
/** The shift's data is given this many polls (a minute) to arrive before
 * the operator is told that the shift could not be prepared. */
export const SHIFT_PREPARATION_MAX_POLLS = 240;

export const ENTRY_ALREADY_ACTIVE = "shift entry is already active";
export const ENTRY_LEASE_RETIRED = "shift entry lease retired";
export const SYNC_BARRIER_LOG = "station: sync recovery barrier failed";
export const MIRROR_CLASSIFICATION_LOG = "station: readShiftMirror recovery classification failed";
export const CONTEXT_POLL_LOG = "station: readShiftContext poll failed";
export const RESTORE_INCOMPLETE = "backfilled box template recovery incomplete";

export type PrintBlock =
  | { kind: "box"; boxId: string; sscc: string; phase: "blocked" | "retrying" | "unavailable" }
  | { kind: "local-read"; phase: "local-error" | "retrying" };

export type Preparation = "none" | "preparing" | "ready" | "failed";

export interface FloorState {
  readonly activeShift: ShiftSummary | null;
  readonly taskEpoch: number;
  readonly entryInProgress: boolean;
  readonly context: ShiftContext | null;
  readonly boxCapacity: number | null;
  readonly palletBoxCapacity: number | null;
  readonly issuerPrefix: string | null;
  readonly printBlock: PrintBlock | null;
  readonly preparation: Preparation;
  readonly syncPausedForEntry: boolean;
  readonly syncResumeRequested: boolean;
  readonly bundleRevision: number;
  /** True when the active shift was rejoined without the server. */
  readonly offlineEntry: boolean;
}

export interface ShiftEntryLease {
  isCurrent(): boolean;
  release(): void;
}

export interface FloorOrchestrator {
  getState(): FloorState;
  subscribe(listener: () => void): () => void;
  acquireShiftEntry(): ShiftEntryLease;
  enterShift(shift: ShiftSummary, lease: ShiftEntryLease, options?: { offline?: boolean }): Promise<void>;
  /** Leaves the active shift (exit to the list, back from a failed preparation). */
  leaveShift(): void;
  retryPrintBlock(): Promise<void>;
  /** A box was closed, or the network came back. */
  nudgeTopUp(): void;
  /** Stops every loop; the orchestrator is not used again. */
  dispose(): void;
}

const initial: FloorState = {
  activeShift: null,
  taskEpoch: 0,
  entryInProgress: false,
  context: null,
  boxCapacity: null,
  palletBoxCapacity: null,
  issuerPrefix: null,
  printBlock: null,
  preparation: "none",
  syncPausedForEntry: false,
  syncResumeRequested: false,
  bundleRevision: 0,
  offlineEntry: false,
};

export function createFloorOrchestrator(ports: FloorPorts): FloorOrchestrator {
  let state = initial;
  const listeners = new Set<() => void>();
  let lease: { current: boolean } | null = null;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let topUp: TopUpLoop | null = null;
  let downloadStartedForEpoch = -1;
  let disposed = false;

  const set = (patch: Partial<FloorState>) => {
    state = { ...state, ...patch };
    applyResume();
    for (const l of [...listeners]) l();
  };

  // A resume asked for while no print block stands is done at once.
  function applyResume(): void {
    if (!state.syncResumeRequested || state.printBlock !== null) return;
    const wasPaused = state.syncPausedForEntry;
    state = { ...state, syncResumeRequested: false, syncPausedForEntry: false };
    if (wasPaused) ports.sync?.resume();
  }

  const isEpoch = (epoch: number, shiftId: string) => !disposed && state.taskEpoch === epoch && state.activeShift?.id === shiftId;

  function stopPolling(): void {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  function stopTopUp(): void {
    topUp?.stop();
    topUp = null;
  }

  function publish(shiftId: string, context: ShiftContext, mirror: { boxCapacity: number | null; palletBoxCapacity: number | null; issuerPrefix: string | null }, block: BlockingBox | null): void {
    set({
      context,
      boxCapacity: mirror.boxCapacity,
      palletBoxCapacity: mirror.palletBoxCapacity,
      issuerPrefix: mirror.issuerPrefix,
      printBlock: block ? { kind: "box", boxId: block.boxId, sscc: block.sscc, phase: "blocked" } : null,
      preparation: "ready",
      syncResumeRequested: block === null ? true : state.syncResumeRequested,
    });
    startTopUp(shiftId);
  }

  function startTopUp(shiftId: string): void {
    if (topUp !== null || state.issuerPrefix === null || state.context === null) return;
    const epoch = state.taskEpoch;
    topUp = ports.startTopUp(shiftId, state.issuerPrefix, () => isEpoch(epoch, shiftId));
    topUp?.nudge();
  }

  // One poll at a time: the next is scheduled only once this one settled.
  async function poll(shiftId: string, epoch: number, count: number): Promise<void> {
    pollTimer = null;
    if (!isEpoch(epoch, shiftId)) return;
    if (count >= SHIFT_PREPARATION_MAX_POLLS) {
      set({ preparation: "failed" });
      return;
    }
    try {
      const context = await ports.reads.readShiftContext(shiftId);
      let mirror;
      try {
        mirror = await ports.reads.readShiftMirror(shiftId);
      } catch (error) {
        if (!isEpoch(epoch, shiftId)) return;
        ports.log(MIRROR_CLASSIFICATION_LOG, error);
        set({ context: context ?? state.context, boxCapacity: null, palletBoxCapacity: null, issuerPrefix: null, printBlock: { kind: "local-read", phase: "local-error" } });
        return;
      }
      if (!isEpoch(epoch, shiftId)) return;
      let block: BlockingBox | null = null;
      if (mirror) {
        block = await ports.printState.readBlockingBox(shiftId);
        if (!isEpoch(epoch, shiftId)) return;
      }
      // A first entry has no mirror yet: the download is what brings it.
      if (block === null && mirror?.status !== "closed" && state.syncPausedForEntry && downloadStartedForEpoch !== epoch) {
        downloadStartedForEpoch = epoch;
        void ports.downloadShiftBundle(shiftId, () => isEpoch(epoch, shiftId)).then((ok) => {
          if (ok && isEpoch(epoch, shiftId)) set({ bundleRevision: state.bundleRevision + 1 });
        });
      }
      if (context !== null && mirror !== null) {
        publish(shiftId, context, mirror, block);
        return;
      }
    } catch (error) {
      if (!isEpoch(epoch, shiftId)) return;
      ports.log(CONTEXT_POLL_LOG, error);
    }
    if (isEpoch(epoch, shiftId)) pollTimer = setTimeout(() => void poll(shiftId, epoch, count + 1), SHIFT_POLL_MS);
  }

  async function readBack(shiftId: string, epoch: number): Promise<void> {
    if (state.syncPausedForEntry && ports.sync) {
      try {
        await ports.sync.pauseAndWaitForIdle();
      } catch (error) {
        if (!isEpoch(epoch, shiftId)) return;
        ports.log(SYNC_BARRIER_LOG, error);
        set({ boxCapacity: null, palletBoxCapacity: null, printBlock: { kind: "local-read", phase: "local-error" } });
        return;
      }
    }
    await poll(shiftId, epoch, 0);
  }

  function drop(): void {
    stopPolling();
    stopTopUp();
    const hadShift = state.activeShift !== null;
    set({
      activeShift: null,
      taskEpoch: state.taskEpoch + 1,
      context: null,
      boxCapacity: null,
      palletBoxCapacity: null,
      issuerPrefix: null,
      printBlock: null,
      preparation: "none",
      offlineEntry: false,
      syncResumeRequested: state.syncPausedForEntry ? true : state.syncResumeRequested,
    });
    if (hadShift) ports.onActiveShiftChange(null);
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    acquireShiftEntry(): ShiftEntryLease {
      if (lease !== null || state.activeShift !== null) throw new Error(ENTRY_ALREADY_ACTIVE);
      const held = { current: true };
      lease = held;
      set({ entryInProgress: true });
      return {
        isCurrent: () => held.current && lease === held,
        release: () => {
          if (!held.current) return;
          held.current = false;
          if (lease === held) {
            lease = null;
            set({ entryInProgress: false });
          }
        },
      };
    },

    async enterShift(shift, entryLease, options = {}) {
      if (disposed || !entryLease.isCurrent() || state.activeShift !== null) return;
      const epoch = state.taskEpoch + 1;
      stopPolling();
      set({
        activeShift: shift,
        taskEpoch: epoch,
        syncPausedForEntry: true,
        syncResumeRequested: false,
        context: null,
        boxCapacity: null,
        palletBoxCapacity: null,
        issuerPrefix: null,
        printBlock: null,
        preparation: "preparing",
        offlineEntry: options.offline === true,
      });
      ports.sync?.pause();
      ports.onActiveShiftChange(shift.id);
      void readBack(shift.id, epoch);
    },

    leaveShift() {
      if (state.activeShift === null) return;
      drop();
    },

    async retryPrintBlock() {
      const shift = state.activeShift;
      const block = state.printBlock;
      if (shift === null || block === null || block.phase === "retrying") return;
      const epoch = state.taskEpoch;
      set({ printBlock: block.kind === "box" ? { ...block, phase: "retrying" } : { kind: "local-read", phase: "retrying" } });
      try {
        await ports.sync?.pauseAndWaitForIdle();
        if (block.kind === "box") await ports.printState.restoreBlockedBox(shift.id, { boxId: block.boxId, sscc: block.sscc });
        const context = await ports.reads.readShiftContext(shift.id);
        const mirror = await ports.reads.readShiftMirror(shift.id);
        const still = await ports.printState.readBlockingBox(shift.id);
        if (context === null || mirror === null || still !== null) throw new Error(RESTORE_INCOMPLETE);
        if (!isEpoch(epoch, shift.id)) return;
        if (block.kind === "local-read") downloadStartedForEpoch = -1;
        publish(shift.id, context, mirror, null);
      } catch (error) {
        if (!isEpoch(epoch, shift.id)) return;
        ports.log(RESTORE_INCOMPLETE, error);
        set({ printBlock: block.kind === "box" ? { ...block, phase: "unavailable" } : { kind: "local-read", phase: "local-error" } });
      }
    },

    nudgeTopUp() {
      topUp?.nudge();
    },

    dispose() {
      disposed = true;
      stopPolling();
      stopTopUp();
      listeners.clear();
    },
  };
}
