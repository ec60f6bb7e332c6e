import { describe, expect, it } from "vitest";
import { canonicalJson } from "../../devices/codes/canonical-json";
import { sha256Hex } from "../../devices/codes/digest";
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
  // Members are sorted by UTF-16 code units, not by a locale's collation: a
  // collation changes between engine versions, and a stored decision's digest
  // must still match its event after an update, or a repeated event would be
  // refused as a replay mismatch. These keys sort differently in the two
  // orders ("B" before "a", "f" before "é", "Z" before "z"), so the golden
  // text and digest pin the order.
  const event = { f: 4, "é": 3, a: 2, B: 1, nested: { z: [2, 1], Z: null } };
  const CODE_UNIT_TEXT = '{"B":1,"a":2,"f":4,"nested":{"Z":null,"z":[2,1]},"é":3}';
  const GOLDEN = "58b7d3a15e2b04e0666e4c35af5a5027ce13eaf20eb26eb491061ca9062bf68b";

  it("is the SHA-256 of the canonical text with keys in code-unit order, whatever order the members came in", () => {
    expect(canonicalJson(event)).toBe(CODE_UNIT_TEXT);
    expect(sha256Hex(CODE_UNIT_TEXT)).toBe(GOLDEN);
    expect(eventDigest(event)).toBe(GOLDEN);
    expect(eventDigest({ nested: { Z: null, z: [2, 1] }, B: 1, "é": 3, f: 4, a: 2 })).toBe(GOLDEN);
  });

  it("is not the digest of a locale-ordered text, and keeps arrays in their order", () => {
    const localeOrdered = '{"a":2,"B":1,"é":3,"f":4,"nested":{"z":[2,1],"Z":null}}';
    expect(eventDigest(event)).not.toBe(sha256Hex(localeOrdered));
    expect(eventDigest({ ...event, nested: { z: [1, 2], Z: null } })).not.toBe(GOLDEN);
  });
});
