// The sync engine's writes and the scan stream. The station's file keeps
// SQLite's rollback journal, so while any commit runs no reader gets in: an
// engine commit that starts while a scan waits for its first reads puts
// the whole commit in front of that scan's verdict. The engine therefore
// writes in the gaps of the stream: at once while no scan is due, else
// right after the verdict that leaves none due. A write never starts while
// a scan's reads run; a scan that comes while a write runs waits for it
// (the file would hold it back all the same). While scans follow one
// another without a gap, a write that has waited `maxWaitMs` goes after the
// next verdict all the same (or at once, when no scan is under way), so
// the engine's run still follows the scans within a second.
export const SCAN_GAP_MAX_WAIT_MS = 1000;

export interface ScanTurn {
  /** Resolves when the scan's reads may start: at once, unless an engine write is running. */
  ready(): Promise<void>;
  /** The scan's verdict is out, or the scan went without one; a second call does nothing. */
  end(): void;
}

export interface ScanGap {
  /** A scan came in: its reads are due from now until `end`. */
  scanDue(): ScanTurn;
  /** Runs an engine write in the next gap of the scan stream. */
  write<T>(run: () => Promise<T>): Promise<T>;
}

export interface ScanGapTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: ScanGapTimers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function createScanGap(maxWaitMs = SCAN_GAP_MAX_WAIT_MS, timers: ScanGapTimers = realTimers): ScanGap {
  // Scans come in and not yet ended; of them, those whose reads started.
  let due = 0;
  let reading = 0;
  let writing = 0;
  // Writes waiting for a gap, oldest first, and the scans waiting for the writes.
  let waiting: Array<() => void> = [];
  let scansWaiting: Array<() => void> = [];
  // The oldest waiting write's time runs out with this timer; then it is overdue.
  let overdueTimer: unknown = null;
  let overdue = false;

  function release(): void {
    if (waiting.length === 0 || reading > 0 || (due > 0 && !overdue)) return;
    if (overdueTimer !== null) timers.clearTimeout(overdueTimer);
    overdueTimer = null;
    overdue = false;
    const go = waiting;
    waiting = [];
    // Counted before any of them starts, so that a scan asking now waits for them.
    writing += go.length;
    go.forEach((w) => w());
  }

  function armOverdue(): void {
    if (overdueTimer !== null) return;
    // Past its time a write goes at once when no scan's reads run, else at
    // the end of the scan whose reads run (`end` releases it).
    overdueTimer = timers.setTimeout(() => {
      overdueTimer = null;
      overdue = true;
      release();
    }, maxWaitMs);
  }

  function written(): void {
    writing -= 1;
    if (writing > 0) return;
    const go = scansWaiting;
    scansWaiting = [];
    go.forEach((s) => s());
  }

  async function write<T>(run: () => Promise<T>): Promise<T> {
    if (due > 0 || reading > 0 || waiting.length > 0) {
      await new Promise<void>((go) => {
        waiting.push(go);
        armOverdue();
      });
    } else {
      writing += 1;
    }
    try {
      return await run();
    } finally {
      written();
    }
  }

  function scanDue(): ScanTurn {
    due += 1;
    let started = false;
    let ended = false;
    return {
      async ready() {
        if (ended || started) return;
        while (writing > 0) await new Promise<void>((go) => scansWaiting.push(go));
        if (ended) return;
        started = true;
        reading += 1;
      },
      end() {
        if (ended) return;
        ended = true;
        due -= 1;
        if (started) reading -= 1;
        release();
      },
    };
  }

  return { scanDue, write };
}
