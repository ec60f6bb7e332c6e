// @vitest-environment node
import { describe, expect, it } from "vitest";
import { buildSscc, gs1CheckDigit, markingCodeHash } from "../../../devices/codes";
import { classifyInventoryScan, inventoryDateHint, type InventoryLocalClaim, type InventoryScanContext } from "./classify";
import { snapshotCode, uuid } from "../../../../test/fixtures/floor/inventory/inventoryFixtures";
import type { InventorySnapshotCode } from "./records";

const GTIN = "04601234000017";
const OTHER_GTIN = `0460123400002${gs1CheckDigit("0460123400002")}`;
const BOX = buildSscc(0, "460123456", 42);
const EMPTY_BOX = buildSscc(0, "460123456", 43);
const scanOf = (serial: string, gtin = GTIN) => `01${gtin}21${serial}`;
const hashOf = (serial: string) => markingCodeHash({ gtin14: GTIN, serial });

const code = (serial: string, over: Partial<InventorySnapshotCode> = {}): InventorySnapshotCode =>
  snapshotCode({ codeHash: hashOf(serial), canonicalRaw: scanOf(serial), serial, ...over });

const claim = (serial: string, scannedAt: string, deviceId = uuid(900), eventId = uuid(1)): InventoryLocalClaim => ({
  codeHash: hashOf(serial),
  eventId,
  deviceId,
  scannedAt,
});

function context(codes: InventorySnapshotCode[], claims: InventoryLocalClaim[] = []): InventoryScanContext {
  return {
    gtin14: GTIN,
    snapshotCode: (h) => codes.find((c) => c.codeHash === h) ?? null,
    childrenOf: (sscc) => codes.filter((c) => c.parentSscc === sscc),
    localClaim: (h) => claims.find((c) => c.codeHash === h) ?? null,
  };
}

const expectedCode = code("E1", { sourceProductionDate: "2026-11-10" });
const protectedCode = code("P1", { sourceState: "MOVING_BY_UD", expected: false, protected: true });
const ineligibleCode = code("I1", { sourceStatus: "APPLIED", expected: false });

describe("classifyInventoryScan of items and other texts", () => {
  const ctx = context([expectedCode, protectedCode, ineligibleCode], [claim("D1", "2026-12-01T09:00:00Z")]);
  it.each([
    ["an expected code", scanOf("E1"), { verdict: "expected" }],
    ["a protected code", scanOf("P1"), { verdict: "protected", sourceStatus: "INTRODUCED" }],
    ["a known-ineligible code", scanOf("I1"), { verdict: "known-ineligible", sourceStatus: "APPLIED" }],
    ["a code outside the snapshot", scanOf("X1"), { verdict: "unknown", scan: { kind: "item", codeHash: hashOf("X1"), productionDate: null } }],
    ["a code this station claimed", scanOf("D1"), { verdict: "duplicate", firstWinning: claim("D1", "2026-12-01T09:00:00Z") }],
    ["a code of another product", scanOf("E1", OTHER_GTIN), { verdict: "invalid", reason: "wrong_gtin" }],
    ["a code with a bad check digit", scanOf("E1", "04601234000018"), { verdict: "invalid", reason: "malformed" }],
    ["a code with an empty trailing segment", `${scanOf("E1")}\u001d`, { verdict: "invalid", reason: "malformed" }],
    ["a GTIN", GTIN, { verdict: "invalid", reason: "unsupported" }],
    ["plain text", "hello", { verdict: "invalid", reason: "malformed" }],
    ["an empty line", "", { verdict: "invalid", reason: "malformed" }],
  ])("%s", (_name, text, result) => {
    expect(classifyInventoryScan(text, ctx)).toMatchObject(result);
  });

  it("gives an item its hash, canonical text, GTIN and serial", () => {
    const result = classifyInventoryScan(`]d2${scanOf("E1")}\u001d91EE10\u001d92abc  `, ctx);
    expect(result).toEqual({
      verdict: "expected",
      scan: { kind: "item", codeHash: hashOf("E1"), canonicalRaw: `${scanOf("E1")}\u001d91EE10\u001d92abc`, gtin14: GTIN, serial: "E1", productionDate: "2026-11-10" },
    });
  });

  it("puts a local claim before the snapshot: a claimed expected code is a duplicate", () => {
    const claimed = context([expectedCode], [claim("E1", "2026-12-01T09:00:00Z")]);
    expect(classifyInventoryScan(scanOf("E1"), claimed).verdict).toBe("duplicate");
  });
});

