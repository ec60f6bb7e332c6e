import { describe, expect, it } from "vitest";
import { GS } from "../../devices/codes";
import { prepareProductLabelAcceptance } from "../../devices/productLabels";
import { labelContext, policyOf, SHIFT, snapshot, uuid } from "../../../test/fixtures/store/productLabelFixtures";
import { ACCEPT_TEXT, assertLabelPolicyMatchesScope } from "./productLabelAccept";

const policy = policyOf({ verification: "required" });
const acceptance = () =>
  prepareProductLabelAcceptance({
    raw: `0104601234000017215abc${GS}93Zx9q`,
    jobId: uuid(1),
    eventId: uuid(10),
    attemptId: uuid(11),
    shiftId: SHIFT,
    terminalId: "T1",
    deviceId: uuid(6),
    operatorId: uuid(5),
    credentialOwnership: "owner",
    acceptedAt: "2026-12-16T10:00:00.000Z",
    policy,
    labelContext: { ...labelContext, productName: "Juice", egaisCode: "E1", counterpartyName: "Buyer", operatorName: "Op" },
    language: "zpl",
    dpi: 203,
  });

const scope = () => ({
  shift: {
    validationPrintMode: "duplicate_dm",
    allowPreviouslyAcceptedCodes: false,
    validationPrintVerification: "required",
    validationPrintTemplateId: policy.templateId,
    validationPrintSnapshot: snapshot,
    validationPrintPolicyRevision: policy.policyRevision,
    number: "7",
    counterpartyName: "Buyer",
  },
  product: { name: "Juice", printName: null, gtin14: "04601234000017", egaisCode: "E1" },
});

type Scope = ReturnType<typeof scope>;
const execution = (edit: (s: Scope) => void = () => undefined) => {
  const s = scope();
  edit(s);
  return { taskKind: "shift" as const, taskId: SHIFT, scope: s };
};

describe("assertLabelPolicyMatchesScope", () => {
  it("passes the scope the label was prepared for, a print name equal to the name included", async () => {
    const a = await acceptance();
    expect(() => assertLabelPolicyMatchesScope(a, execution())).not.toThrow();
    expect(() => assertLabelPolicyMatchesScope(a, execution((s) => (s.product.printName = "" as never)))).not.toThrow();
  });

  it.each<[string, (s: Scope) => void]>([
    ["another policy revision", (s) => (s.shift.validationPrintPolicyRevision = uuid(99))],
    ["another snapshot", (s) => (s.shift.validationPrintSnapshot = { ...snapshot, digest: "0".repeat(64) })],
    ["no snapshot", (s) => (s.shift.validationPrintSnapshot = null as never)],
    ["another verification", (s) => (s.shift.validationPrintVerification = "none")],
    ["reprocessing allowed", (s) => (s.shift.allowPreviouslyAcceptedCodes = true)],
    ["another print mode", (s) => (s.shift.validationPrintMode = "none")],
    ["another product name", (s) => (s.product.name = "Milk")],
    ["a print name of its own", (s) => (s.product.printName = "Juice 1 l" as never)],
    ["another excise code", (s) => (s.product.egaisCode = "E2")],
    ["another GTIN", (s) => (s.product.gtin14 = "04601234000024")],
    ["another shift number", (s) => (s.shift.number = "8")],
    ["another counterparty", (s) => (s.shift.counterpartyName = "Other")],
    ["a scope that is no object", (s) => Object.assign(s, { shift: null })],
  ])("refuses a scope with %s", async (_what, edit) => {
    const a = await acceptance();
    expect(() => assertLabelPolicyMatchesScope(a, execution(edit))).toThrow(ACCEPT_TEXT.executionChanged);
  });
});
