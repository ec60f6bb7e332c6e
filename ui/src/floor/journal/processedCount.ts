// The shift's processed-code count for the plan check, kept along the way:
// read from the store once, then one more per accepted code. Counting the
// view at every scan would cost a walk over all of the shift's codes, which
// grows with the shift. The count is read anew after anything else changed
// the shift's codes: the screen's own corrections (`forget`), and the sync
// engine's release and conflict passes (the processed-codes signal).
import { processedCodesChanged, type ChangeSignal } from "../../store/changeSignals";
import type { StationDb } from "../../store/station-db";
import { readProcessedCount } from "./journalReads";

export interface ProcessedCount {
  /** The count right after one more code was accepted. */
  afterAccepted(): Promise<number>;
  /** The next count is read from the store. */
  forget(): void;
}

export interface ProcessedCountOptions {
  /** Read the store every time (a printing shift: the server's outcomes change its count). */
  alwaysRead?: boolean;
  signal?: ChangeSignal;
}

export function createProcessedCount(db: Pick<StationDb, "all">, shiftId: string, options: ProcessedCountOptions = {}): ProcessedCount {
  const signal = options.signal ?? processedCodesChanged;
  let known: number | null = null;
  // The signal's count when `known` was read.
  let seen = -1;
  return {
    async afterAccepted() {
      if (!options.alwaysRead && known !== null && seen === signal.count()) {
        known += 1;
        return known;
      }
      // Taken before the read: a change committed while the count was read
      // may or may not be in it, so the next accepted code reads again.
      seen = signal.count();
      known = await readProcessedCount(db, shiftId);
      return known;
    },
    forget() {
      known = null;
    },
  };
}
