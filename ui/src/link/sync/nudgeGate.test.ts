import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNudgeGate, SCAN_NUDGE_WINDOW_MS } from "./nudgeGate";

describe("the scan nudge gate", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("passes a lone nudge at once and nothing after it", () => {
    const nudge = vi.fn();
    const gate = createNudgeGate(nudge);
    gate.nudge();
    expect(nudge).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10 * SCAN_NUDGE_WINDOW_MS);
    expect(nudge).toHaveBeenCalledTimes(1);
  });

  it("gathers a stream of nudges into one a window, none waiting longer than the window", () => {
    const nudge = vi.fn();
    const gate = createNudgeGate(nudge);
    const runs: number[] = [];
    nudge.mockImplementation(() => runs.push(Date.now()));
    const start = Date.now();
    // Thirty scans a second for three seconds.
    for (let t = 0; t < 3000; t += 33) {
      gate.nudge();
      vi.advanceTimersByTime(33);
    }
    vi.advanceTimersByTime(SCAN_NUDGE_WINDOW_MS);
    expect(runs.map((at) => at - start)).toEqual([0, 1000, 2000, 3000]);
    vi.advanceTimersByTime(10 * SCAN_NUDGE_WINDOW_MS);
    expect(nudge).toHaveBeenCalledTimes(4);
  });

  it("passes the next lone nudge at once after a quiet window", () => {
    const nudge = vi.fn();
    const gate = createNudgeGate(nudge);
    gate.nudge();
    vi.advanceTimersByTime(SCAN_NUDGE_WINDOW_MS + 1);
    gate.nudge();
    expect(nudge).toHaveBeenCalledTimes(2);
  });

  it("sends the gathered nudge at once when disposed, and no more after", () => {
    const nudge = vi.fn();
    const gate = createNudgeGate(nudge);
    gate.nudge();
    gate.nudge();
    gate.dispose();
    expect(nudge).toHaveBeenCalledTimes(2);
    gate.nudge();
    gate.dispose();
    vi.advanceTimersByTime(10 * SCAN_NUDGE_WINDOW_MS);
    expect(nudge).toHaveBeenCalledTimes(2);
  });
});