describe("classifyInventoryScan of boxes", () => {
  const inBox = (c: InventorySnapshotCode) => ({ ...c, parentSscc: BOX });
  const [e1, e2, p1, i1] = [inBox(expectedCode), inBox(code("E2", { sourceProductionDate: "2026-11-12" })), inBox(protectedCode), inBox(ineligibleCode)];

  it("is an unknown old box when the snapshot has no children for it", () => {
    expect(classifyInventoryScan(EMPTY_BOX, context([e1]))).toEqual({ verdict: "unknown", scan: { kind: "old_box", sscc: EMPTY_BOX } });
    expect(classifyInventoryScan(`(00)${EMPTY_BOX}`, context([e1])).verdict).toBe("unknown");
  });

  it("lists each child with its origin class and local claim", () => {
    const c = claim("E1", "2026-12-01T09:00:00Z");
    expect(classifyInventoryScan(BOX, context([e1, p1], [c]))).toEqual({
      verdict: "protected",
      sourceStatus: null,
      scan: {
        kind: "known_box",
        sscc: BOX,
        children: [
          { codeHash: e1.codeHash, origin: "expected", productionDate: "2026-11-10", claim: c },
          { codeHash: p1.codeHash, origin: "protected", productionDate: "2026-11-10", claim: null },
        ],
      },
    });
  });

  it.each([
    ["an unclaimed expected child among others", [e1, p1, i1], [], "expected"],
    ["one unclaimed protected child, the expected one claimed", [e1, p1, i1], [claim("E1", "2026-12-01T09:00:00Z")], "protected"],
    ["only ineligible children unclaimed", [e1, i1], [claim("E1", "2026-12-01T09:00:00Z")], "known-ineligible"],
  ])("is %s", (_name, codes, claims, verdict) => {
    expect(classifyInventoryScan(BOX, context(codes, claims)).verdict).toBe(verdict);
  });

  // All children claimed: the earliest claim wins by time (as an instant),
  // then device id, then event id.
  it.each([
    [
      "the earliest scan time, written with an offset",
      [claim("E1", "2026-12-01T09:00:05Z", uuid(1), uuid(1)), claim("E2", "2026-12-01T11:00:01+02:00", uuid(2), uuid(2)), claim("P1", "2026-12-01T09:00:03Z", uuid(3), uuid(3))],
      1,
    ],
    [
      "the lower device id at one time",
      [claim("E1", "2026-12-01T09:00:00Z", uuid(0xb), uuid(1)), claim("E2", "2026-12-01T09:00:00.000Z", uuid(0xa), uuid(2)), claim("P1", "2026-12-01T09:00:01Z", uuid(1), uuid(3))],
      1,
    ],
    [
      "the lower event id at one time and device",
      [claim("E1", "2026-12-01T09:00:00Z", uuid(5), uuid(0xc)), claim("E2", "2026-12-01T09:00:00Z", uuid(5), uuid(0xd)), claim("P1", "2026-12-01T09:00:00Z", uuid(5), uuid(0xb))],
      2,
    ],
  ])("is a duplicate with %s", (_name, claims, winner) => {
    const result = classifyInventoryScan(BOX, context([e1, e2, p1], claims));
    expect(result).toMatchObject({ verdict: "duplicate", firstWinning: claims[winner] });
  });
});

describe("inventoryDateHint", () => {
  const inBox = (c: InventorySnapshotCode) => ({ ...c, parentSscc: BOX });
  const e1 = inBox(expectedCode);
  const e2 = inBox(code("E2", { sourceProductionDate: "2026-11-12" }));
  const e3 = inBox(code("E3", { sourceProductionDate: "2026-11-10" }));
  const undated = inBox(code("E4", { sourceProductionDate: null }));
  const late = inBox(code("P2", { sourceState: "MOVING_BY_UD", expected: false, protected: true, sourceProductionDate: "2026-11-20" }));

  it.each([
    ["an expected item", scanOf("E1"), context([expectedCode]), { kind: "single", date: "2026-11-10" }],
    ["an expected item without a date", scanOf("E4"), context([code("E4", { sourceProductionDate: null })]), { kind: "none" }],
    ["a protected item", scanOf("P1"), context([protectedCode]), { kind: "none" }],
    ["a duplicate item", scanOf("E1"), context([expectedCode], [claim("E1", "2026-12-01T09:00:00Z")]), { kind: "none" }],
    ["an invalid scan", "hello", context([]), { kind: "none" }],
    ["a box of one date", BOX, context([e1, e3, undated, late]), { kind: "single", date: "2026-11-10" }],
    ["a box of two dates", BOX, context([e1, e2]), { kind: "mixed" }],
    ["a box whose other date is claimed", BOX, context([e1, e2], [claim("E2", "2026-12-01T09:00:00Z")]), { kind: "single", date: "2026-11-10" }],
    ["a box of undated children", BOX, context([undated]), { kind: "none" }],
  ])("%s", (_name, text, ctx, hint) => {
    expect(inventoryDateHint(classifyInventoryScan(text, ctx))).toEqual(hint);
  });
});
