// The floor's production side: which shift is being worked, its entry, the
// read-back of its context once its bundle is stored, the print block that
// stops work while a box label waits, the sync engine's pause and resume
// around entry, and the SSCC top-up loop of the active shift.
//
// One orchestrator lives as long as the station's database: an operator
// change unmounts the floor's screens but keeps the shift, so the next
// operator lands on its work screen.
import { translate } from "../../foundation/texts";
import { isGenerationActive, type CredentialGeneration } from "../../link/credentialGeneration";
import type { ShiftContext } from "../../store/ingest";
import type { ShiftSummary } from "../tasks/shiftList";
import { PRODUCT_LABELS_UNAVAILABLE } from "../work/productLabelPort";
import type { ActiveInventoryFloorTask } from "../inventory/join/floorTask";
import type { BlockingBox, FloorPorts, ReconciliationAudit, TopUpLoop } from "./ports";

export const SHIFT_POLL_MS = 250;

export const ENTRY_ALREADY_ACTIVE = "shift entry is already active";
export const SYNC_BARRIER_LOG = "station: sync recovery barrier failed";
export const MIRROR_CLASSIFICATION_LOG = "station: readShiftMirror recovery classification failed";
export const CONTEXT_POLL_LOG = "station: readShiftContext poll failed";
export const RESTORE_INCOMPLETE = "backfilled box template recovery incomplete";
export const LOCAL_CLASSIFICATION_UNAVAILABLE = "local recovery classification unavailable";
export const STATION_ID_UNAVAILABLE = PRODUCT_LABELS_UNAVAILABLE.stationId;
export const ROUTE_CANCEL_LOG = "station: route acquisition cancellation failed";

/** An entry refused while the device is being replaced; its message is the
 * text the operator sees. */
export class ReplacementBlockedError extends Error {
  constructor() {
    super(translate("replacement.title"));
    this.name = "ReplacementBlockedError";
  }
}

export type FloorView = "select" | "new";
export type PauseNotice = "boxReconciliation.pauseIssues" | "boxReconciliation.pausePending";
export type RemountMarker = "idle" | "awaiting-remount" | "remounted";

export type PrintBlock =
  | { kind: "box"; boxId: string; sscc: string; phase: "blocked" | "retrying" | "unavailable" }
  | { kind: "local-read"; phase: "local-error" | "retrying" };

export type Preparation = "none" | "preparing" | "ready";

export interface FloorState {
  readonly activeShift: ShiftSummary | null;
  /** The inventory being worked: its published manifest and the floor-task pointer's text. */
  readonly activeInventory: ActiveInventoryFloorTask | null;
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
  readonly view: FloorView;
  /** Set when the last entry was admitted in observation mode. */
  readonly offlineGrantNotice: "shifts.offlineGrantObserve" | "inventory.offlineGrantObserve" | null;
  /** Shown in the shell's footer after a pause, until the next entry. */
  readonly pauseNotice: PauseNotice | null;
  /** Reported by the work screen while a print of its own blocks the floor. */
  readonly printRecoveryActive: boolean;
  readonly remountMarker: RemountMarker;
  /** A route intent of the task screen is held. */
  readonly routeIntentHeld: boolean;
}

/** A print block stands, or the work screen reports a print recovery. */
export function isBlocked(state: FloorState): boolean {
  return state.printBlock !== null || state.printRecoveryActive;
}

/** The operator may not be changed: blocked, or a shift entry under way. */
export function holdsOperator(state: FloorState): boolean {
  return isBlocked(state) || state.entryInProgress;
}

export interface RouteIntent {
  commit(): void;
  cancel(): void;
}

