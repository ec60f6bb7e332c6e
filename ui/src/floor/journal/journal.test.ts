// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createTexts, typedTranslate, type Language, type Translate } from "../../foundation/texts";
import { GS } from "../../devices/codes";
import { GTIN_A, km } from "../../../test/fixtures/floor/journal/journalFixtures";
import {
  answerScan,
  codeSuffix,
  formatScanTime,
  isDuplicateCodeError,
  scanAnswerText,
  toRecentOperation,
  wellFormedText,
  writeFailedText,
  type ScanAnswer,
} from ".";

function translator(language: Language): Translate {
  const instance = createTexts();
  void instance.changeLanguage(language);
  return typedTranslate(instance.t.bind(instance) as never);
}

describe("isDuplicateCodeError", () => {
  it.each([
    ["station transaction failed: UNIQUE constraint failed: codes_mirror.code_hash", true],
    ["unique constraint failed: CODES_MIRROR.CODE_HASH\n", true],
    ["UNIQUE constraint failed: codes_mirror.code_hash more", true],
    ["VALIDATION_CODE_DUPLICATE: taken", true],
    ["UNIQUE constraint failed: codes_mirror.code_hashes", false],
    ["UNIQUE constraint failed: codes_mirror code_hash", false],
    ["UNIQUE constraint failed: outbox.id", false],
    ["validation_code_duplicate", false],
    ["", false],
  ])("%j → %s", (message, expected) => {
    expect(isDuplicateCodeError(message)).toBe(expected);
  });
});

describe("recent operations", () => {
  it.each([
    ["SER0001", "…0001"],
    ["AB-12.x9", "…12x9"],
    ["Ж-ю.1", "…Жю1"],
    ["ab", "…ab"],
    ["--..", "…"],
  ])("the serial %j ends in %j", (serial, suffix) => {
    expect(codeSuffix(serial)).toBe(suffix);
  });

  it.each([
    ["ok", true],
    ["duplicate", true],
    ["wrong_gtin", true],
    ["invalid", false],
    ["undone", false],
  ])("a parsed code with verdict %s shows a suffix: %s", (verdict, shown) => {
    const op = toRecentOperation({ raw: km(GTIN_A, "XY77"), verdict, scanned_at: "2026-03-01T08:00:00.000Z" });
    expect(op.codeSuffix).toBe(shown ? "…XY77" : null);
    expect(op.identity?.text).toBe(`(01)${GTIN_A} (21)XY77 (91)EE10 (92)crypto+tail=`);
  });

  it("orders the crypto elements 91, 92, 93 and leaves other elements out", () => {
    const raw = `01${GTIN_A}21S1${GS}93abc${GS}240x${GS}91k`;
    const op = toRecentOperation({ raw, verdict: "ok", scanned_at: "2026-03-01T08:00:00Z" });
    expect(op.identity).toEqual({
      gtin14: GTIN_A,
      serial: "S1",
      crypto: [
        { ai: "91", value: "k" },
        { ai: "93", value: "abc" },
      ],
      text: `(01)${GTIN_A} (21)S1 (91)k (93)abc`,
    });
  });

  it.each([
    ["2026-03-01T08:00:00.000Z", "2026-03-01T08:00:00.000Z"],
    ["2026-03-01T08:00:00+03:00", "2026-03-01T08:00:00+03:00"],
    ["2026-13-01T08:00:00Z", null],
    ["yesterday", null],
    ["1", null],
    ["", null],
    [null, null],
    [42, null],
  ])("reads the stored time %j as %j", (stored, read) => {
    expect(toRecentOperation({ raw: "x", verdict: "invalid", scanned_at: stored }).scannedAt).toBe(read);
  });

  it("takes rows of the wrong types and huge texts without failing", () => {
    expect(toRecentOperation({ raw: 7, verdict: { a: 1 }, scanned_at: [] })).toEqual({ verdict: "", scannedAt: null, codeSuffix: null, identity: null });
    const huge = toRecentOperation({ raw: km(GTIN_A, "9".repeat(1_000_000)), verdict: "ok", scanned_at: "x" });
    expect(huge.identity).toBeNull();
  });
});

