import { describe, expect, it } from "vitest";
import { catalogues } from "../../foundation/texts";
import {
  SHIFT_CLOSE_REASONS,
  canOpenShift,
  canScanShift,
  checkCloseReason,
  classifyCodeEligibility,
  closeReasonRequired,
  formatShiftNumber,
  isCloseReason,
  isMarkingCodeStatus,
  parseShiftBarcode,
  refusesShiftBarcode,
  shiftCloseReasonKeys,
  shiftHasPallets,
  shiftModeKeys,
  shiftStatusKey,
} from ".";

const ID = "0f8a2c4e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

describe("parseShiftBarcode", () => {
  it.each([
    ["lower-case id", `dorvane:shift:v1:${ID}`, ID],
    ["upper-case id", `dorvane:shift:v1:${ID.toUpperCase()}`, ID],
    ["nil UUID", "dorvane:shift:v1:00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"],
    ["max UUID", "dorvane:shift:v1:FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "ffffffff-ffff-ffff-ffff-ffffffffffff"],
    ["version 1", "dorvane:shift:v1:0f8a2c4e-1b3d-1e5f-8a9b-0c1d2e3f4a5b", "0f8a2c4e-1b3d-1e5f-8a9b-0c1d2e3f4a5b"],
    ["version 8, variant b", "dorvane:shift:v1:0f8a2c4e-1b3d-8e5f-ba9b-0c1d2e3f4a5b", "0f8a2c4e-1b3d-8e5f-ba9b-0c1d2e3f4a5b"],
  ])("accepts %s", (_name, text, id) => {
    expect(parseShiftBarcode(text)).toBe(id);
  });

  it.each([
    ["upper-case prefix", `DORVANE:SHIFT:V1:${ID}`],
    ["mixed-case prefix", `Dorvane:shift:v1:${ID}`],
    ["version 0", "dorvane:shift:v1:0f8a2c4e-1b3d-0e5f-8a9b-0c1d2e3f4a5b"],
    ["version 9", "dorvane:shift:v1:0f8a2c4e-1b3d-9e5f-8a9b-0c1d2e3f4a5b"],
    ["variant c", "dorvane:shift:v1:0f8a2c4e-1b3d-4e5f-ca9b-0c1d2e3f4a5b"],
    ["variant 7", "dorvane:shift:v1:0f8a2c4e-1b3d-4e5f-7a9b-0c1d2e3f4a5b"],
    ["no id", "dorvane:shift:v1:"],
    ["bare UUID", ID],
    ["other version of the prefix", `dorvane:shift:v2:${ID}`],
    ["id without dashes", `dorvane:shift:v1:${ID.replaceAll("-", "")}`],
    ["trailing text", `dorvane:shift:v1:${ID}x`],
    ["untrimmed", ` dorvane:shift:v1:${ID}`],
    ["trailing line break", `dorvane:shift:v1:${ID}\n`],
    ["non-hex digits", "dorvane:shift:v1:0f8a2c4e-1b3d-4e5f-8a9b-0c1d2e3f4a5g"],
    ["invalid UTF-16", `dorvane:shift:v1:${ID.slice(0, -1)}\ud800`],
    ["huge text", `dorvane:shift:v1:${ID}${"0".repeat(1_000_000)}`],
    ["empty", ""],
  ])("refuses %s", (_name, text) => {
    expect(parseShiftBarcode(text)).toBeNull();
  });

  it.each([null, undefined, 42, {}, [`dorvane:shift:v1:${ID}`]])("refuses the non-text %j", (value) => {
    expect(parseShiftBarcode(value)).toBeNull();
  });
});

describe("close reasons", () => {
  it("lists the six reasons in the dialog's order, each with a text in both languages", () => {
    expect(SHIFT_CLOSE_REASONS).toEqual([
      "production_defect",
      "material_shortage",
      "equipment_stop",
      "production_order_changed",
      "planned_quantity_error",
      "other_production_deviation",
    ]);
    expect(shiftCloseReasonKeys.production_defect).toBe("work.closeReasons.production_defect");
    expect(catalogues.ru.work.closeReasons.production_defect).toBe("Производственный брак");
    expect(catalogues.en.work.closeReasons.other_production_deviation).toBe("Other production deviation");
  });

  it.each([
    ...SHIFT_CLOSE_REASONS.map((r) => [r, true] as const),
    ["PRODUCTION_DEFECT", false],
    ["", false],
    ["other", false],
    ["constructor", false],
    ["__proto__", false],
    [null, false],
    [undefined, false],
    [1, false],
    [["production_defect"], false],
    [{ code: "production_defect" }, false],
  ] as const)("isCloseReason(%j) is %s", (value, expected) => {
    expect(isCloseReason(value)).toBe(expected);
  });

  it.each([
    [null, 0, false],
    [null, 57, false],
    [undefined, 3, false],
    [100, 100, false],
    [100, 99, true],
    [100, 101, true],
    [0, 0, false],
    [0, 1, true],
  ])("planned %j, actual %j: reason required %s", (planned, actual, expected) => {
    expect(closeReasonRequired(planned, actual)).toBe(expected);
  });

  it.each([
    ["required and missing", 100, 99, null, "CLOSE_REASON_REQUIRED", "A close reason is required"],
    ["required and undefined", 100, 99, undefined, "CLOSE_REASON_REQUIRED", "A close reason is required"],
    ["required and unknown", 100, 99, "bored", "CLOSE_REASON_REQUIRED", "A close reason is required"],
    ["not required and unknown", 100, 100, "bored", "UNKNOWN_CLOSE_REASON", "Unknown close reason"],
    ["no plan and a wrong type", null, 5, 7, "UNKNOWN_CLOSE_REASON", "Unknown close reason"],
  ])("refuses when %s", (_name, planned, actual, reason, code, message) => {
    const check = checkCloseReason(planned, actual, reason);
    expect(check.ok).toBe(false);
    if (!check.ok) {
      expect(check.error.code).toBe(code);
      expect(check.error.message).toBe(message);
    }
  });

  it.each([
    ["required and given", 100, 99, "equipment_stop", "equipment_stop"],
    ["not required and given", 100, 100, "material_shortage", "material_shortage"],
    ["not required and missing", null, 12, null, null],
    ["met and missing", 100, 100, undefined, null],
  ])("accepts when %s", (_name, planned, actual, reason, kept) => {
    expect(checkCloseReason(planned, actual, reason)).toEqual({ ok: true, reason: kept });
  });
});

describe("formatShiftNumber", () => {
  it.each([
    ["ABC12", 7, "station", "ABC12-007/S"],
    ["ABC12", 7, "admin", "ABC12-007"],
    ["ABC12", 1234, "admin", "ABC12-1234"],
    ["ABC12", 1000, "station", "ABC12-1000/S"],
    ["XYZ99", 1, "admin", "XYZ99-001"],
    ["XYZ99", 999, "station", "XYZ99-999/S"],
    ["XYZ99", 42, "other", "XYZ99-042"],
  ])("%s, %i, %s → %s", (key, seq, origin, text) => {
    expect(formatShiftNumber(key, seq, origin)).toBe(text);
  });
});

describe("modes and statuses", () => {
  it("names the modes in both languages", () => {
    expect(shiftModeKeys).toEqual({ validation: "shifts.validation", aggregation: "shifts.aggregation" });
    expect(catalogues.en.shifts.validation).toBe("Validation");
    expect(catalogues.en.shifts.aggregation).toBe("Aggregation");
    expect(catalogues.ru.shifts.aggregation).toBe("Агрегация");
    expect(catalogues.ru.shifts.validation).toBe("Проверка");
  });

  it.each([
    ["aggregation", true, true],
    ["aggregation", false, false],
    ["validation", true, false],
    ["validation", false, false],
  ])("mode %s with pallets flag %s has pallets: %s", (mode, flag, expected) => {
    expect(shiftHasPallets({ mode, palletsEnabled: flag })).toBe(expected);
  });

  it.each([
    ["active", "shifts.active", true, false, false],
    ["closing", "shifts.closing", false, false, true],
    ["closed", null, false, false, true],
    ["planned", "shifts.notStarted", false, true, false],
    ["", "shifts.notStarted", false, true, false],
    [null, "shifts.notStarted", false, true, false],
    ["ACTIVE", "shifts.notStarted", false, true, false],
  ])("status %j: text %s, scan %s, open %s, barcode refused %s", (status, key, scan, open, refused) => {
    expect(shiftStatusKey(status)).toBe(key);
    expect(canScanShift(status)).toBe(scan);
    expect(canOpenShift(status)).toBe(open);
    expect(refusesShiftBarcode(status)).toBe(refused);
  });

  it("has the status texts in both languages", () => {
    expect([catalogues.en.shifts.active, catalogues.ru.shifts.active]).toEqual(["Shift active", "Смена активна"]);
    expect([catalogues.en.shifts.closing, catalogues.ru.shifts.closing]).toEqual(["Closing", "Закрывается"]);
    expect([catalogues.en.shifts.notStarted, catalogues.ru.shifts.notStarted]).toEqual(["Not started", "Не начата"]);
  });
});

describe("classifyCodeEligibility", () => {
  const window = { productionDateFrom: "2026-03-01", productionDateTo: "2026-03-31" };
  it.each([
    ["moving, introduced in window", "INTRODUCED", "MOVING_BY_UD", "2026-03-10", "protected"],
    ["moving, retired", "RETIRED", "MOVING_BY_UD", null, "protected"],
    ["moving, emitted without date", "EMITTED", "MOVING_BY_UD", null, "protected"],
    ["introduced without date", "INTRODUCED", null, null, "invalid_missing_production_date"],
    ["introduced with another state, no date", "INTRODUCED", "SOMETHING", null, "invalid_missing_production_date"],
    ["introduced the day before the window", "INTRODUCED", null, "2026-02-28", "known_ineligible"],
    ["introduced the day after the window", "INTRODUCED", null, "2026-04-01", "known_ineligible"],
    ["introduced on the first day", "INTRODUCED", null, "2026-03-01", "expected"],
    ["introduced on the last day", "INTRODUCED", null, "2026-03-31", "expected"],
    ["introduced inside", "INTRODUCED", "moving_by_ud", "2026-03-15", "expected"],
    ["applied in window", "APPLIED", null, "2026-03-15", "known_ineligible"],
    ["emitted in window", "EMITTED", null, "2026-03-15", "known_ineligible"],
    ["retired", "RETIRED", null, "2026-03-15", "known_ineligible"],
    ["written off", "WRITTEN_OFF", null, null, "known_ineligible"],
    ["disaggregation", "DISAGGREGATION", null, "2026-03-15", "known_ineligible"],
  ])("%s → %s", (_name, status, state, productionDate, kind) => {
    const result = classifyCodeEligibility({ status, state, productionDate }, window);
    expect(result).toEqual({ kind, expected: kind === "expected", protected: kind === "protected" });
  });

  it("knows the registry statuses and nothing else", () => {
    for (const s of ["EMITTED", "INTRODUCED", "APPLIED", "RETIRED", "WRITTEN_OFF", "DISAGGREGATION"]) {
      expect(isMarkingCodeStatus(s)).toBe(true);
    }
    for (const s of ["introduced", "MOVING_BY_UD", "", null, 3]) expect(isMarkingCodeStatus(s)).toBe(false);
  });
});
