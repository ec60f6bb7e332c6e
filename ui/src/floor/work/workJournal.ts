// The journal panel of a production work screen: its recent rows, its
// counters and the latest accepted code, read from the store. An answered
// scan's row goes to the top at once; the counters follow with the read
// after it.
import type { StationDb } from "../../store/station-db";
import { readJournalCounts, readLatestAcceptedOperation, readRecentOperations, RECENT_OPERATION_LIMIT, toRecentOperation, type ScanAnswer } from "../journal";
import { WORK_LOG } from "./workLog";
import type { WorkJournal } from "./workSnapshot";

export interface JournalPanelDeps {
  db: StationDb;
  shiftId: string;
  /** The journal as shown now. */
  shown(): WorkJournal | null;
  show(journal: WorkJournal): void;
  disposed(): boolean;
  log(message: string, error?: unknown): void;
}

export interface JournalPanel {
  /** Reads the journal again; a request during a read runs once more after it. */
  refresh(): void;
  /** Puts an answered scan's row at the top of the shown journal. */
  showEntry(answer: ScanAnswer): void;
}

export function createJournalPanel({ db, shiftId, shown, show, disposed, log }: JournalPanelDeps): JournalPanel {
  // A read that began before an answer would show the journal without it,
  // so it is not shown (the read asked for by the answer comes after it).
  let entriesShown = 0;
  function showEntry(answer: ScanAnswer): void {
    const journal = shown();
    if (!answer.entry || !journal || disposed()) return;
    entriesShown += 1;
    const { raw, verdict, scannedAt } = answer.entry;
    const recent = [toRecentOperation({ raw, verdict, scanned_at: scannedAt }), ...journal.recent].slice(0, RECENT_OPERATION_LIMIT);
    show({ ...journal, recent });
  }

  let reading = false;
  let readAgain = false;
  async function readOnce(): Promise<void> {
    const previous = shown();
    const shownBefore = entriesShown;
    const [recent, counts, latest] = await Promise.all([
      readRecentOperations(db, shiftId).catch((e: unknown) => (log(WORK_LOG.recentFailed, e), previous?.recent ?? [])),
      readJournalCounts(db, shiftId).catch((e: unknown) => (log(WORK_LOG.countsFailed, e), previous?.counts ?? { accepted: 0, errors: 0, duplicates: 0 })),
      readLatestAcceptedOperation(db, shiftId).catch((e: unknown) => (log(WORK_LOG.latestFailed, e), previous?.latestAccepted ?? null)),
    ]);
    if (!disposed() && shownBefore === entriesShown) show({ recent, counts, latestAccepted: latest });
  }
  function refresh(): void {
    if (reading) {
      readAgain = true;
      return;
    }
    reading = true;
    void (async () => {
      try {
        do {
          readAgain = false;
          await readOnce();
        } while (readAgain && !disposed());
      } finally {
        reading = false;
      }
    })();
  }

  return { refresh, showEntry };
}
