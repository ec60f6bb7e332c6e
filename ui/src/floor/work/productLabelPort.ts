// Product-label work of a printing shift as the work screen drives it: the
// acceptance the scan processor hands accepted codes to, the scan-back of a
// printed label, the state that decides whether the floor takes scans, and
// the operations the label dialogs offer. The screen only holds this port;
// the label jobs themselves live with the product-label printing.
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import type { ProductLabelJobSummary, ReprintReason, ValidationStatus } from "../../devices/productLabels";
import type { ProductLabelWork } from "../journal/processScan";

export type ProductLabelPhase = "loading" | "ready" | "busy" | "error";

export type LabelVerification = "match" | "mismatch" | "invalid" | "stale";

// `grant_denied` and `grant_clock`: the offline grants refused the unit (a
// spent budget, an expired grant, a clock that cannot be trusted); nothing
// of it was written and intake stays stopped until the work is loaded again.
export type ProductLabelWorkError = "storage" | "printer" | "another_shift" | "grant_denied" | "grant_clock";

/** What the label work publishes to the screen and its dialogs. */
export interface ProductLabelWorkState {
  /** The current job has been loaded at least once. */
  ready: boolean;
  busy: boolean;
  job: ProductLabelJobSummary | null;
  error: ProductLabelWorkError | null;
  /** No new unit may be accepted: the shift is not active, or a recovery job is being finished. */
  closed: boolean;
  /** The last answer to a scan of the printed label. */
  result: LabelVerification | null;
  /** The work finishes a job left by a device replacement. */
  recovery: boolean;
  /** Verification waits while a reprint dialog is open. */
  paused: boolean;
  /** The shift's verification policy. */
  verification: "none" | "required";
  /** The shift's policy takes codes accepted in earlier, closed shifts. */
  reprocessing: boolean;
}

export const initialProductLabelState: ProductLabelWorkState = {
  ready: false,
  busy: false,
  job: null,
  error: null,
  closed: false,
  result: null,
  recovery: false,
  paused: false,
  verification: "none",
  reprocessing: false,
};

export interface ProductLabelPort extends ProductLabelWork {
  phase(): ProductLabelPhase;
  /** True while a printed label waits to be scanned back. */
  awaitingVerification(): boolean;
  verify(raw: string): Promise<LabelVerification>;
  /** Whether a new code can be taken now. */
  canAccept(): boolean;
  subscribe(listener: () => void): () => void;
  close(): Promise<void>;
  /** Takes operations again after a close, and loads the current job. */
  open(): Promise<void>;
  getSnapshot(): ProductLabelWorkState;
  /** The shift's validation status, read from the store at each call. */
  validationStatus(): Promise<ValidationStatus>;
  /** Loads the current job again (after an error). */
  retry(): Promise<void>;
  /** The configured printer profiles. */
  printers(): readonly PrinterProfile[];
  /** The shift's jobs, newest first; in recovery only the recovery job. */
  list(): Promise<ProductLabelJobSummary[]>;
  skip(jobId: string, attemptId: string): Promise<boolean>;
  /** Sends the saved attempt of a `prepared` job. */
  resumePrepared(): Promise<void>;
  changePreparedPrinter(printer: PrinterProfile): Promise<void>;
  reprint(jobId: string, reason: ReprintReason, printer?: PrinterProfile | null): Promise<void>;
  setVerificationPaused(paused: boolean): void;
}

/** Whether the label work keeps the operator in its dialog: an unfinished job or an error. */
export function labelWorkHoldsFloor(state: ProductLabelWorkState): boolean {
  return state.error !== null || (state.job !== null && state.job.status !== "completed");
}

/** Why a printing shift has no label work on this station. */
export const PRODUCT_LABELS_UNAVAILABLE = {
  stationId: "Идентификатор станции недоступен",
  credential: "Credential owner missing",
} as const;

/** An accepted code refused because the station has no label work for the shift; its message says why. */
export class ProductLabelsUnavailableError extends Error {
  constructor(reason: string) {
    super(reason);
    this.name = "ProductLabelsUnavailableError";
  }
}

// A shift that prints product labels while the station has no label work
// for it (entered without a credential generation, or with no station id):
// it stays ready, so scans are answered, but every accepted code is refused
// by the acceptance with the reason (the processor records nothing unlabelled).
const unavailableState: ProductLabelWorkState = { ...initialProductLabelState, ready: true };
export function unavailableProductLabels(reason: string): ProductLabelPort {
  return {
    isActive: () => true,
    accept: async () => {
      throw new ProductLabelsUnavailableError(reason);
    },
    phase: () => "ready",
    awaitingVerification: () => false,
    verify: async () => "stale",
    canAccept: () => true,
    subscribe: () => () => undefined,
    close: async () => undefined,
    open: async () => undefined,
    getSnapshot: () => unavailableState,
    validationStatus: () => Promise.reject(new Error("product-label work is not available")),
    retry: async () => undefined,
    printers: () => [],
    list: async () => [],
    skip: async () => false,
    resumePrepared: async () => undefined,
    changePreparedPrinter: async () => undefined,
    reprint: async () => undefined,
    setVerificationPaused: () => undefined,
  };
}

/** The label port of a shift: the given one, the refusing one for a printing shift the station has no label work for, else none. */
export function productLabelsFor(printsLabels: boolean, port: ProductLabelPort | null, unavailable: string): ProductLabelPort | null {
  if (!printsLabels) return null;
  return port ?? unavailableProductLabels(unavailable);
}
