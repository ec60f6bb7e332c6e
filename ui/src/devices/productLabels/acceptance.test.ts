import { describe, expect, it } from "vitest";
import { bytesDigest, canonicalJsonDigest, GS, markingCodeHash, markingPayloadDigest, parseMarkingCode } from "../codes";
import {
  ACCEPTANCE_INVALID,
  buildProductLabelContext,
  checkProductLabelAcceptance,
  CONTEXT_INVALID,
  parseValidationPrintContext,
  PRODUCT_MISMATCH,
  productLabelFields,
  type LabelContextBundle,
} from "./acceptance";

const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const TEMPLATE = uuid(9);
const spec = { widthMm: 40, heightMm: 25, dpi: 203, language: "zpl", elements: [{ kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 }] };
const snapshotOf = (s: unknown, name = "Duplicate") => ({ id: TEMPLATE, name, spec: s, digest: canonicalJsonDigest({ id: TEMPLATE, name, spec: s }) });
const policy = { mode: "duplicate_dm", verification: "required", templateId: TEMPLATE, snapshot: snapshotOf(spec), policyRevision: uuid(3) };
const RAW = `]d20104601234000017215abcDEF${GS}93Zx9q`;
const code = parseMarkingCode(RAW);
const bytes = new TextEncoder().encode("^XA^FDlabel^FS^XZ");
const ACCEPTED_AT = "2026-12-16T10:00:00.000Z";
const labelContext = {
  productName: "Сок яблочный 1 л",
  productPrintName: null,
  gtin14: "04601234000017",
  egaisCode: null,
  shelfLifeDays: 30,
  operatorName: "Оператор 1",
  counterpartyName: "ТД Образец",
  productionDate: "2026-12-16",
  shiftNumber: "105",
};

function acceptance() {
  return {
    jobId: uuid(1),
    shiftId: uuid(2),
    deviceId: uuid(5),
    operatorId: uuid(4),
    terminalId: "line-1",
    credentialOwnership: "owner-1",
    raw: RAW,
    canonicalRaw: code.raw,
    codeHash: markingCodeHash(code),
    gtin14: code.gtin14,
    serial: code.serial,
    acceptedAt: ACCEPTED_AT,
    policy,
    fields: productLabelFields(labelContext, code.raw, ACCEPTED_AT) as Record<string, string>,
    bytesBase64: btoa(String.fromCharCode(...bytes)),
    preparedEvent: {
      eventId: uuid(10),
      jobId: uuid(1),
      attemptId: uuid(11),
      sequence: 1,
      shiftId: uuid(2),
      codeHash: markingCodeHash(code),
      acceptedAt: ACCEPTED_AT,
      policyRevision: uuid(3),
      templateDigest: policy.snapshot.digest,
      payloadDigest: markingPayloadDigest(RAW),
      operatorId: uuid(4),
      occurredAt: ACCEPTED_AT,
      kind: "prepared",
      attemptNo: 1,
      reason: null,
      language: "zpl",
      dpi: 203,
      bytesDigest: bytesDigest(bytes),
    },
  };
}

type Acceptance = ReturnType<typeof acceptance>;
const change = (edit: (a: Acceptance) => void) => {
  const a = structuredClone(acceptance());
  edit(a);
  return a;
};

describe("the product label fields", () => {
  it("prints the product with one item, the complete code and no SSCC", () => {
    expect(productLabelFields(labelContext, code.raw, ACCEPTED_AT)).toMatchObject({
      "product.name": "Сок яблочный 1 л",
      "product.printName": "Сок яблочный 1 л",
      "km.code": code.raw,
      qty: "1",
      sscc: "",
      date: "16.12.2026",
      expiry: "14.01.2027",
      operator: "Оператор 1",
      "shift.no": "105",
    });
  });

  it.each([
    ["another product's code", `0104601234000024215abc${GS}93Zx9q`],
    ["an incomplete code", "0104601234000017215abc"],
  ])("refuses %s", (_what, raw) => {
    expect(() => productLabelFields(labelContext, raw, ACCEPTED_AT)).toThrow(PRODUCT_MISMATCH);
  });
});

