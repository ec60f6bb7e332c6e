// What a box work is made from, and what its parts (the closes, the label
// flow and the exceptions) share while it runs: the snapshot with its
// listeners, the bytes of the last printed box label and the last scan.
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { LabelTemplate } from "../../devices/labels";
import { containerDestination, type PrinterDestination } from "../../devices/printers/destinations";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import type { ShiftContext } from "../../store/ingest";
import type { GrantPathOptions } from "../journal/grantPath";
import type { BoxWorkSnapshot } from "./boxWorkSnapshot";
import type { BoxesDb } from "./closes";
import type { LabelPrinting } from "./printLabel";

export interface BoxWorkDeps {
  db: BoxesDb;
  shiftId: string;
  terminalId: string | null;
  issuerPrefix: string;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
  shift: ShiftContext;
  boxTemplate: LabelTemplate | null;
  palletTemplate: LabelTemplate | null;
  printing: LabelPrinting;
  verificationRequired: boolean;
  /** The credential generation of the screen: closes then take their grant-aware paths. */
  grants?: { generation: CredentialGeneration; options?: GrantPathOptions } | null;
  currentOperatorId(): string | null;
  /** The station-wide accepted-key set shared with the scan processor. */
  acceptedKeys: Set<string>;
  dropQueuedScans?(): void;
  nudgeTopUp?(): void;
  errorTone?(): void;
  journalChanged?(): void;
  /** The closed boxes or the open pallet changed: their lists are read again. */
  containersChanged?(): void;
  now?(): Date;
  newId?(): string;
  log?(message: string, error?: unknown): void;
}

/** The bytes of a printed box label, so a retry of a lost result or "Print again" never renders anew. */
export interface HeldLabel {
  sscc: string;
  bytes: Uint8Array;
  printer: PrinterProfile;
}

export interface LastScan {
  boxId: string;
  codeHash: string;
  scannedAt: string;
}

export interface BoxWorkScope {
  readonly deps: BoxWorkDeps;
  readonly db: BoxesDb;
  readonly shiftId: string;
  readonly terminalId: string | null;
  readonly log: (message: string, error?: unknown) => void;
  now(): Date;
  newId(): string;
  /** Now, as stored. */
  stamp(): string;
  /** The snapshot as last set. */
  readonly state: BoxWorkSnapshot;
  set(change: Partial<BoxWorkSnapshot>): void;
  subscribe(listener: (snapshot: BoxWorkSnapshot) => void): () => void;
  boxKey(sscc: string): PrinterDestination;
  palletKey(sscc: string): PrinterDestination;
  held: HeldLabel | null;
  lastScan: LastScan | null;
}

export function createBoxWorkScope(deps: BoxWorkDeps): BoxWorkScope {
  const { db, shiftId, terminalId } = deps;
  const now = () => (deps.now ?? (() => new Date()))();
  let state: BoxWorkSnapshot = { restored: false, openBox: null, notice: null, palletNoSerials: false, flash: null, busy: false };
  const listeners = new Set<(s: BoxWorkSnapshot) => void>();
  return {
    deps,
    db,
    shiftId,
    terminalId,
    log: deps.log ?? ((m: string, e?: unknown) => console.error(m, e)),
    now,
    newId: () => (deps.newId ?? (() => crypto.randomUUID()))(),
    stamp: () => now().toISOString(),
    get state() {
      return state;
    },
    set(change) {
      state = { ...state, ...change };
      listeners.forEach((l) => l(state));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    boxKey: (sscc) => containerDestination("box", shiftId, terminalId, sscc),
    palletKey: (sscc) => containerDestination("pallet", shiftId, terminalId, sscc),
    held: null,
    lastScan: null,
  };
}
