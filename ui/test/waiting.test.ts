// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { startTcpPrinter } from "./tcp-printer";
import { until, within, WaitFailed } from "./waiting";

afterEach(() => vi.useRealTimers());

const never = () => new Promise<never>(() => undefined);

describe("within", () => {
  it("answers what the promise answers, and passes its rejection on unchanged", async () => {
    expect(await within(Promise.resolve(7), "seven")).toBe(7);
    const refusal = new RangeError("refused");
    await expect(within(Promise.reject(refusal), "a refusal")).rejects.toBe(refusal);
  });

  it("ends at once on a contrary state, saying what was awaited and what ruled it out", async () => {
    let looks = 0;
    const waited = within(never(), "the label", { contrary: () => (++looks >= 2 ? "the box is still open" : null) });
    await expect(waited).rejects.toThrow(new WaitFailed("waited for the label, but the box is still open"));
    expect(looks).toBe(2);
  });

  it("gives up after its bound in real time, also under fake timers, with what was seen", async () => {
    vi.useFakeTimers();
    await expect(within(never(), "the run to end", { patienceMs: 30, seen: () => "2 outbox rows" })).rejects.toThrow(
      "waited 30 ms for the run to end; saw 2 outbox rows",
    );
  });
});

describe("until", () => {
  it("reads until the value is right, or names the last value read", async () => {
    let n = 0;
    expect(await until("three", () => ++n, (v) => v === 3)).toBe(3);
    await expect(until("a zero", () => 5, (v) => v === 0, { patienceMs: 30 })).rejects.toThrow("waited 30 ms for a zero; saw 5");
    await expect(until("a zero", () => 5, (v) => v === 0, { contrary: () => "it went negative" })).rejects.toThrow(
      "waited for a zero, but it went negative",
    );
  });
});

describe("the loopback printer's wait", () => {
  it("names how many labels arrived when fewer than awaited came, and ends on a contrary state", async () => {
    const printer = await startTcpPrinter();
    try {
      await expect(printer.received(1, { patienceMs: 30 })).rejects.toThrow(`waited 30 ms for 1 label(s) at the printer on port ${printer.port}; saw 0 label(s)`);
      await expect(printer.received(1, { contrary: () => "no box is closed" })).rejects.toThrow("but no box is closed");
    } finally {
      await printer.close();
    }
  });
});
