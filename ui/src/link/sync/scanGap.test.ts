import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createScanGap, SCAN_GAP_MAX_WAIT_MS, type ScanGap } from "./scanGap";

// The engine's side: writes whose start and end the test sees, each taking
// `ms` of the fake clock.
function writer(gap: ScanGap, seen: string[], ms = 5) {
  return (name: string) =>
    gap.write(async () => {
      seen.push(`write ${name} starts`);
      await new Promise((r) => setTimeout(r, ms));
      seen.push(`write ${name} ends`);
    });
}

describe("the engine's writes in the gaps of the scan stream", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("writes at once while no scan is due, and a scan that comes meanwhile reads after the write", async () => {
    const gap = createScanGap();
    const seen: string[] = [];
    const written = writer(gap, seen)("batch");
    expect(seen).toEqual(["write batch starts"]);
    const turn = gap.scanDue();
    const reads = turn.ready().then(() => seen.push("scan reads"));
    await vi.advanceTimersByTimeAsync(4);
    expect(seen).toEqual(["write batch starts"]);
    await vi.advanceTimersByTimeAsync(1);
    await Promise.all([written, reads]);
    expect(seen).toEqual(["write batch starts", "write batch ends", "scan reads"]);
  });

  it("holds a write while a scan is due and lets it go right after the verdict", async () => {
    const gap = createScanGap();
    const seen: string[] = [];
    const turn = gap.scanDue();
    const written = writer(gap, seen)("batch");
    await vi.advanceTimersByTimeAsync(100);
    // Due but its reads not begun yet (the queue was busy): still held.
    expect(seen).toEqual([]);
    await turn.ready();
    await vi.advanceTimersByTimeAsync(300);
    expect(seen).toEqual([]);
    seen.push("verdict");
    turn.end();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["verdict", "write batch starts"]);
    await vi.advanceTimersByTimeAsync(5);
    await written;
  });

  it("lets an overdue write go at once while the scan due waits behind a job", async () => {
    const gap = createScanGap();
    const seen: string[] = [];
    const turn = gap.scanDue();
    const written = writer(gap, seen)("batch");
    await vi.advanceTimersByTimeAsync(SCAN_GAP_MAX_WAIT_MS - 1);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual(["write batch starts"]);
    const reads = turn.ready().then(() => seen.push("scan reads"));
    await vi.advanceTimersByTimeAsync(5);
    await Promise.all([written, reads]);
    expect(seen).toEqual(["write batch starts", "write batch ends", "scan reads"]);
    turn.end();
  });

});
