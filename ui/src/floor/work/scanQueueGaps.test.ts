import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createScanGap, SCAN_GAP_MAX_WAIT_MS } from "../../link/sync/scanGap";
import { createScanQueue } from "./scanQueue";

describe("the scan queue and the engine's writes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("while scans stream without a gap, writes still follow within a second, each right after a verdict and never while a scan reads", async () => {
    const gap = createScanGap();
    const seen: string[] = [];
    let reading = 0;
    const startsWhileReading: string[] = [];
    const startedAt: number[] = [];
    const t0 = Date.now();
    const queue = createScanQueue<string>({
      scanDue: () => gap.scanDue(),
      async process(raw) {
        reading++;
        seen.push(`reads ${raw}`);
        await new Promise((r) => setTimeout(r, 20));
        reading--;
        return raw;
      },
      onAnswer: (raw) => seen.push(`verdict ${raw}`),
    });
    const write = (name: string) =>
      gap.write(async () => {
        if (reading > 0) startsWhileReading.push(name);
        startedAt.push(Date.now() - t0);
        seen.push(`write ${name}`);
        await new Promise((r) => setTimeout(r, 5));
      });
    // A scan every 10 ms, each taking 20 ms: one always waits behind another.
    const writes: Promise<void>[] = [];
    for (let i = 0; i < 300; i++) {
      queue.enqueue(`s${i}`);
      if (i === 0) writes.push(write("stored batch"));
      if (i === 150) writes.push(write("clearing"));
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(10_000);
    await Promise.all(writes);
    expect(startsWhileReading).toEqual([]);
    expect(startedAt).toHaveLength(2);
    // Each within the wait and one scan of the moment it asked.
    expect(startedAt[0]!).toBeLessThanOrEqual(SCAN_GAP_MAX_WAIT_MS + 25);
    expect(startedAt[1]! - 1500).toBeLessThanOrEqual(SCAN_GAP_MAX_WAIT_MS + 25);
    for (const name of ["stored batch", "clearing"]) {
      const at = seen.indexOf(`write ${name}`);
      expect(seen[at - 1]).toMatch(/^verdict /);
    }
    await queue.close();
  });

  it("frees the turns of scans dropped from the queue", async () => {
    const gap = createScanGap();
    const seen: string[] = [];
    let release!: () => void;
    const queue = createScanQueue<string>({
      scanDue: () => gap.scanDue(),
      process: (raw) => new Promise<string>((r) => (release = () => r(raw))),
    });
    queue.enqueue("first");
    queue.enqueue("dropped");
    await vi.advanceTimersByTimeAsync(0);
    const written = gap.write(async () => {
      seen.push("write batch starts");
    });
    queue.discardBufferedScans();
    expect(seen).toEqual([]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["write batch starts"]);
    await written;
  });
});
