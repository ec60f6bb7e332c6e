// What the floor orchestration is given: the services it drives without
// owning them. Each has a form that does nothing, used where the service is
// not available, so the floor runs on as if it had nothing to do.
import type { ShiftContext, ShiftRecord } from "../../store/ingest";

/** The sync engine as the floor drives it: paused while a shift is entered
 * and its print state is read, resumed once no box label blocks. */
export interface SyncControl {
  pause(): void;
  resume(): void;
  /** Pauses and resolves once no delivery is in flight. */
  pauseAndWaitForIdle(): Promise<void>;
  nudge(): void;
}

/** A box whose label still waits to be printed. */
export interface BlockingBox {
  readonly boxId: string;
  readonly sscc: string;
}

export interface PrintStatePort {
  /** The shift's box that stops scanning until its label is printed, or none. */
  readBlockingBox(shiftId: string): Promise<BlockingBox | null>;
  /** Restores the print state of a blocked box (reference bundle, template,
   * the box's record); fails when the box is still blocked. */
  restoreBlockedBox(shiftId: string, box: BlockingBox): Promise<void>;
}

export interface TopUpLoop {
  nudge(): void;
  stop(): void;
}

export interface ShiftReads {
  readShiftContext(shiftId: string): Promise<ShiftContext | null>;
  readShiftMirror(shiftId: string): Promise<ShiftRecord | null>;
}

export interface FloorPorts {
  readonly reads: ShiftReads;
  readonly sync: SyncControl | null;
  readonly printState: PrintStatePort;
  /** The full shift bundle download; true when the shift was ingested. */
  downloadShiftBundle(shiftId: string, isCurrent: () => boolean): Promise<boolean>;
  /** The SSCC top-up loop of a shift with its issuer prefix; null when it cannot run (no client or generation). */
  startTopUp(shiftId: string, issuerPrefix: string, isCurrent: () => boolean): TopUpLoop | null;
  /** The keep-awake side of the active task, reported to the root. */
  onActiveShiftChange(shiftId: string | null): void;
  log(message: string, error?: unknown): void;
}

export const noPrintState: PrintStatePort = {
  readBlockingBox: async () => null,
  restoreBlockedBox: async () => undefined,
};
