import { describe, expect, it } from "vitest";

import { boxMembersDigest, classifyProductionScan, classifyScan, GS, markingCodeHash, parseMarkingCode, sha256Hex } from ".";

const SSCC = "046012345600000429";
const GTIN_A = "04601234000017";
const GTIN_B = "04601234000024";
const km = (gtin: string, tail = "") => `01${gtin}21SER${tail}`;

describe("classifyScan", () => {
  it.each([
    [`${SSCC}\r`, { kind: "sscc", sscc: SSCC }],
    [`  ${SSCC} `, { kind: "sscc", sscc: SSCC }],
    [`(00)${SSCC}`, { kind: "sscc", sscc: SSCC }],
    [`]C1${SSCC}`, { kind: "sscc", sscc: SSCC }],
    [`00${SSCC}`, { kind: "sscc", sscc: SSCC }],
    ["046012345600000428", { kind: "unknown", raw: "046012345600000428" }],
    ["4601234000017", { kind: "gtin", gtin14: GTIN_A }],
    ["4601234000018", { kind: "unknown", raw: "4601234000018" }],
    // A GTIN-14 that begins "01" is a GTIN, not the start of a marking code.
    ["01234567890128", { kind: "gtin", gtin14: "01234567890128" }],
  ])("classifies %j", (text, expected) => {
    expect(classifyScan(text)).toEqual(expected);
  });

  it("reads a marking code with tabs around it, but not one followed by a line feed", () => {
    expect(classifyScan(`\t${km(GTIN_A)}\t`).kind).toBe("km");
    expect(classifyScan(`${km(GTIN_A)}\n`)).toEqual({ kind: "unknown", raw: `${km(GTIN_A)}\n` });
  });
});

describe("classifyProductionScan", () => {
  const seen = new Set<string>();
  const context = { expectedGtin14: GTIN_B, isDuplicate: (h: string) => seen.has(h) };

  it("judges codes against the shift's product and what was recorded", () => {
    const a = km(GTIN_A);
    seen.add(markingCodeHash(parseMarkingCode(a)));
    expect(classifyProductionScan(a, context)).toEqual({ status: "wrong_gtin", expectedGtin14: GTIN_B, actualGtin14: GTIN_A });
    expect(classifyProductionScan("hello", context)).toEqual({ status: "invalid", raw: "hello" });
    expect(classifyProductionScan(SSCC, context)).toEqual({ status: "invalid", raw: SSCC });

    const first = classifyProductionScan(km(GTIN_B, `${GS}91ab${GS}92cd`), context);
    expect(first.status).toBe("ok");
    if (first.status === "ok") seen.add(first.key);
    expect(classifyProductionScan(km(GTIN_B), context)).toEqual({ status: "duplicate", key: first.status === "ok" ? first.key : "" });
  });
});

describe("boxMembersDigest", () => {
  const h1 = sha256Hex("1");
  const h2 = sha256Hex("2");

  it("ignores order and has a digest for an empty box", () => {
    expect(boxMembersDigest([h1, h2])).toBe(boxMembersDigest([h2, h1]));
    const [lo, hi] = [h1, h2].sort();
    expect(boxMembersDigest([h1, h2])).toBe(sha256Hex(`dorvane:box-members:v1\n${lo}\n${hi}`));
    expect(boxMembersDigest([])).toBe(sha256Hex("dorvane:box-members:v1\n"));
  });

  it("refuses bad and repeated members", () => {
    expect(() => boxMembersDigest([h1.toUpperCase()])).toThrow("invalid box member hash");
    expect(() => boxMembersDigest([h1, h2, h1])).toThrow("duplicate box member hash");
  });
});
