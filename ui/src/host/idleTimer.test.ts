import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createKeyboardWedgeScanSource, withScanActivity } from "../devices/hardware/scanSources";
import { createIdleTimer, IDLE_TIMEOUT_MS } from "./idleTimer";

const MINUTE = 60_000;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const key = (k: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, cancelable: true }));

describe("the idle sign-out", () => {
  it("signs out after ten minutes without activity, once", () => {
    const onIdle = vi.fn();
    const timer = createIdleTimer(window, onIdle);
    timer.start();
    vi.advanceTimersByTime(IDLE_TIMEOUT_MS - 1);
    expect(onIdle).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(onIdle).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(3 * IDLE_TIMEOUT_MS);
    expect(onIdle).toHaveBeenCalledTimes(1);
    timer.stop();
  });

  it.each(["pointerdown", "keydown", "touchstart"])("restarts the ten minutes on %s", (name) => {
    const onIdle = vi.fn();
    const timer = createIdleTimer(window, onIdle);
    timer.start();
    vi.advanceTimersByTime(9 * MINUTE);
    window.dispatchEvent(new Event(name));
    vi.advanceTimersByTime(9 * MINUTE);
    expect(onIdle).not.toHaveBeenCalled();
    vi.advanceTimersByTime(MINUTE);
    expect(onIdle).toHaveBeenCalledTimes(1);
    timer.stop();
  });

  it("counts a scan from the keyboard wedge as activity: a scan at minute nine gives ten more minutes", () => {
    const onIdle = vi.fn();
    // The timer listens elsewhere so that only the scan, not its keystrokes, counts.
    const quiet = new EventTarget();
    const timer = createIdleTimer(quiet, onIdle);
    const scans: string[] = [];
    const source = withScanActivity(createKeyboardWedgeScanSource(window), () => timer.activity());
    const stopScans = source.start((text) => scans.push(text));
    timer.start();
    vi.advanceTimersByTime(9 * MINUTE);
    for (const k of ["0", "1", "Enter"]) key(k);
    expect(scans).toEqual(["01"]);
    vi.advanceTimersByTime(10 * MINUTE - 1);
    expect(onIdle).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(onIdle).toHaveBeenCalledTimes(1);
    stopScans();
    timer.stop();
  });

  it("does nothing after stop, and activity while stopped does not arm it", () => {
    const onIdle = vi.fn();
    const timer = createIdleTimer(window, onIdle);
    timer.start();
    timer.stop();
    timer.activity();
    window.dispatchEvent(new Event("pointerdown"));
    vi.advanceTimersByTime(2 * IDLE_TIMEOUT_MS);
    expect(onIdle).not.toHaveBeenCalled();
  });

  it.each([
    ["answers false", () => false],
    ["resolves false", () => Promise.resolve(false)],
    ["throws", () => {
      throw new Error("sign-out failed");
    }],
    ["rejects", () => Promise.reject(new Error("sign-out failed"))],
  ])("arms again for ten minutes when the sign-out %s", async (_name, refusal) => {
    const onIdle = vi.fn(refusal as () => boolean);
    const timer = createIdleTimer(window, onIdle);
    timer.start();
    await vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS);
    expect(onIdle).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS - 1);
    expect(onIdle).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(onIdle).toHaveBeenCalledTimes(2);
    timer.stop();
  });

  it("does not arm again when the refusal arrives after the timer was stopped", async () => {
    let refuse!: (answer: boolean) => void;
    const onIdle = vi.fn(() => new Promise<boolean>((r) => (refuse = r)));
    const timer = createIdleTimer(window, onIdle);
    timer.start();
    await vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS);
    timer.stop();
    refuse(false);
    await vi.advanceTimersByTimeAsync(3 * IDLE_TIMEOUT_MS);
    expect(onIdle).toHaveBeenCalledTimes(1);
  });
});
