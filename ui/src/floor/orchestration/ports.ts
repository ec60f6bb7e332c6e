// What the floor orchestration is given: the services it drives without
// owning them.
import type { CredentialGeneration } from "../../link/credentialGeneration";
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
  /** Applies the local schema again (a print block's retry); without it nothing is applied. */
  applyMigrations?(): Promise<void>;
  /** The offline-grant step of an entry; without it no grant is consulted. */
  readonly admission?: EntryAdmissionPort;
  /** The offline-grant step of an inventory entry; without it no grant is consulted. */
  readonly inventoryGrant?: InventoryGrantPort;
  /** The active inventory changed (its id, or none). */
  onActiveInventoryChange?(inventoryId: string | null): void;
  /** The device replacement. */
  readonly replacement: ReplacementPort;
  /** The credential generation the floor works under now; an entry goes stale when it changes or stops being active. */
  currentGeneration?(): CredentialGeneration | null;
  /** The credential's unfinished product-label job, read back with a printing shift's context; without it none is looked for. */
  findUnfinishedProductLabelJob?(generation: CredentialGeneration): Promise<{ jobId: string } | null>;
  /** The box reconciliation audit a pause runs; without it the audit cannot complete. */
  audit?(shiftId: string): Promise<ReconciliationAudit>;
  readonly shiftClose: ShiftClosePort;
}

/** The owner of the installed offline grants, as the install state row holds it. */
export interface GrantInstallOwner {
  readonly tenantId: string;
  readonly deviceId: string;
  readonly kind: string;
  readonly credentialEpoch: number;
}

/** What the grant engine answers about starting work on a task. */
export type TaskAdmission = { readonly allow: true; readonly observe: boolean } | { readonly allow: false; readonly reason: string };

/** The offline-grant admission of a shift entry: none when no grants are
 * installed (or the station has no credential), else the engine's answer. */
export type EntryAdmission = { readonly kind: "none" } | { readonly kind: "admitted"; readonly observe: boolean };

export interface EntryAdmissionPort {
  /** Fails with `OfflineGrantDeniedError` when the engine refuses; answers
   * none when the entry went stale meanwhile (the caller checks again).
   * `offline`: the server did not answer the entry, so it is not asked
   * again on the way in. */
  admitShift(shiftId: string, isCurrent: () => boolean, options?: { offline?: boolean }): Promise<EntryAdmission>;
}

export interface InventoryGrantPort {
  /** Fails with `OfflineGrantDeniedError` when the engine refuses; null when
   * no grants are installed or the entry went stale; else the notice to show
   * (observation mode) or none. */
  admitInventory(inventoryId: string, isCurrent: () => boolean): Promise<{ notice: string | null } | null>;
}

/** The device replacement as the floor's entries consult it. */
export interface ReplacementPort {
  /** False while a drain or a waiting handover forbids this task. */
  mayResumeTaskDuringReplacement(taskId: string, kind: "shift" | "inventory"): Promise<boolean>;
  isReplacementInProgress(): Promise<boolean>;
}

export interface ReconciliationAudit {
  readonly complete: boolean;
  readonly hardIssues: number;
}

/** The request of a shift close as the work screen asks for it. */
export interface ShiftCloseRequest {
  readonly shiftId: string;
  readonly deviceId: string;
  readonly operatorId: string;
  readonly credentialOwnership?: string;
  readonly reasonCode?: string;
}

export interface ShiftClosePort {
  /** With a credential generation the close goes the grant-aware way. */
  close(request: ShiftCloseRequest, withGrants: boolean, generation?: CredentialGeneration | null): Promise<void>;
}
