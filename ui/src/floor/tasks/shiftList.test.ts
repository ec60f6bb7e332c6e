import { describe, expect, it } from "vitest";
import { StationApiError } from "../../link/api";
import {
  cardAction,
  INVALID_SHIFT_LIST,
  isOffline,
  mergeLocalClosures,
  pageCount,
  pageOf,
  parseShiftList,
  resolveShiftBarcode,
  shownShifts,
  type ShiftSummary,
} from "./shiftList";

const item = (id: string, status: string) => ({ id, mode: "aggregation", status });
const ID = "0b7c4c1e-8f3a-4d2b-9c1a-2e3f4a5b6c7d";

describe("parsing the list", () => {
  it("keeps the required fields and reads missing or mistyped others as null", () => {
    const [s] = parseShiftList({ items: [{ ...item("s-1", "active"), number: 42, plannedQty: -1, productName: "Kefir", palletsEnabled: "yes" }] });
    expect(s).toMatchObject({ id: "s-1", status: "active", number: null, plannedQty: null, productName: "Kefir", palletsEnabled: false });
  });

  const facts = { checksum: "ab".repeat(32), contentType: "image/webp", byteSize: 88, width: 48, height: 48 };
  it.each([
    ["image facts", facts, facts],
    ["no image", null, null],
    ["an upper-case checksum", { ...facts, checksum: "AB".repeat(32) }, null],
    ["a short checksum", { ...facts, checksum: "ab" }, null],
    ["a negative size", { ...facts, byteSize: -1 }, null],
    ["a size given as text", { ...facts, byteSize: "88" }, null],
    ["a fractional width", { ...facts, width: 1.5 }, null],
    ["a huge content type", { ...facts, contentType: "x".repeat(10_000) }, null],
    ["a list", [facts], null],
    ["deep nesting", JSON.parse("[".repeat(2000) + "]".repeat(2000)), null],
  ])("reads %s as the image facts or as no image", (_name, image, expected) => {
    const [s] = parseShiftList({ items: [{ ...item("s-1", "active"), image }] });
    expect(s!.image).toEqual(expected);
  });

  it("leaves the image facts out when the server does not send them", () => {
    const [s] = parseShiftList({ items: [item("s-1", "active")] });
    expect(s).not.toHaveProperty("image");
  });

  it.each([
    ["not an object", "nope"],
    ["no items", {}],
    ["items not a list", { items: { id: "s" } }],
    ["an item without an id", { items: [{ mode: "x", status: "active" }] }],
    ["an id of the wrong type", { items: [{ id: 7, mode: "x", status: "active" }] }],
    ["a huge id", { items: [item("x".repeat(100_000), "active")] }],
    ["too many items", { items: Array.from({ length: 1001 }, (_, i) => item(`s-${i}`, "active")) }],
    ["a deeply nested item", { items: [JSON.parse("[".repeat(10_000) + "]".repeat(10_000))] }],
  ])("refuses %s", (_name, answer) => {
    expect(() => parseShiftList(answer)).toThrow(INVALID_SHIFT_LIST);
  });
});

describe("cards", () => {
  it("five open shifts give three pages of two", () => {
    const items = ["a", "b", "c", "d", "e"].map((id) => item(id, "planned")) as unknown as ShiftSummary[];
    expect(pageCount(items.length)).toBe(3);
    expect(pageOf(items, 2).map((s) => s.id)).toEqual(["e"]);
    expect(pageOf(items, 9).map((s) => s.id)).toEqual(["e"]);
  });

  it.each([
    ["active", "rejoin"],
    ["closing", "rejoin"],
    ["planned", "open"],
    ["something new", "open"],
  ])("a %s shift's card says %s", (status, action) => {
    expect(cardAction(status)).toBe(action);
  });

  it("a local closure wins unless the server already says closed; closed shifts are hidden", () => {
    const items = parseShiftList({ items: [item("a", "active"), item("b", "closed"), item("c", "active")] });
    const merged = mergeLocalClosures(items, new Map([["a", "closing"], ["b", "closing"]] as const));
    expect(merged.map((s) => s.status)).toEqual(["closing", "closed", "active"]);
    expect(shownShifts(merged).map((s) => s.id)).toEqual(["a", "c"]);
  });
});

describe("the shift form barcode", () => {
  const list = parseShiftList({ items: [item(ID, "planned"), item("0b7c4c1e-8f3a-4d2b-9c1a-2e3f4a5b6c7e", "closing")] });
  it.each([
    ["another scan", "0460123456789321", list, { kind: "ignore" }],
    ["a form with a bad id", "dorvane:shift:v1:not-a-uuid", list, { kind: "message", key: "shifts.barcodeFailed" }],
    ["a form with invalid text", "dorvane:shift:v1:\uFFFD\uD800", list, { kind: "message", key: "shifts.barcodeFailed" }],
    ["a form while loading", `dorvane:shift:v1:${ID}`, null, { kind: "message", key: "shifts.barcodeListLoading" }],
    ["a form of another line", "dorvane:shift:v1:1b7c4c1e-8f3a-4d2b-9c1a-2e3f4a5b6c7d", list, { kind: "message", key: "shifts.barcodeNotOnLine" }],
    ["a closing shift's form", "dorvane:shift:v1:0b7c4c1e-8f3a-4d2b-9c1a-2e3f4a5b6c7e", list, { kind: "message", key: "shifts.barcodeClosed" }],
  ])("%s", (_name, scanned, shifts, outcome) => {
    expect(resolveShiftBarcode(scanned, shifts)).toEqual(outcome);
  });

  it("a form of a listed shift selects it", () => {
    expect(resolveShiftBarcode(` dorvane:shift:v1:${ID.toUpperCase()} `, list)).toMatchObject({ kind: "select", shift: { id: ID } });
  });
});

describe("what counts as offline on a rejoin", () => {
  it.each([
    ["a network failure", new TypeError("fetch failed"), true],
    ["a time-out", new DOMException("timed out", "TimeoutError"), true],
    ["a 500", new StationApiError(500, "boom"), true],
    ["a 503", new StationApiError(503, "maintenance"), true],
    ["a 403", new StationApiError(403, "held"), false],
    ["a 404", new StationApiError(404, "gone"), false],
    ["a 409", new StationApiError(409, "closed"), false],
    ["any other error", new Error("bug"), false],
  ])("%s: %s", (_name, err, offline) => {
    expect(isOffline(err)).toBe(offline);
  });
});
