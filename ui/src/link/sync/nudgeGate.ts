// Nudges of the sync engine while scans stream. Every sync run commits
// (its stored batch, then the clearing), and while a commit runs every
// reader of the file waits, the next scan's reads among them; a run per
// scan put one or two of those commits in front of nearly every verdict.
// The gate passes a nudge at once when none went out within the window,
// and gathers the nudges that come during it into one at its end: a lone
// scan is delivered as soon as before, a stream of them by one run a
// window, and no nudge waits longer than the window for its run.
export const SCAN_NUDGE_WINDOW_MS = 1000;

export interface NudgeGate {
  nudge(): void;
  /** Ends the gate (the screen is leaving): a gathered nudge goes at once, later ones are dropped. */
  dispose(): void;
}

export interface NudgeTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: NudgeTimers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function createNudgeGate(nudge: () => void, windowMs = SCAN_NUDGE_WINDOW_MS, timers: NudgeTimers = realTimers): NudgeGate {
  let window: unknown = null;
  let gathered = false;
  let disposed = false;

  function open(): void {
    window = timers.setTimeout(() => {
      window = null;
      if (!gathered || disposed) return;
      gathered = false;
      nudge();
      open();
    }, windowMs);
  }

  return {
    nudge() {
      if (disposed) return;
      if (window !== null) {
        gathered = true;
        return;
      }
      nudge();
      open();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      if (window !== null) timers.clearTimeout(window);
      window = null;
      if (gathered) nudge();
      gathered = false;
    },
  };
}
