import { describe, expect, it } from "vitest";
import { answerView, formatCalendarDate, formatTime, inRange, type CheckAnswer } from "./checkAnswer";

const ME = "3c4d5e6f-7a8b-4c9d-8e0f-2a3b4c5d6e7f";
const winner = (deviceId: string) => ({ codeHash: "a".repeat(64), eventId: "e-1", deviceId, scannedAt: "2026-03-02T10:15:30.000Z" });
const recorded = (over: Partial<Extract<CheckAnswer, { kind: "recorded" }>>): CheckAnswer => ({
  kind: "recorded",
  verdict: "expected",
  scanKind: "item",
  claimedCount: 1,
  firstWinning: null,
  ...over,
});

describe("the answer panel", () => {
  it.each<[string, CheckAnswer, string, string, string | null]>([
    ["a failed write", { kind: "write-failed" }, "error", "inventory.work.verdict.writeFailed", null],
    ["an expected item", recorded({}), "ok", "inventory.work.verdict.expected", null],
    ["an expected box", recorded({ scanKind: "known_box", claimedCount: 20 }), "ok", "inventory.work.verdict.boxAccepted", "inventory.work.badge.box"],
    ["a protected code", recorded({ verdict: "protected" }), "error", "inventory.work.verdict.protected", "inventory.work.badge.protected"],
    ["an ineligible code", recorded({ verdict: "known-ineligible" }), "info", "inventory.work.verdict.ineligible", "inventory.work.badge.ineligible"],
    ["an unknown code", recorded({ verdict: "unknown" }), "warn", "inventory.work.verdict.unknown", "inventory.work.badge.discrepancy"],
    ["a repeat here", recorded({ verdict: "duplicate", firstWinning: winner(ME.toUpperCase()) }), "info", "inventory.work.verdict.duplicateHere", "inventory.work.badge.duplicate"],
    ["another terminal's claim", recorded({ verdict: "duplicate", firstWinning: winner("00000000-0000-4000-8000-000000000009") }), "info", "inventory.work.verdict.duplicateOther", "inventory.work.badge.duplicate"],
    ["noise", recorded({ verdict: "invalid", scanKind: "invalid" }), "error", "inventory.work.verdict.invalid", null],
  ])("shows %s", (_name, answer, tone, title, badge) => {
    const view = answerView(answer, ME);
    expect([view.tone, view.title, view.badge]).toEqual([tone, title, badge]);
  });

  it("counts a box by the codes it claimed and names the winner's terminal", () => {
    expect(answerView(recorded({ scanKind: "known_box", claimedCount: 17 }), ME).titleValues).toEqual({ count: 17 });
    expect(answerView(recorded({ verdict: "duplicate", firstWinning: winner("x") }), ME).winner).toEqual({ here: false, at: "2026-03-02T10:15:30.000Z" });
  });
});

describe("dates and the task range", () => {
  it("shows times and dates in UTC in the display locale", () => {
    expect(formatTime("2026-03-02T23:15:30.000Z", "en-US")).toBe("11:15:30 PM");
    expect(formatTime("2026-03-02T23:15:30.000Z", "ru-RU")).toBe("23:15:30");
    expect(formatTime("not a time", "ru-RU")).toBeNull();
    expect(formatCalendarDate("2026-03-01", "en-US")).toBe("Mar 1, 2026");
  });

  it.each([
    ["2026-02-20", true],
    ["2026-03-01", true],
    ["2026-02-19", false],
    ["2026-03-02", false],
    ["", false],
    ["2026-2-25", false],
  ])("takes %s as inside the range: %s", (date, inside) => {
    expect(inRange(date, "2026-02-20", "2026-03-01")).toBe(inside);
  });
});
