import { describe, expect, it } from "vitest";
import { createScanQueue, SCAN_QUEUE_CLOSED, SCAN_QUEUE_LOG } from "./scanQueue";

// A step the test releases by hand, so the order of events is the test's.
function gate() {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function recordingQueue(options: { admit?: () => boolean; fail?: (raw: string) => boolean } = {}) {
  const events: string[] = [];
  const logs: string[] = [];
  const gates = new Map<string, ReturnType<typeof gate>>();
  let running = 0;
  let most = 0;
  const queue = createScanQueue<string>({
    async process(raw) {
      running++;
      most = Math.max(most, running);
      events.push(`start ${raw}`);
      await gates.get(raw)?.promise;
      running--;
      if (options.fail?.(raw)) throw new Error(`bad ${raw}`);
      return `answer ${raw}`;
    },
    admit: options.admit,
    onAnswer: (answer) => events.push(answer),
    onFailure: (error, kind) => events.push(`failed ${kind}: ${(error as Error).message}`),
    log: (message) => logs.push(message),
  });
  return { queue, events, logs, gates, most: () => most };
}

describe("the scan queue", () => {
  it("runs scans and jobs one at a time, in the order they came", async () => {
    const { queue, events, gates, most } = recordingQueue();
    gates.set("a", gate());
    expect(queue.enqueue("a")).toBe(true);
    expect(queue.enqueueJob(async () => void events.push("job"))).toBe(true);
    expect(queue.enqueue("b")).toBe(true);
    await settle();
    expect(events).toEqual(["start a"]);
    expect(queue.pending()).toBe(2);
    gates.get("a")!.open();
    await queue.idle();
    expect(events).toEqual(["start a", "answer a", "job", "start b", "answer b"]);
    expect(most()).toBe(1);
  });

  it("drops a scan its admission refuses when its turn comes, and goes on", async () => {
    let admit = false;
    const { queue, events, logs } = recordingQueue({ admit: () => admit });
    queue.enqueue("a");
    await queue.idle();
    admit = true;
    queue.enqueue("b");
    await queue.idle();
    expect(events).toEqual(["start b", "answer b"]);
    expect(logs).toEqual([SCAN_QUEUE_LOG.discarded]);
  });

  it("logs and reports a failed scan or job and runs the next item", async () => {
    const { queue, events, logs } = recordingQueue({ fail: (raw) => raw === "a" });
    queue.enqueue("a");
    queue.enqueueJob(async () => {
      throw new Error("job broke");
    });
    queue.enqueue("b");
    await queue.idle();
    expect(events).toEqual(["start a", "failed scan: bad a", "failed job: job broke", "start b", "answer b"]);
    expect(logs).toEqual([SCAN_QUEUE_LOG.scanFailed, SCAN_QUEUE_LOG.jobFailed]);
  });

  it("discards waiting scans but keeps waiting jobs", async () => {
    const { queue, events, gates } = recordingQueue();
    gates.set("a", gate());
    queue.enqueue("a");
    queue.enqueue("b");
    queue.enqueueJob(async () => void events.push("job"));
    queue.enqueue("c");
    await settle();
    queue.discardBufferedScans();
    expect(queue.pending()).toBe(1);
    gates.get("a")!.open();
    await queue.idle();
    expect(events).toEqual(["start a", "answer a", "job"]);
  });

  it("answers a job's result to its caller, and its error without the queue's report", async () => {
    const { queue, events, logs } = recordingQueue();
    await expect(queue.run(async () => 42)).resolves.toBe(42);
    await expect(queue.run(async () => Promise.reject(new Error("no")))).rejects.toThrow("no");
    expect(events).toEqual([]);
    expect(logs).toEqual([]);
  });

  it("closing refuses new items and resolves once the running item ends; opening takes items again", async () => {
    const { queue, events, gates } = recordingQueue();
    gates.set("a", gate());
    queue.enqueue("a");
    await settle();
    let closed = false;
    const closing = queue.close().then(() => (closed = true));
    expect(queue.enqueue("b")).toBe(false);
    expect(queue.enqueueJob(async () => undefined)).toBe(false);
    await expect(queue.run(async () => 1)).rejects.toThrow(SCAN_QUEUE_CLOSED);
    await settle();
    expect(closed).toBe(false);
    gates.get("a")!.open();
    await closing;
    expect(events).toEqual(["start a", "answer a"]);
    queue.open();
    expect(queue.enqueue("c")).toBe(true);
    await queue.idle();
    expect(events.at(-1)).toBe("answer c");
  });

  it("takes any text, however long or malformed, without stopping", async () => {
    const { queue, events } = recordingQueue();
    const hostile = ["\ud800", "x".repeat(1_000_000), "\u0000\u001d", "[".repeat(10_000)];
    hostile.forEach((raw) => queue.enqueue(raw));
    await queue.idle();
    expect(events.filter((e) => e.startsWith("answer"))).toHaveLength(hostile.length);
  });
});
