import { describe, expect, it } from "vitest";

import {
  buildSscc,
  canonicalJson,
  canonicalJsonDigest,
  compareCompleteCodes,
  DomainError,
  formatSscc,
  gs1CheckDigit,
  GS,
  LowercaseUuidSchema,
  markingCodeHash,
  normalizeGtin,
  normalizeServerTimestamp,
  parseCompleteMarkingCode,
  parseMarkingCode,
  parseSsccInput,
  sha256Hex,
  ssccSerialCapacity,
} from ".";

const GTIN = "04601234000017";
const code = (tail = "") => `01${GTIN}21ABC${tail}`;

function domainCode(fn: () => unknown): string {
  try {
    fn();
  } catch (error) {
    if (error instanceof DomainError) return error.code;
    throw error;
  }
  return "none";
}

describe("GS1 numbers", () => {
  it("computes check digits and normalises GTINs", () => {
    expect(gs1CheckDigit("1234567")).toBe(0);
    expect(() => gs1CheckDigit("")).toThrow(new RangeError('GS1 check digit input must be 1+ digits, got ""'));
    expect(() => gs1CheckDigit("12a")).toThrow(RangeError);
    expect(normalizeGtin("4601234000017")).toBe(GTIN);
    expect(normalizeGtin("96385074")).toBe("00000096385074");
    expect(() => normalizeGtin("4601234000018")).toThrow('check digit mismatch: "4601234000018"');
    expect(() => normalizeGtin(" 4601234000017")).toThrow('not a GTIN: " 4601234000017"');
    expect(domainCode(() => normalizeGtin("123456789"))).toBe("GTIN_INVALID");
  });

  it.each([
    [0, "460123456", 42, "046012345600000429"],
    [1, "460123456", 0, "146012345600000006"],
  ])("builds the SSCC of extension %i, prefix %s, serial %i", (ext, prefix, serial, sscc) => {
    expect(buildSscc(ext, prefix, serial)).toBe(sscc);
  });

  it("refuses SSCCs outside their range", () => {
    expect(() => buildSscc(0, "460123456", 10000000)).toThrow("serial 10000000 outside 0..9999999");
    expect(domainCode(() => buildSscc(0, "460", 1))).toBe("SSCC_PREFIX");
    expect(domainCode(() => buildSscc(0, "4601234567890", 1))).toBe("SSCC_PREFIX");
    expect(domainCode(() => buildSscc(10, "460123456", 1))).toBe("SSCC_PREFIX");
    expect(domainCode(() => buildSscc(0, "460123456", 1.5))).toBe("SSCC_RANGE");
    expect(ssccSerialCapacity("4601")).toBe(10 ** 12);
  });

  it.each([
    ["]C1046012345600000429", "046012345600000429"],
    ["(00)046012345600000429", "046012345600000429"],
    ["00046012345600000429", "046012345600000429"],
    ["046012345600000429", "046012345600000429"],
    ["046012345600000428", null],
    ["00046012345600000429000000", null],
    ["0460123456000004290", null],
  ])("reads SSCC input %s", (input, expected) => {
    expect(parseSsccInput(input)).toBe(expected);
  });

  it("formats SSCCs without checking the check digit", () => {
    expect(formatSscc("046012345600000428")).toBe("(00)046012345600000428");
    expect(formatSscc("00046012345600000429")).toBe("(00)046012345600000429");
    expect(domainCode(() => formatSscc("12345"))).toBe("SSCC_FORMAT");
  });
});

