// The work screen's one line of work: scans and jobs (box closes,
// corrections, label steps) run strictly one after another, in the order
// they came, so no two of them ever touch the shift's state at once.

export const SCAN_QUEUE_LOG = {
  discarded: "station: scan discarded by floor admission",
  scanFailed: "station: scan processing failed",
  jobFailed: "station: scan-queue job failed",
} as const;

export const SCAN_QUEUE_CLOSED = "station scan queue is closed";

/** A scan's place in the stream that the sync engine's writes wait behind. */
export interface ScanTurn {
  ready(): Promise<void>;
  end(): void;
}

export interface ScanQueueDeps<A> {
  process(raw: string): Promise<A>;
  /** Asked as a scan comes in: its turn, held from then until its verdict. */
  scanDue?(): ScanTurn | null;
  /** Asked when a scan's turn comes; a no drops the scan. */
  admit?(): boolean;
  onAnswer?(answer: A, raw: string): void;
  /** A scan or job that failed; the queue goes on with the next item. */
  onFailure?(error: unknown, kind: "scan" | "job"): void;
  log?(message: string, error?: unknown): void;
}

export interface ScanQueue {
  enqueue(raw: string): boolean;
  enqueueJob(job: () => Promise<unknown>): boolean;
  /** A job whose result the caller waits for; rejects when the queue is closed. */
  run<T>(job: () => Promise<T>): Promise<T>;
  discardBufferedScans(): void;
  open(): void;
  /** Stops new items; resolves once the queue is empty and idle. */
  close(): Promise<void>;
  idle(): Promise<void>;
  pending(): number;
  /** True while an item runs. */
  busy(): boolean;
}

type Item = { kind: "scan"; raw: string; turn: ScanTurn | null } | { kind: "job"; job: () => Promise<unknown>; settle?: (ok: boolean, value: unknown) => void };

export function createScanQueue<A>(deps: ScanQueueDeps<A>): ScanQueue {
  const log = deps.log ?? ((m: string, e?: unknown) => console.error(m, e));
  const items: Item[] = [];
  let closed = false;
  let running = false;
  let waiters: Array<() => void> = [];

  const settleIdle = () => {
    if (running || items.length > 0) return;
    const done = waiters;
    waiters = [];
    done.forEach((w) => w());
  };

  const report = (error: unknown, kind: "scan" | "job") => {
    try {
      deps.onFailure?.(error, kind);
    } catch {
      // A failing report must not stop the queue.
    }
  };

  async function runItem(item: Item): Promise<void> {
    if (item.kind === "scan") {
      try {
        await item.turn?.ready();
        await runScan(item.raw);
      } finally {
        item.turn?.end();
      }
      return;
    }
    try {
      const value = await item.job();
      item.settle?.(true, value);
    } catch (error) {
      if (item.settle) item.settle(false, error);
      else {
        log(SCAN_QUEUE_LOG.jobFailed, error);
        report(error, "job");
      }
    }
  }

  async function runScan(raw: string): Promise<void> {
    let admitted: boolean;
    try {
      admitted = deps.admit?.() ?? true;
    } catch {
      admitted = false;
    }
    if (!admitted) {
      log(SCAN_QUEUE_LOG.discarded);
      return;
    }
    let answer: A;
    try {
      answer = await deps.process(raw);
    } catch (error) {
      log(SCAN_QUEUE_LOG.scanFailed, error);
      report(error, "scan");
      return;
    }
    try {
      deps.onAnswer?.(answer, raw);
    } catch (error) {
      log(SCAN_QUEUE_LOG.scanFailed, error);
    }
  }

  async function drain(): Promise<void> {
    if (running) return;
    running = true;
    try {
      for (let item = items.shift(); item; item = items.shift()) await runItem(item);
    } finally {
      running = false;
      settleIdle();
    }
  }

  const idle = (): Promise<void> =>
    !running && items.length === 0 ? Promise.resolve() : new Promise<void>((resolve) => waiters.push(resolve));

  const dueTurn = (): ScanTurn | null => {
    try {
      return deps.scanDue?.() ?? null;
    } catch {
      return null;
    }
  };

  const push = (item: Item) => {
    items.push(item);
    void drain();
  };

  return {
    enqueue(raw) {
      if (closed) return false;
      push({ kind: "scan", raw, turn: dueTurn() });
      return true;
    },
    enqueueJob(job) {
      if (closed) return false;
      push({ kind: "job", job });
      return true;
    },
    run<T>(job: () => Promise<T>): Promise<T> {
      if (closed) return Promise.reject(new Error(SCAN_QUEUE_CLOSED));
      return new Promise<T>((resolve, reject) => {
        push({ kind: "job", job, settle: (ok, value) => (ok ? resolve(value as T) : reject(value)) });
      });
    },
    discardBufferedScans() {
      for (let i = items.length - 1; i >= 0; i--) {
        const item = items[i]!;
        if (item.kind !== "scan") continue;
        items.splice(i, 1);
        item.turn?.end();
      }
      settleIdle();
    },
    open() {
      closed = false;
    },
    close() {
      closed = true;
      return idle();
    },
    idle,
    pending: () => items.length,
    busy: () => running,
  };
}
