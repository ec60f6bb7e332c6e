// One queue per printer: jobs for one printer go out one at a time in the
// order they were queued, whatever became of the job before; jobs for
// different printers run side by side. Two targets with the same identity
// key are one printer (a serial port at another baud is still that port).
import { printerIdentityKey, type PrintTarget } from "../hardware/printTarget";

export interface PrinterQueue {
  /** Runs `job` once every earlier job of the same printer has settled; answers its result or failure. */
  queue<T>(target: PrintTarget, job: () => Promise<T>): Promise<T>;
  /** Identity keys of the printers with jobs pending. */
  pendingPrinters(): string[];
}

function started<T>(job: () => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(job());
  } catch (error) {
    return Promise.reject(error);
  }
}

export function createPrinterQueue(): PrinterQueue {
  // The settling of the last job queued per printer; an entry never fails
  // and is there only while that printer has jobs pending.
  const last = new Map<string, Promise<void>>();
  return {
    async queue<T>(target: PrintTarget, job: () => Promise<T>): Promise<T> {
      const key = printerIdentityKey(target);
      const previous = last.get(key);
      const run = previous ? previous.then(() => started(job)) : started(job);
      const settled = run.then(
        () => undefined,
        () => undefined,
      );
      last.set(key, settled);
      try {
        return await run;
      } finally {
        if (last.get(key) === settled) last.delete(key);
      }
    },
    pendingPrinters: () => [...last.keys()],
  };
}

/** The interface's print queue; it lives as long as the interface. */
export const printerQueue: PrinterQueue = createPrinterQueue();

export function queuePrinterJob<T>(target: PrintTarget, job: () => Promise<T>): Promise<T> {
  return printerQueue.queue(target, job);
}
