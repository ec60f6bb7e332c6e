// What a production work screen draws: the flash, the journal panel, the
// screen's own dialogs and notices, the pallet and box beside the work.
import type { FlashTone } from "../../foundation/widgets";
import type { BoxWorkSnapshot, OpenPallet } from "../boxes";
import type { JournalCounts, RecentOperation, ScanAnswer } from "../journal";

export type FlashContent =
  | { tone: FlashTone; kind: "answer"; answer: ScanAnswer }
  | { tone: "error"; kind: "writeFailed"; detail?: string | null }
  | { tone: "ok"; kind: "verified" };

/** The flash shown, with how long it stays. */
export type WorkFlash = { id: number; ms: number } & FlashContent;

/** The screen's own dialogs; while one is up the floor takes no scans. */
export type WorkDialog = "clear" | "exceptions" | "palletContents" | "palletEarly" | "labelHistory";

export interface WorkJournal {
  recent: RecentOperation[];
  counts: JournalCounts;
  latestAccepted: RecentOperation | null;
}

export interface WorkSnapshot {
  flash: WorkFlash | null;
  journal: WorkJournal | null;
  /** The plan-reached notice, while shown. */
  planReached: boolean;
  dialog: WorkDialog | null;
  /** Undelivered scans the operator is asked about before pausing. */
  pauseAsk: number | null;
  pauseError: string | null;
  leaving: boolean;
  pallet: OpenPallet | null;
  boxOrdinal: number | null;
  /** True while the last accepted code is in the open box. */
  canUndo: boolean;
  /** A close was asked for and has not finished. */
  closing: boolean;
  /** The box work's own state; null in shifts without boxes. */
  box: BoxWorkSnapshot | null;
}

/** The snapshot of a screen that has just opened. */
export function openingWorkSnapshot(): WorkSnapshot {
  return {
    flash: null,
    journal: null,
    planReached: false,
    dialog: null,
    pauseAsk: null,
    pauseError: null,
    leaving: false,
    pallet: null,
    boxOrdinal: null,
    canUndo: false,
    closing: false,
    box: null,
  };
}
