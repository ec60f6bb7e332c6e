// What a production work session is made from (the shift, its stored
// reference, the printing and the screen's hooks) and what it offers the
// screen.
import type { FeedbackTone } from "../../devices/sound";
import type { CredentialGeneration, FloorWork } from "../../link/credentialGeneration";
import type { ShiftContext, ShiftRecord } from "../../store/ingest";
import type { StationDb } from "../../store/station-db";
import type { BoxWork, LabelPrinting } from "../boxes";
import type { ScanAnswer, ScanProcessor } from "../journal";
import type { GrantPathOptions } from "../journal/grantPath";
import type { ProductLabelPort } from "./productLabelPort";
import type { ScanQueue, ScanTurn } from "./scanQueue";
import type { WorkDialog, WorkSnapshot } from "./workSnapshot";

/** What the session takes from the shift's stored reference. */
export interface WorkReference {
  context: ShiftContext;
  record: ShiftRecord | null;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
}

export interface WorkSessionDeps {
  db: StationDb;
  shiftId: string;
  terminalId: string | null;
  currentOperatorId(): string | null;
  context: ShiftContext;
  record: ShiftRecord | null;
  issuerPrefix: string | null;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
  verificationRequired: boolean;
  printing: LabelPrinting;
  /** The printing shift's label work; null where the station has none for it (no
   * credential generation or no station id), and then a printing shift's
   * accepted codes are refused. A shift that prints no labels ignores it. */
  productLabels: ProductLabelPort | null;
  /** The credential generation the screen works under: scans and closes then take their
   * grant-aware paths. The plain paths are used while none is given. */
  grants?: { generation: CredentialGeneration; options?: GrantPathOptions } | null;
  playTone(tone: FeedbackTone): void;
  /** Scans recorded here that the server has not received yet. */
  /** Undelivered records at this moment (the pause asks before leaving them). */
  pendingDeliveries(): number | Promise<number>;
  /** After each answered scan, with its answer and the scanned text. */
  onScanRecorded?(answer: ScanAnswer, raw: string): void;
  /** As a scan comes in: its turn in the stream that the sync engine writes around. */
  scanDue?(): ScanTurn | null;
  onBoxClosed?(): void;
  /** Runs before leaving on pause; a failure keeps the screen. */
  onPause?(): Promise<void>;
  onLeave(): void;
  registerWork?(work: FloorWork): () => void;
  /** Whether a print blocks the floor, on every change; and once, with
   * `restored`, when the box state is restored after the screen opened. */
  onPrintBlockChange?(blocked: boolean, restored?: boolean): void;
  /** The scan processor; made from the shift unless given. */
  processor?: ScanProcessor;
  now?(): Date;
  newId?(): string;
  log?(message: string, error?: unknown): void;
}

export interface WorkSession {
  snapshot(): WorkSnapshot;
  subscribe(listener: () => void): () => void;
  readonly queue: ScanQueue;
  readonly boxWork: BoxWork | null;
  readonly productLabels: ProductLabelPort | null;
  start(): void;
  /** A scan from the source. */
  scan(raw: string): void;
  /** While set, scans go to this handler (the exception flow's target step). */
  setScanTarget(handler: ((raw: string) => void) | null): void;
  openDialog(dialog: WorkDialog): void;
  closeDialog(): void;
  /** The shift's reference read again (a fresh bundle): the label
   * templates, the capacities and the label's shift values of the box work
   * are these from now on; the queue, the open box and the plan notice stay. */
  updateReference(reference: WorkReference): void;
  /** "Retry recovery": the local schema applied again, then the print state read again. */
  retryRecovery(): Promise<void>;
  closeBox(): Promise<void>;
  closePallet(): Promise<void>;
  undoLastScan(): Promise<void>;
  clearBox(): Promise<void>;
  continueAfterPlan(): void;
  pause(): Promise<void>;
  leaveAnyway(): Promise<void>;
  stay(): void;
  /** From now until `endShiftClose` the floor takes no scans: a shift close
   * began (its questions included). */
  beginShiftClose(): void;
  /** Runs a shift close as one job of the scan queue; scans are dropped
   * from the start until `endShiftClose`. */
  runShiftClose(close: () => Promise<void>): Promise<void>;
  endShiftClose(): void;
  refreshJournal(): void;
  refreshPallet(): void;
  dispose(): void;
}
