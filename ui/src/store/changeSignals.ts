// Signals between the parts of the page that write the local database and
// the screens that keep something read from it: a writer raises its signal
// after the commit that changed the rows; a reader compares the signal's
// count with the one it saw when it read, or listens. Every writer and
// reader of the station runs in this one page, so the signals are the
// page's own.

export interface ChangeSignal {
  /** Raised after a committed write that changed the rows the signal stands for. */
  notify(): void;
  /** The number of notifications so far: a value read while it stayed the same is current. */
  count(): number;
  /** Calls the listener after each notification; answers the function that stops it. */
  subscribe(listener: () => void): () => void;
}

export const CHANGE_LISTENER_FAILED_LOG = "station: local change listener failed";

export function createChangeSignal(): ChangeSignal {
  let notifications = 0;
  const listeners = new Set<() => void>();
  return {
    notify() {
      notifications += 1;
      for (const listener of [...listeners]) {
        try {
          listener();
        } catch (error) {
          console.error(CHANGE_LISTENER_FAILED_LOG, error);
        }
      }
    },
    count: () => notifications,
    subscribe(listener) {
      const entry = () => listener();
      listeners.add(entry);
      return () => void listeners.delete(entry);
    },
  };
}

/** Codes left `codes_mirror` or changed their standing outside the work
 * screen's own writes (the server released them, or named them conflicts):
 * a shift's processed-code count kept along the way is stale. */
export const processedCodesChanged: ChangeSignal = createChangeSignal();

/** A shift closure record changed its state (the server took or refused it). */
export const shiftClosuresChanged: ChangeSignal = createChangeSignal();