export interface CloseShiftInputs {
  readonly deviceId: string | null;
  readonly operatorId: string;
  /** The generation's ownership digest; absent without a generation. */
  readonly credentialOwnership?: string;
  readonly withGrants: boolean;
  /** The generation a grant-aware close works under. */
  readonly generation?: CredentialGeneration | null;
  readonly reasonCode?: string;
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
  /** Enters a joined inventory: the replacement checks and the grant step, then it is the active task. */
  enterInventory(task: ActiveInventoryFloorTask, lease: ShiftEntryLease): Promise<void>;
  /** The inventory found by its floor-task pointer at start becomes the active task, when none is and a replacement lets it go on. */
  restoreInventory(task: ActiveInventoryFloorTask): Promise<void>;
  /** The inventory was left (or dropped): back to the list. */
  leaveInventory(): void;
  /** Leaves the active shift (exit to the list). */
  leaveShift(): void;
  /** The work screen's pause: the box reconciliation audit of the shift sets the footer's notice. */
  pauseShift(): Promise<ReconciliationAudit>;
  /** The box reconciliation audit a close runs first; leaves the pause notice alone. No audit port: complete at once. */
  auditShift(): Promise<ReconciliationAudit>;
  /** The work screen's close of the active shift; the sync engine is nudged after it. */
  closeShift(inputs: CloseShiftInputs): Promise<void>;
  /** The route of a task screen action or selection: one at a time. */
  acquireRouteIntent(): RouteIntent | null;
  showNewShift(): void;
  /** Back from the new-shift screen; not while an entry runs or a task is active. */
  showSelect(): void;
  /** A work screen reports whether a print of its own blocks the floor;
   * `restored` marks the first report of a screen once its box state is
   * restored after it opened. */
  reportPrintRecovery(active: boolean, restored?: boolean): void;
  /** The printer setup opened from a work screen: blocked until the screen reports again. */
  markAwaitingRemount(): void;
  retryPrintBlock(): Promise<void>;
  /** A box was closed, or the network came back. */
  nudgeTopUp(): void;
  /** Ends an entry in progress: its lease is no longer current, so the entry stops at its next check. */
  retireEntry(): void;
  /** Stops every loop; the orchestrator is not used again. */
  dispose(): void;
}

const initial: FloorState = {
  activeShift: null,
  activeInventory: null,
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
  view: "select",
  offlineGrantNotice: null,
  pauseNotice: null,
  printRecoveryActive: false,
  remountMarker: "idle",
  routeIntentHeld: false,
};

