// @vitest-environment node
import { describe, expect, it } from "vitest";
import { checkShiftProgressAnswer, checkShiftProgressSnapshot, computeShiftProgress, shiftDisplayName, type ShiftProgressSnapshot } from ".";

const NOW = Date.parse("2026-03-01T10:00:00.000Z");
const snapshot = (change: Partial<ShiftProgressSnapshot> = {}): ShiftProgressSnapshot => ({
  shiftId: "shift-1",
  acceptedUnits: 80,
  deviceAcceptedUnits: 30,
  asOf: "2026-03-01T09:59:00.000Z",
  fetchedAt: new Date(NOW - 1_000).toISOString(),
  ...change,
});
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("computeShiftProgress", () => {
  it.each([
    ["80 accepted, 30 of them here, 32 local", snapshot(), 32, 200, { scope: "all", total: 82, planned: 200, planRatio: 0.41, terminal: 32, othersAsOf: null }],
    ["no snapshot", null, 32, 200, { scope: "terminal", total: 32, planned: 200, planRatio: 0.16, terminal: null, othersAsOf: null }],
    ["a snapshot of another shift", snapshot({ shiftId: "shift-2" }), 5, null, { scope: "terminal", total: 5, planned: null, planRatio: null, terminal: null, othersAsOf: null }],
    ["no other station counted", snapshot({ acceptedUnits: 30 }), 32, 0, { scope: "all", total: 32, planned: null, planRatio: null, terminal: null, othersAsOf: null }],
    ["more counted here than the line had", snapshot({ acceptedUnits: 30, deviceAcceptedUnits: 30 }), 40, null, { scope: "all", total: 40, planned: null, planRatio: null, terminal: null, othersAsOf: null }],
    ["the plan passed", snapshot(), 300, 100, { scope: "all", total: 350, planned: 100, planRatio: 1, terminal: 300, othersAsOf: null }],
    ["figures fetched 120,001 ms ago", snapshot({ fetchedAt: ago(120_001) }), 1, null, { scope: "all", total: 51, planned: null, planRatio: null, terminal: 1, othersAsOf: ago(120_001) }],
    ["figures fetched exactly 120,000 ms ago", snapshot({ fetchedAt: ago(120_000) }), 1, null, { scope: "all", total: 51, planned: null, planRatio: null, terminal: 1, othersAsOf: null }],
    ["old figures without others", snapshot({ acceptedUnits: 30, fetchedAt: ago(600_000) }), 1, null, { scope: "all", total: 1, planned: null, planRatio: null, terminal: null, othersAsOf: null }],
  ])("%s", (_name, snap, local, plannedQty, expected) => {
    expect(computeShiftProgress({ shiftId: "shift-1", snapshot: snap, local, plannedQty, nowMs: NOW })).toEqual(expected);
  });
});

describe("shiftDisplayName", () => {
  it.each([
    ["no active shift", { number: "7", productName: "Kefir" }, null, null],
    ["the number", { number: "7", productName: "Kefir" }, "s-1", "7"],
    ["the product name without a number", { number: null, productName: "Kefir" }, "s-1", "Kefir"],
    ["the id without a record", null, "s-1", "s-1"],
  ])("%s", (_name, shift, active, expected) => {
    expect(shiftDisplayName(shift, active)).toBe(expected);
  });
});

describe("the progress answer", () => {
  const good = { shiftId: "shift-1", acceptedUnits: 80, deviceAcceptedUnits: 30, asOf: "2026-03-01T09:59:00Z", extra: { ignored: true } };
  it("keeps the four members and ignores the others", () => {
    expect(checkShiftProgressAnswer(good)).toEqual({ shiftId: "shift-1", acceptedUnits: 80, deviceAcceptedUnits: 30, asOf: "2026-03-01T09:59:00Z" });
  });

  it.each([
    ["this station above the line", { ...good, deviceAcceptedUnits: 81 }],
    ["an empty shift id", { ...good, shiftId: "" }],
    ["a fraction", { ...good, acceptedUnits: 1.5 }],
    ["a negative count", { ...good, deviceAcceptedUnits: -1 }],
    ["a count beyond safe integers", { ...good, acceptedUnits: 2 ** 60 }],
    ["a count as text", { ...good, acceptedUnits: "80" }],
    ["no asOf", { ...good, asOf: undefined }],
    ["an empty asOf", { ...good, asOf: "" }],
    ["a list", [good]],
    ["null", null],
  ])("drops an answer with %s", (_name, value) => {
    expect(checkShiftProgressAnswer(value)).toBeNull();
  });

  it("needs a fetch time that parses in a stored snapshot", () => {
    expect(checkShiftProgressSnapshot({ ...good, fetchedAt: "2026-03-01T10:00:00.000Z" })).toMatchObject({ fetchedAt: "2026-03-01T10:00:00.000Z" });
    expect(checkShiftProgressSnapshot({ ...good, fetchedAt: "yesterday" })).toBeNull();
    expect(checkShiftProgressSnapshot(good)).toBeNull();
  });
});
