import { describe, expect, it } from "vitest";
import { canonicalJsonDigest } from "../codes";
import {
  MAX_PRODUCT_LABEL_TEMPLATES,
  parseProductLabelTemplateList,
  parseValidationPrintChoice,
  parseValidationPrintPolicy,
  POLICY_TEMPLATE_MISMATCH,
  SNAPSHOT_DIGEST_MISMATCH,
} from "./contract";

const ID = "3c2b1a0f-9e8d-4c7b-8a69-5f4e3d2c1b52";
const OTHER = "0c9b8a7d-6e5f-4a3b-8c2d-1e0f2a3b4c5d";
const spec = { widthMm: 40, heightMm: 25, dpi: 203, language: "zpl", elements: [{ kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 }] };
const snapshot = (id = ID) => ({ id, name: "Duplicate", spec, digest: canonicalJsonDigest({ id, name: "Duplicate", spec }) });
const policy = { mode: "duplicate_dm", verification: "none", templateId: ID, snapshot: snapshot(), policyRevision: OTHER };

describe("the validation print policy", () => {
  it("reads both modes; identifiers in lower case", () => {
    expect(parseValidationPrintPolicy({ mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null }).mode).toBe("none");
    const upper = parseValidationPrintPolicy({ ...policy, policyRevision: OTHER.toUpperCase() });
    expect(upper).toMatchObject({ mode: "duplicate_dm", policyRevision: OTHER });
  });

  it.each([
    ["a none policy with a revision", { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: OTHER }, "policyRevision"],
    ["an unknown key", { ...policy, extra: true }, "Unrecognized key"],
    ["an unknown mode", { ...policy, mode: "triplicate" }, "mode"],
    ["a snapshot of another template", { ...policy, snapshot: snapshot(OTHER) }, POLICY_TEMPLATE_MISMATCH],
    ["a snapshot whose digest does not match", { ...policy, snapshot: { ...snapshot(), name: "Other" } }, SNAPSHOT_DIGEST_MISMATCH],
    ["a snapshot with a broken spec", { ...policy, snapshot: { ...snapshot(), spec: { widthMm: "40" }, digest: canonicalJsonDigest({ id: ID, name: "Duplicate", spec: { widthMm: "40" } }) } }, "spec"],
    ["a revision that is no UUID", { ...policy, policyRevision: "r-1" }, "policyRevision"],
    ["a reprocessing flag as text", { ...policy, allowPreviouslyAcceptedCodes: "false" }, "allowPreviouslyAcceptedCodes"],
    ["a list", [policy], "Invalid validation print policy"],
  ])("refuses %s", (_what, value, message) => {
    expect(() => parseValidationPrintPolicy(value)).toThrow(message);
  });
});

describe("the print choice and the template list", () => {
  it.each([
    [{ mode: "none" }, true],
    [{ mode: "none", verification: "none" }, false],
    [{ mode: "duplicate_dm", verification: "required", templateId: ID }, true],
    [{ mode: "duplicate_dm", verification: "sometimes", templateId: ID }, false],
    [{ mode: "duplicate_dm", verification: "none" }, false],
  ])("choice %j valid: %s", (value, valid) => {
    if (valid) expect(parseValidationPrintChoice(value)).toEqual(value);
    else expect(() => parseValidationPrintChoice(value)).toThrow("Invalid validation print choice");
  });

  const item = { id: ID, name: "Duplicate", widthMm: 40, heightMm: 25, dpi: 203 };
  it.each([
    ["an item", { items: [item] }, true],
    ["a width below 10 mm", { items: [{ ...item, widthMm: 9 }] }, false],
    ["a resolution of 600", { items: [{ ...item, dpi: 600 }] }, false],
    ["an empty name", { items: [{ ...item, name: "" }] }, false],
    ["an unknown key", { items: [item], next: "page-2" }, false],
    ["too many items", { items: Array.from({ length: MAX_PRODUCT_LABEL_TEMPLATES + 1 }, () => item) }, false],
  ])("template list with %s", (_what, value, valid) => {
    if (valid) expect(parseProductLabelTemplateList(value).items).toHaveLength(1);
    else expect(() => parseProductLabelTemplateList(value)).toThrow("Invalid product label template list");
  });
});
