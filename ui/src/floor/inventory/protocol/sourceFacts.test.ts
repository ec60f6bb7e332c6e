// @vitest-environment node
import { describe, expect, it } from "vitest";
import { snapshotCode } from "../../../../test/fixtures/floor/inventory/inventoryFixtures";
import { hasConsistentSourceFacts, inventorySourceFacts, originClassification } from "./sourceFacts";

const window = { productionDateFrom: "2026-11-01", productionDateTo: "2026-11-30" };

describe("the source facts of a snapshot code", () => {
  it.each([
    ["introduced and dated inside the range", "INTRODUCED", null, "2026-11-10", true, false],
    ["dated on the first day", "INTRODUCED", null, "2026-11-01", true, false],
    ["dated on the last day", "INTRODUCED", null, "2026-11-30", true, false],
    ["dated after the range", "INTRODUCED", null, "2026-12-01", false, false],
    ["without a date", "INTRODUCED", null, null, false, false],
    ["applied", "APPLIED", null, "2026-11-10", false, false],
    ["moving under a transfer document", "INTRODUCED", "MOVING_BY_UD", "2026-11-10", false, true],
    ["retired and moving", "RETIRED", "MOVING_BY_UD", null, false, true],
  ])("a code %s", (_name, sourceStatus, sourceState, sourceProductionDate, expected, isProtected) => {
    const code = snapshotCode({ sourceStatus: sourceStatus as "INTRODUCED", sourceState, sourceProductionDate, expected, protected: isProtected });
    expect(inventorySourceFacts(code, window)).toEqual({ expected, protected: isProtected });
    expect(hasConsistentSourceFacts(code, window)).toBe(true);
    expect(hasConsistentSourceFacts({ ...code, expected: !expected }, window)).toBe(false);
    expect(hasConsistentSourceFacts({ ...code, protected: !isProtected }, window)).toBe(false);
  });
});

describe("originClassification", () => {
  it.each([
    ["moving, whatever its flags", { sourceState: "MOVING_BY_UD", expected: true, protected: false }, "protected"],
    ["flagged protected", { sourceState: null, expected: true, protected: true }, "protected"],
    ["expected", { sourceState: null, expected: true, protected: false }, "expected"],
    ["neither", { sourceState: "IN_STOCK", expected: false, protected: false }, "known-ineligible"],
  ])("a code %s", (_name, flags, origin) => {
    expect(originClassification(snapshotCode(flags))).toBe(origin);
  });
});
