import { describe, expect, it } from "vitest";
import {
  canonicalScopeText,
  compareExecutionScope,
  ignoreErrorMentioning,
  StaleExecutionScopeError,
  tolerateStaleExecutionScope,
  type ExecutionScope,
} from "./executionScope";

const SHIFT_ID = "7b1c9d2e-4f3a-4b5c-8d6e-9f0a1b2c3d48";

const localShift = {
  id: SHIFT_ID, productId: "p-1", mode: "aggregation", lineId: null, counterpartyId: null, counterpartyName: null,
  labelTemplateId: "t-1", boxLabelTemplateId: "t-1", palletLabelTemplateId: null, validationPrintMode: "none",
  allowPreviouslyAcceptedCodes: false, validationPrintVerification: "none", validationPrintTemplateId: null,
  validationPrintSnapshot: null, validationPrintPolicyRevision: null, boxCapacity: 24, palletsEnabled: false,
  palletBoxCapacity: null, stationClosePolicy: "single_device", stationCloseOwnerDeviceId: null, plannedDate: "2026-12-16",
  productionDate: null, number: "DEC26-002",
};
const product = { id: "p-1", gtin14: "04600000000017", name: "Yogurt", printName: null, egaisCode: null, shelfLifeDays: 10 };
const templates = [{ id: "t-1", spec: { width: 58, height: 40 } }];
const local: ExecutionScope = { taskKind: "shift", taskId: SHIFT_ID, scope: { shift: localShift, product, templates } };

const { number: _number, ...grantFields } = localShift;
const grantShift = { ...grantFields, createdFrom: "admin", numberMonthKey: "DEC26", numberSeq: 2 };
const grantScope = (change: Record<string, unknown> = {}, shiftChange: Record<string, unknown> = {}) => ({
  taskKind: "shift",
  taskId: SHIFT_ID,
  scope: { shift: { ...grantShift, ...shiftChange }, product, templates, ...change },
});

const reversed = (value: Record<string, unknown>) => Object.fromEntries(Object.entries(value).reverse());

describe("compareExecutionScope", () => {
  it("accepts the grant's scope of the local shift whatever the order of its members", () => {
    expect(() => compareExecutionScope(grantScope(), local)).not.toThrow();
    const shuffled = { taskKind: "shift", taskId: SHIFT_ID, scope: { templates, product: reversed(product), shift: reversed(grantShift) } };
    expect(() => compareExecutionScope(shuffled, local)).not.toThrow();
  });

  it.each([
    ["another task id", { ...grantScope(), taskId: "other" }, "offline grant task identity mismatch"],
    ["another task kind", { ...grantScope(), taskKind: "inventory" }, "offline grant task identity mismatch"],
    ["an array as scope", { ...grantScope(), scope: [] }, "offline grant scope missing"],
    ["no product", grantScope({ product: null }), "offline grant scope missing"],
    ["templates that are not a list", grantScope({ templates: {} }), "offline grant shift scope missing"],
    ["numberSeq 0", grantScope({}, { numberSeq: 0 }), "offline grant active shift mismatch"],
    ["a lower-case month key", grantScope({}, { numberMonthKey: "dec26" }), "offline grant active shift mismatch"],
    ["an unknown origin", grantScope({}, { createdFrom: "kiosk" }), "offline grant active shift mismatch"],
    ["a station origin (another display number)", grantScope({}, { createdFrom: "station" }), "offline grant active shift mismatch"],
    ["another box capacity", grantScope({}, { boxCapacity: 12 }), "offline grant active shift mismatch"],
    ["a member left out", grantScope({}, { productionDate: undefined }), "offline grant active shift mismatch"],
    ["another template spec", grantScope({ templates: [{ id: "t-1", spec: { width: 58, height: 41 } }] }), "offline grant active shift mismatch"],
  ])("refuses %s", (_name, grant, text) => {
    expect(() => compareExecutionScope(grant as never, local)).toThrow(text);
  });

  it("compares an inventory's four members only", () => {
    const scope = { manifest: { codes: 3 }, snapshotId: "s-1", combinedDigest: "c", contentDigest: "d" };
    const inventory: ExecutionScope = { taskKind: "inventory", taskId: "i-1", scope };
    expect(() => compareExecutionScope({ taskKind: "inventory", taskId: "i-1", scope: { ...scope, extra: 1 } }, inventory)).not.toThrow();
    expect(() => compareExecutionScope({ taskKind: "inventory", taskId: "i-1", scope: { ...scope, snapshotId: "s-2" } }, inventory)).toThrow(
      "offline grant active inventory mismatch",
    );
  });
});

describe("canonicalScopeText", () => {
  it("sorts members, keeps array order and writes no white space", () => {
    expect(canonicalScopeText({ b: [2, 1], a: { d: null, c: "x" } })).toBe('{"a":{"c":"x","d":null},"b":[2,1]}');
  });
});

describe("the error filters", () => {
  const stale = async () => {
    throw new StaleExecutionScopeError("offline grant active shift requires a fresh bundle");
  };
  it("reads a stale scope as none in observe mode and passes it on in strict mode", async () => {
    await expect(tolerateStaleExecutionScope("observe", stale)).resolves.toBeNull();
    await expect(tolerateStaleExecutionScope("strict", stale)).rejects.toThrow("requires a fresh bundle");
    await expect(tolerateStaleExecutionScope("observe", async () => Promise.reject(new Error("disk")))).rejects.toThrow("disk");
  });
  it("ignores only errors mentioning the text", async () => {
    await expect(ignoreErrorMentioning(async () => Promise.reject(new Error("x OFFLINE_GRANT_STALE_INSTALL y")), "STALE_INSTALL")).resolves.toBeNull();
    await expect(ignoreErrorMentioning(async () => Promise.reject("plain text error"), "other")).rejects.toBe("plain text error");
    await expect(ignoreErrorMentioning(async () => 5, "x")).resolves.toBe(5);
  });
});