describe("marking codes", () => {
  it("canonicalises the symbology identifier and blanks", () => {
    for (const scanned of [`]d2${code()}`, ` \t]d2 ${code()}\t `, code()]) {
      expect(parseMarkingCode(scanned)).toEqual({ gtin14: GTIN, serial: "ABC", raw: code(), ais: {} });
    }
  });

  it.each([
    ["", "KM_EMPTY"],
    ["02" + GTIN + "21ABC", "KM_NO_GTIN"],
    ["01" + GTIN.slice(1), "KM_BAD_GTIN"],
    ["01" + GTIN.slice(1) + "X21ABC", "KM_BAD_GTIN"],
    ["01" + GTIN.slice(0, -1) + "8" + "21ABC", "GTIN_INVALID"],
    ["01" + GTIN + "10ABC", "KM_NO_SERIAL"],
    ["01" + GTIN + "21", "KM_NO_SERIAL"],
    [code(GS), "KM_EMPTY_AI"],
    [code(GS + "9"), "KM_BAD_AI"],
    [code(GS + "91"), "KM_BAD_AI"],
    [code(GS + "9Axyz"), "KM_BAD_AI"],
    [code(GS + GS + "91x"), "KM_EMPTY_AI"],
    [code(GS + "91x" + GS), "KM_EMPTY_AI"],
    [code(GS + "91x" + GS + "91y"), "KM_DUPLICATE_AI"],
    [code("\n"), "KM_BAD_CONTROL"],
    [code("\r"), "KM_BAD_CONTROL"],
    [code("\u007f"), "KM_BAD_CONTROL"],
    [code("\ufffd"), "KM_BAD_ENCODING"],
    [code("\ud800"), "KM_BAD_ENCODING"],
    [code("\udc00x"), "KM_BAD_ENCODING"],
  ])("refuses %j with %s", (text, expected) => {
    expect(domainCode(() => parseMarkingCode(text))).toBe(expected);
  });

  // The separators beside GS (FS, RS, US) are the easiest to let through by a
  // range check that is one off; each must be refused like any other control.
  it.each([
    ["FS", "\u001c"],
    ["RS", "\u001e"],
    ["US", "\u001f"],
    ["line feed", "\n"],
    ["DEL", "\u007f"],
  ])("refuses %s in the serial and in place of GS with the control-character error", (_, control) => {
    for (const text of [code(control), code(`${control}91x`), code(`${GS}91x${control}92y`)]) {
      expect(() => parseMarkingCode(text)).toThrow(
        new DomainError("KM_BAD_CONTROL", "KM contains a forbidden control character"),
      );
      expect(domainCode(() => parseMarkingCode(text))).toBe("KM_BAD_CONTROL");
    }
  });

  it("accepts GS between the serial and the trailing AIs and keeps it in the canonical text", () => {
    const text = code(`${GS}91x${GS}92y${GS}93z`);
    expect(parseMarkingCode(text)).toEqual({
      gtin14: GTIN,
      serial: "ABC",
      raw: text,
      ais: { "91": "x", "92": "y", "93": "z" },
    });
  });

  it("accepts C1 controls, Cyrillic letters and emoji in the serial", () => {
    expect(parseMarkingCode(code("\u0085Ж😀")).serial).toBe("ABC\u0085Ж😀");
  });

  it("limits the canonical text to 1024 UTF-8 bytes", () => {
    const base = code();
    const fill = (bytes: number) => base + "Ж".repeat(Math.floor(bytes / 2)) + "x".repeat(bytes % 2);
    expect(parseMarkingCode(fill(1024 - base.length)).raw.length).toBeGreaterThan(0);
    expect(domainCode(() => parseMarkingCode(fill(1025 - base.length)))).toBe("KM_TOO_LONG");
  });

  it("hashes GTIN and serial only, so the crypto tail does not change the hash", () => {
    const complete = parseCompleteMarkingCode(code(`${GS}91x${GS}92y`));
    const partial = parseMarkingCode(code(`${GS}91x`));
    expect(domainCode(() => parseCompleteMarkingCode(code(`${GS}91x`)))).toBe("KM_REPRINT_INCOMPLETE");
    expect(parseCompleteMarkingCode(code(`${GS}93abcd`)).ais).toEqual({ "93": "abcd" });
    expect(markingCodeHash(complete)).toBe(markingCodeHash(partial));
    expect(markingCodeHash(partial)).toBe(sha256Hex(`01${GTIN}21ABC`));
  });

  it("compares complete codes", () => {
    const expected = code(`${GS}93abcd`);
    expect(compareCompleteCodes(expected, ` ]d2${expected}`)).toBe("match");
    expect(compareCompleteCodes(expected, code(`${GS}93abce`))).toBe("mismatch");
    expect(compareCompleteCodes(expected, code(`${GS}91x`))).toBe("invalid");
    expect(() => compareCompleteCodes(code(), expected)).toThrow(DomainError);
  });
});

describe("canonical JSON", () => {
  it("sorts keys by code units and writes numbers in their shortest form", () => {
    expect(canonicalJson({ b: 1, a: [null, true, "x"], é: -0, Z: 1e21, y: 0.1, x: 1e-7 })).toBe(
      '{"Z":1e+21,"a":[null,true,"x"],"b":1,"x":1e-7,"y":0.1,"é":0}',
    );
    expect(canonicalJsonDigest({})).toBe(sha256Hex("{}"));
  });

  it.each([
    ["an absent value", { a: undefined }],
    ["an absent array element", [undefined]],
    ["a hole in an array", [1, , 2]],
    ["a non-finite number", { a: Number.NaN }],
    ["a date", { a: new Date(0) }],
    ["a map", new Map()],
  ])("refuses %s", (_, value) => {
    expect(domainCode(() => canonicalJson(value))).toBe("PRODUCT_LABEL_JSON_INVALID");
  });

  it("refuses a value that contains itself but not a value seen twice", () => {
    const shared = { x: 1 };
    expect(canonicalJson([shared, shared])).toBe('[{"x":1},{"x":1}]');
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(domainCode(() => canonicalJson(loop))).toBe("PRODUCT_LABEL_JSON_INVALID");
  });
});

describe("server values", () => {
  it.each([
    ["2026-03-01 10:00:00", "2026-03-01T10:00:00.000Z"],
    ["2026-03-01T13:00:00+03", "2026-03-01T10:00:00.000Z"],
    ["2026-03-01T13:00:00+03:00", "2026-03-01T10:00:00.000Z"],
    ["2026-03-01T10:00", "2026-03-01T10:00:00.000Z"],
    ["2026-03-01T10:00:00.123456Z", "2026-03-01T10:00:00.123Z"],
    ["2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00.000Z"],
    ["0050-01-01T00:00:00Z", "0050-01-01T00:00:00.000Z"],
    ["2026-02-30T10:00:00Z", null],
    ["2023-02-29T10:00:00Z", null],
    ["2026-03-01T13:00:00+0300", null],
    ["2026-03-01T24:00:00Z", null],
    ["2026-03-01", null],
  ])("normalises the timestamp %s", (input, expected) => {
    expect(normalizeServerTimestamp(input)).toBe(expected);
  });

  it("lower-cases UUIDs of every version and the two special ones", () => {
    expect(LowercaseUuidSchema.parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301")).toBe("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    expect(LowercaseUuidSchema.parse("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")).toBe("ffffffff-ffff-ffff-ffff-ffffffffffff");
    expect(LowercaseUuidSchema.safeParse("3f2504e0-4f89-01d3-9a0c-0305e82c3301").success).toBe(false);
    expect(LowercaseUuidSchema.safeParse("3f2504e0-4f89-41d3-7a0c-0305e82c3301").success).toBe(false);
  });
});