export function createFloorOrchestrator(ports: FloorPorts): FloorOrchestrator {
  let state = initial;
  const listeners = new Set<() => void>();
  let lease: { current: boolean } | null = null;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let topUp: TopUpLoop | null = null;
  let downloadStartedForEpoch = -1;
  // Each read-back has its number; a poll of an older one stops at its next step.
  let readRun = 0;
  let disposed = false;
  let route: { open: boolean } | null = null;
  const { replacement } = ports;
  const generationOf = () => ports.currentGeneration?.() ?? null;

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

  // The full bundle of the entered shift; once stored, the shift's context
  // is read again, so the work screen takes its templates and capacities.
  function startDownload(shiftId: string, epoch: number): void {
    downloadStartedForEpoch = epoch;
    const generation = generationOf();
    void ports.downloadShiftBundle(shiftId, () => isEpoch(epoch, shiftId)).then((ok) => {
      if (!ok || !isEpoch(epoch, shiftId) || generationOf() !== generation) return;
      set({ bundleRevision: state.bundleRevision + 1 });
      void readBack(shiftId, epoch);
    });
  }

  // One poll at a time: the next is scheduled only once this one settled.
  // Polls go on until one publishes or the entry is left: a bundle that is
  // slow to come (a long outage) must still bring the shift in.
  async function poll(shiftId: string, epoch: number, run: number): Promise<void> {
    pollTimer = null;
    const live = () => run === readRun && isEpoch(epoch, shiftId);
    if (!live()) return;
    try {
      const context = await ports.reads.readShiftContext(shiftId);
      let mirror;
      try {
        mirror = await ports.reads.readShiftMirror(shiftId);
      } catch (error) {
        if (!live()) return;
        ports.log(MIRROR_CLASSIFICATION_LOG, error);
        set({ context: context ?? state.context, boxCapacity: null, palletBoxCapacity: null, issuerPrefix: null, printBlock: { kind: "local-read", phase: "local-error" } });
        return;
      }
      if (!live()) return;
      let block: BlockingBox | null = null;
      let labelJob: { jobId: string } | null = null;
      if (mirror) {
        block = await ports.printState.readBlockingBox(shiftId);
        if (!live()) return;
        // An unfinished label keeps the shift's stored policy and label
        // context as they were accepted: no fresh bundle replaces them.
        const generation = generationOf();
        if (mirror.validationPrint?.mode === "duplicate_dm" && generation !== null && ports.findUnfinishedProductLabelJob) {
          labelJob = await ports.findUnfinishedProductLabelJob(generation);
          if (!live()) return;
        }
      }
      // A first entry has no mirror yet: the download is what brings it.
      if (block === null && labelJob === null && mirror?.status !== "closed" && state.syncPausedForEntry && downloadStartedForEpoch !== epoch) {
        startDownload(shiftId, epoch);
      }
      if (context !== null && mirror !== null) {
        publish(shiftId, context, mirror, block);
        return;
      }
    } catch (error) {
      if (!live()) return;
      ports.log(CONTEXT_POLL_LOG, error);
    }
    if (live()) pollTimer = setTimeout(() => void poll(shiftId, epoch, run), SHIFT_POLL_MS);
  }

  async function readBack(shiftId: string, epoch: number): Promise<void> {
    stopPolling();
    const run = ++readRun;
    if (state.syncPausedForEntry && ports.sync) {
      try {
        await ports.sync.pauseAndWaitForIdle();
      } catch (error) {
        if (run !== readRun || !isEpoch(epoch, shiftId)) return;
        ports.log(SYNC_BARRIER_LOG, error);
        set({ boxCapacity: null, palletBoxCapacity: null, printBlock: { kind: "local-read", phase: "local-error" } });
        return;
      }
    }
    await poll(shiftId, epoch, run);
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
      view: "select",
      printRecoveryActive: false,
      remountMarker: "idle",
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
      if (lease !== null || state.activeShift !== null || state.activeInventory !== null) throw new Error(ENTRY_ALREADY_ACTIVE);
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
      // A stale lease or generation ends the entry quietly at every step.
      const generation = generationOf();
      const live = () =>
        !disposed &&
        entryLease.isCurrent() &&
        state.activeShift === null &&
        state.activeInventory === null &&
        generationOf() === generation &&
        (generation === null || isGenerationActive(generation));
      if (!live()) return;
      if (!(await replacement.mayResumeTaskDuringReplacement(shift.id, "shift"))) throw new ReplacementBlockedError();
      if (!live()) return;
      const admission = ports.admission ? await ports.admission.admitShift(shift.id, live, { offline: options.offline === true }) : { kind: "none" as const };
      if (!live()) return;
      if (!(await replacement.mayResumeTaskDuringReplacement(shift.id, "shift"))) throw new ReplacementBlockedError();
      if (!live()) return;
      const epoch = state.taskEpoch + 1;
      stopPolling();
      set({
        activeShift: shift,
        taskEpoch: epoch,
        syncPausedForEntry: true,
        syncResumeRequested: false,
        pauseNotice: null,
        offlineGrantNotice: admission.kind === "admitted" && admission.observe ? "shifts.offlineGrantObserve" : admission.kind === "admitted" ? null : state.offlineGrantNotice,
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

    async enterInventory(task, entryLease) {
      const generation = generationOf();
      const id = task.inventory.inventoryId;
      const live = () =>
        !disposed &&
        entryLease.isCurrent() &&
        state.activeShift === null &&
        state.activeInventory === null &&
        generationOf() === generation &&
        (generation === null || isGenerationActive(generation));
      if (!live()) return;
      if (!(await replacement.mayResumeTaskDuringReplacement(id, "inventory"))) throw new ReplacementBlockedError();
      if (!live()) return;
      const step = ports.inventoryGrant ? await ports.inventoryGrant.admitInventory(id, live) : null;
      if (!live()) return;
      if (!(await replacement.mayResumeTaskDuringReplacement(id, "inventory"))) throw new ReplacementBlockedError();
      if (!live()) return;
      // Unlike a shift, an inventory delivers through its own loop: the
      // sync engine goes on.
      set({
        activeInventory: task,
        taskEpoch: state.taskEpoch + 1,
        pauseNotice: null,
        offlineGrantNotice: step === null ? state.offlineGrantNotice : step.notice === null ? null : "inventory.offlineGrantObserve",
      });
      ports.onActiveInventoryChange?.(id);
    },

    async restoreInventory(task) {
      const free = () => !disposed && state.activeShift === null && state.activeInventory === null && lease === null;
      if (!free()) return;
      // A pointer outlives a replacement: the device may no longer be the one to go on with it.
      if (!(await replacement.mayResumeTaskDuringReplacement(task.inventory.inventoryId, "inventory")) || !free()) return;
      set({ activeInventory: task, taskEpoch: state.taskEpoch + 1 });
      ports.onActiveInventoryChange?.(task.inventory.inventoryId);
    },

    leaveInventory() {
      if (state.activeInventory === null) return;
      set({ activeInventory: null, taskEpoch: state.taskEpoch + 1, view: "select", printRecoveryActive: false, remountMarker: "idle" });
      ports.onActiveInventoryChange?.(null);
    },

    leaveShift() {
      if (state.activeShift === null) return;
      drop();
    },

    async pauseShift() {
      const shift = state.activeShift;
      const absent: ReconciliationAudit = { complete: false, hardIssues: 0 };
      if (shift === null) return absent;
      const epoch = state.taskEpoch;
      const audit = ports.audit ? await ports.audit(shift.id).catch(() => absent) : absent;
      // The notice belongs to the pause; a shift entered meanwhile has cleared it.
      if (state.taskEpoch === epoch || state.activeShift === null) {
        set({ pauseNotice: audit.complete ? null : audit.hardIssues > 0 ? "boxReconciliation.pauseIssues" : "boxReconciliation.pausePending" });
      }
      return audit;
    },

    async auditShift() {
      const shift = state.activeShift;
      const absent: ReconciliationAudit = { complete: false, hardIssues: 0 };
      if (shift === null || !ports.audit) return { complete: true, hardIssues: 0 };
      return ports.audit(shift.id).catch(() => absent);
    },

    async closeShift(inputs) {
      const shift = state.activeShift;
      if (shift === null) return;
      if (!inputs.deviceId) throw new Error(STATION_ID_UNAVAILABLE);
      await ports.shiftClose.close(
        {
          shiftId: shift.id,
          deviceId: inputs.deviceId,
          operatorId: inputs.operatorId,
          ...(inputs.withGrants ? { credentialOwnership: inputs.credentialOwnership ?? "" } : {}),
          ...(inputs.reasonCode !== undefined ? { reasonCode: inputs.reasonCode } : {}),
        },
        inputs.withGrants,
        inputs.withGrants ? (inputs.generation ?? null) : null,
      );
      ports.sync?.nudge();
    },

    acquireRouteIntent() {
      if (disposed || route !== null || isBlocked(state)) return null;
      const held = { open: true };
      route = held;
      set({ routeIntentHeld: true });
      const end = () => {
        if (!held.open) return;
        held.open = false;
        if (route === held) {
          route = null;
          set({ routeIntentHeld: false });
        }
      };
      return { commit: end, cancel: end };
    },

    showNewShift() {
      if (state.activeShift !== null || state.activeInventory !== null) return;
      set({ view: "new" });
    },

    showSelect() {
      if (state.entryInProgress || state.activeShift !== null || state.activeInventory !== null) return;
      set({ view: "select" });
    },

    reportPrintRecovery(active, restored = false) {
      // The screen shown again after the printer setup found nothing left
      // to print: the hold kept for it across the setup ends here.
      if (!active && restored && state.remountMarker === "awaiting-remount") {
        set({ printRecoveryActive: false, remountMarker: "idle" });
      } else if (active) {
        set({ printRecoveryActive: true, remountMarker: state.remountMarker === "awaiting-remount" ? "remounted" : state.remountMarker });
      } else if (state.remountMarker !== "awaiting-remount") {
        set({ printRecoveryActive: false, remountMarker: state.remountMarker === "remounted" ? "idle" : state.remountMarker });
      }
    },

    markAwaitingRemount() {
      set({ remountMarker: "awaiting-remount", printRecoveryActive: true });
    },

    async retryPrintBlock() {
      const shift = state.activeShift;
      const block = state.printBlock;
      if (shift === null || block === null || block.phase === "retrying") return;
      const epoch = state.taskEpoch;
      const live = () => isEpoch(epoch, shift.id);
      set({ printBlock: block.kind === "box" ? { ...block, phase: "retrying" } : { kind: "local-read", phase: "retrying" } });
      try {
        await ports.sync?.pauseAndWaitForIdle();
        await ports.applyMigrations?.();
        if (block.kind === "local-read") {
          const context = await ports.reads.readShiftContext(shift.id);
          const mirror = await ports.reads.readShiftMirror(shift.id);
          if (context === null || mirror === null) throw new Error(LOCAL_CLASSIFICATION_UNAVAILABLE);
          const found = await ports.printState.readBlockingBox(shift.id);
          if (!live()) return;
          // The local state reads again; a box found waiting for its label
          // is the block from now on, restored by its own retry.
          publish(shift.id, context, mirror, found);
          if (found === null) startDownload(shift.id, epoch);
          return;
        }
        await ports.printState.restoreBlockedBox(shift.id, { boxId: block.boxId, sscc: block.sscc });
        const context = await ports.reads.readShiftContext(shift.id);
        const mirror = await ports.reads.readShiftMirror(shift.id);
        const still = await ports.printState.readBlockingBox(shift.id);
        const generation = generationOf();
        if (context === null || mirror === null || !mirror.boxLabelTemplateSpec || still !== null) throw new Error(RESTORE_INCOMPLETE);
        if (generation !== null && !isGenerationActive(generation)) throw new Error(RESTORE_INCOMPLETE);
        if (!live()) return;
        publish(shift.id, context, mirror, null);
      } catch (error) {
        if (!live()) return;
        ports.log(RESTORE_INCOMPLETE, error);
        set({ printBlock: block.kind === "box" ? { ...block, phase: "unavailable" } : { kind: "local-read", phase: "local-error" } });
      }
    },

    nudgeTopUp() {
      topUp?.nudge();
    },

    retireEntry() {
      if (lease === null) return;
      lease.current = false;
      lease = null;
      set({ entryInProgress: false });
    },

    dispose() {
      disposed = true;
      stopPolling();
      stopTopUp();
      listeners.clear();
    },
  };
}