describe("the acceptance check", () => {
  it("takes a consistent record", () => {
    expect(checkProductLabelAcceptance(acceptance()).canonicalRaw).toBe(code.raw);
  });

  it.each([
    ["fields with qty 2", (a: Acceptance) => void (a.fields.qty = "2")],
    ["fields with an SSCC", (a: Acceptance) => void (a.fields.sscc = "046012345600000429")],
    ["fields without the code", (a: Acceptance) => void delete (a.fields as Record<string, string>)["km.code"]],
    ["a snapshot digest off by one character", (a: Acceptance) => void (a.policy.snapshot.digest = a.policy.snapshot.digest.slice(0, 63) + (a.policy.snapshot.digest.endsWith("0") ? "1" : "0"))],
    ["a mode of none", (a: Acceptance) => void Object.assign(a, { policy: { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null } })],
    ["an incomplete code", (a: Acceptance) => void (a.raw = "0104601234000017215abcDEF")],
    ["a canonical text of another code", (a: Acceptance) => void (a.canonicalRaw = `0104601234000017215abcDEG${GS}93Zx9q`)],
    ["another code hash", (a: Acceptance) => void (a.codeHash = "0".repeat(64))],
    ["another serial", (a: Acceptance) => void (a.serial = "5abc")],
    ["bytes other than the prepared digest", (a: Acceptance) => void (a.bytesBase64 = btoa("other"))],
    ["bytes that are no base64", (a: Acceptance) => void (a.bytesBase64 = "@@@@")],
    ["an event of another job", (a: Acceptance) => void (a.preparedEvent.jobId = uuid(99))],
    ["an event of another operator", (a: Acceptance) => void (a.preparedEvent.operatorId = uuid(99))],
    ["an event of another revision", (a: Acceptance) => void (a.preparedEvent.policyRevision = uuid(99))],
    ["an event at sequence 2", (a: Acceptance) => void (a.preparedEvent.sequence = 2)],
    ["a first event that is not prepared", (a: Acceptance) => void Object.assign(a, { preparedEvent: { ...a.preparedEvent, kind: "sending", attemptNo: undefined, reason: undefined, language: undefined, dpi: undefined, bytesDigest: undefined } })],
    ["an unknown key", (a: Acceptance) => void Object.assign(a, { note: "x" })],
    ["an empty ownership", (a: Acceptance) => void (a.credentialOwnership = "")],
    ["a Data Matrix too small to scan", (a: Acceptance) => {
      const plain = { ...spec, elements: [{ ...spec.elements[0], sizeMm: 1 }] };
      a.policy.snapshot = snapshotOf(plain);
      a.preparedEvent.templateDigest = a.policy.snapshot.digest;
    }],
  ])("refuses %s", (_what, edit) => {
    expect(() => checkProductLabelAcceptance(change(edit))).toThrow(ACCEPTANCE_INVALID);
  });

  it.each([["a list", []], ["a text", "{}"], ["null", null]])("refuses %s", (_what, value) => {
    expect(() => checkProductLabelAcceptance(value)).toThrow(ACCEPTANCE_INVALID);
  });
});

const bundle = (shift: Partial<LabelContextBundle["shift"]> = {}): LabelContextBundle => ({
  shift: { mode: "validation", status: "active", productId: "p-1", validationPrint: policy, counterpartyName: "ТД Образец", productionDate: "2026-12-16", number: "105", ...shift },
  product: { id: "p-1", name: "Сок яблочный 1 л", printName: null, gtin14: "04601234000017", egaisCode: null, shelfLifeDays: 30 },
});

describe("the shift's label context", () => {
  it("builds the stored context and reads it back", () => {
    const context = buildProductLabelContext(bundle())!;
    expect(context.labelContext).toEqual({ ...labelContext, operatorName: undefined, productPrintName: null });
    expect(parseValidationPrintContext(JSON.stringify(context))).toEqual(context);
  });

  it("answers none without a policy, and no label context for a none policy", () => {
    expect(buildProductLabelContext(bundle({ validationPrint: null }))).toBeNull();
    const none = { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null };
    expect(buildProductLabelContext(bundle({ validationPrint: none, mode: "packing" }))).toEqual({ policy: none, labelContext: null });
    expect(parseValidationPrintContext(null)).toBeNull();
  });

  const noDataMatrix = snapshotOf({ ...spec, elements: [{ ...spec.elements[0], format: "qr" }] });
  it.each([
    ["a packing shift", { mode: "packing" }],
    ["a cancelled shift", { status: "cancelled" }],
    ["a shift of another product", { productId: "p-2" }],
    ["a policy that does not pass its schema", { validationPrint: { ...policy, verification: "sometimes" } }],
    ["a template failing the duplicate-label check", { validationPrint: { ...policy, snapshot: noDataMatrix } }],
    ["a production date that is no calendar day", { productionDate: "2026-02-30" }],
  ])("refuses %s", (_what, shift) => {
    expect(() => buildProductLabelContext(bundle(shift))).toThrow(CONTEXT_INVALID);
  });

  const stored = buildProductLabelContext(bundle())!;
  const deep = "[".repeat(100_000) + "]".repeat(100_000);
  it.each([
    ["invalid JSON", "{"],
    ["deeply nested JSON", deep],
    ["a huge text", JSON.stringify({ ...stored, pad: "x".repeat(1_100_000) })],
    ["a list", "[]"],
    ["a duplicate policy without its label context", JSON.stringify({ ...stored, labelContext: null })],
    ["a label context with an operator", JSON.stringify({ ...stored, labelContext: { ...stored.labelContext, operatorName: "x" } })],
    ["a template failing the duplicate-label check", JSON.stringify({ ...stored, policy: { ...stored.policy, snapshot: noDataMatrix } })],
  ])("refuses a stored context with %s", (_what, text) => {
    expect(() => parseValidationPrintContext(text)).toThrow(CONTEXT_INVALID);
  });
});
