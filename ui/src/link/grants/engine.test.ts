import { describe, expect, it } from "vitest";
import { eventDigest, grantCodeIdentity } from "./engine";

describe("grantCodeIdentity", () => {
  it.each([
    [{ "91": "EE10", "93": "abcd" }, [{ ai: "91", value: "EE10" }, { ai: "93", value: "abcd" }], "(01)04601234567893 (21)ABC (91)EE10 (93)abcd"],
    [{ "93": "x", "92": "y", "91": "z" }, [{ ai: "91", value: "z" }, { ai: "92", value: "y" }, { ai: "93", value: "x" }], "(01)04601234567893 (21)ABC (91)z (92)y (93)x"],
    [{ "17": "260101" }, [], "(01)04601234567893 (21)ABC"],
  ])("takes the crypto entries 91, 92, 93 in that order from %j", (ais, crypto, normalized) => {
    expect(grantCodeIdentity({ gtin14: "04601234567893", serial: "ABC", ais })).toEqual({ gtin14: "04601234567893", serial: "ABC", crypto, normalized });
  });
});

describe("eventDigest", () => {
  it("is the same for the same members in any order and differs for another value", () => {
    const a = eventDigest({ shiftId: "s", raw: "x", nested: { b: 1, a: [1, 2] } });
    expect(eventDigest({ nested: { a: [1, 2], b: 1 }, raw: "x", shiftId: "s" })).toBe(a);
    expect(eventDigest({ shiftId: "s", raw: "x", nested: { b: 1, a: [2, 1] } })).not.toBe(a);
    expect(a).toMatch(/^[0-9a-f]{64}$/);
  });
});