describe("answers", () => {
  const base: ScanAnswer = { verdict: "ok", firstScannedAt: null, refusalReason: null, productLabel: false, planReached: false, entry: null };

  it.each([
    ["en", "ok", "ACCEPTED"],
    ["en", "duplicate", "DUPLICATE"],
    ["en", "wrong_gtin", "WRONG GTIN"],
    ["en", "invalid", "WRONG CODE"],
    ["ru", "ok", "ПРИНЯТО"],
    ["ru", "duplicate", "ДУБЛЬ"],
    ["ru", "wrong_gtin", "ЧУЖОЙ ГТИН"],
    ["ru", "invalid", "НЕВЕРНЫЙ КОД"],
  ] as const)("in %s, %s reads %s; only an accepted scan does not flash", (language, verdict, title) => {
    const text = scanAnswerText({ ...base, verdict }, translator(language), language);
    expect(text).toEqual({ title, detail: null, flash: verdict !== "ok" });
  });

  it.each([
    ["en", /^First scanned at 8:05:09\sAM$/u],
    ["ru", /^Первый скан в 08:05:09$/u],
  ] as const)("in %s a duplicate tells the first scan time in the medium time style", (language, detail) => {
    const answer = { ...base, verdict: "duplicate" as const, firstScannedAt: "2026-03-01T08:05:09.000Z" };
    expect(scanAnswerText(answer, translator(language), language, { timeZone: "UTC" }).detail).toMatch(detail);
  });

  it("takes a duplicate's refusal text when its reason has one, else the plain title", () => {
    const t = translator("en");
    const refused = { ...base, verdict: "duplicate" as const, refusalReason: "other_shift" };
    expect(scanAnswerText(refused, t, "en", { refusalText: (r) => (r === "other_shift" ? "TAKEN IN ANOTHER SHIFT" : null) }).title).toBe(
      "TAKEN IN ANOTHER SHIFT",
    );
    expect(scanAnswerText(refused, t, "en", { refusalText: () => null }).title).toBe("DUPLICATE");
    expect(scanAnswerText(refused, t, "en").title).toBe("DUPLICATE");
  });

  it("shows no detail for a first scan time that is not a time", () => {
    expect(formatScanTime("not a time", "en")).toBeNull();
    expect(scanAnswerText({ ...base, verdict: "duplicate", firstScannedAt: "garbage" }, translator("en"), "en").detail).toBeNull();
  });

  it("answers any failure of the processing with the write-failed flash and logs it", async () => {
    const logged: Array<[string, { category: string; message: string }]> = [];
    const log = (m: string, d: { category: string; message: string }) => logged.push([m, d]);
    expect(await answerScan(async () => Promise.reject("station transaction failed: disk I/O error"), "x", log)).toEqual({ kind: "writeFailed" });
    expect(await answerScan(async () => base, "x", log)).toEqual({ kind: "answer", answer: base });
    expect(logged).toEqual([["station: scan write failed", { category: "journal_write", message: "station transaction failed: disk I/O error" }]]);
    expect(writeFailedText(translator("en"))).toEqual({ title: "WRITE FAILED", detail: null, flash: true });
    expect(writeFailedText(translator("ru")).title).toBe("ОШИБКА ЗАПИСИ");
  });
});

describe("wellFormedText", () => {
  it.each([
    ["plain", "plain"],
    ["a\ud800b", "a\ufffdb"],
    ["a\udc00", "a\ufffd"],
    ["\ud83d\ude00", "\ud83d\ude00"],
    ["\ude00\ud83d", "\ufffd\ufffd"],
  ])("%j → %j", (text, expected) => {
    expect(wellFormedText(text)).toBe(expected);
  });
});
