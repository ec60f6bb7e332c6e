import { describe, expect, it } from "vitest";
import { bytesDigest, canonicalJsonDigest, GS } from "../codes";
import { isDomainError } from "../codes/domain-error";
import { acceptanceBytes, POLICY_INVALID, prepareProductLabelAcceptance, PRINTER_DPI_REQUIRED, type ProductLabelPreparation } from "./prepare";

const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const TEMPLATE = uuid(9);
const spec = { widthMm: 40, heightMm: 25, dpi: 203, language: "zpl", elements: [{ kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 }] };
const snapshot = { id: TEMPLATE, name: "Duplicate", spec, digest: canonicalJsonDigest({ id: TEMPLATE, name: "Duplicate", spec }) };
const policy = { mode: "duplicate_dm", verification: "required", templateId: TEMPLATE, snapshot, policyRevision: uuid(3) };
const RAW = `0104601234000017215abcDEF${GS}93Zx9q`;

const input = (change: Partial<ProductLabelPreparation> = {}): ProductLabelPreparation => ({
  raw: RAW,
  jobId: uuid(1),
  eventId: uuid(10),
  attemptId: uuid(11),
  shiftId: uuid(2),
  terminalId: "line-1",
  deviceId: uuid(5),
  operatorId: uuid(4),
  credentialOwnership: "owner-1",
  acceptedAt: "2026-12-16T10:00:00.000Z",
  policy,
  labelContext: {
    productName: "Juice",
    productPrintName: null,
    gtin14: "04601234000017",
    egaisCode: null,
    shelfLifeDays: 30,
    operatorName: "Op",
    counterpartyName: null,
    productionDate: "2026-12-16",
    shiftNumber: "7",
  },
  language: "zpl",
  dpi: 203,
  ...change,
});

async function refusal(work: Promise<unknown>): Promise<{ code: string; message: string }> {
  const error = await work.then(() => null, (e: unknown) => e);
  if (!isDomainError(error)) throw new Error(`expected a domain error, got ${String(error)}`);
  return { code: error.code, message: error.message };
}

describe("prepareProductLabelAcceptance", () => {
  it("renders the label at the printer's resolution with the code as a raster image, and digests the bytes it stores", async () => {
    for (const [language, dpi] of [["zpl", 203], ["zpl", 300], ["tspl", 300]] as const) {
      const acceptance = await prepareProductLabelAcceptance(input({ language, dpi }));
      const bytes = acceptanceBytes(acceptance);
      const program = new TextDecoder("latin1").decode(bytes);
      expect(acceptance.preparedEvent).toMatchObject({ kind: "prepared", sequence: 1, attemptNo: 1, reason: null, language, dpi, bytesDigest: bytesDigest(bytes) });
      // The code is drawn, never sent as a printer barcode command.
      expect(program).not.toMatch(language === "zpl" ? /\^BX/ : /DMATRIX/);
      expect(program).toMatch(language === "zpl" ? /\^GFA/ : /BITMAP/);
      expect(acceptance.fields).toMatchObject({ "km.code": acceptance.canonicalRaw, qty: "1", sscc: "" });
    }
  });

  it.each([
    ["a policy that prints nothing", { policy: { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null } }, "PRODUCT_LABEL_POLICY_INVALID", POLICY_INVALID],
    ["a policy without its snapshot", { policy: { ...policy, snapshot: null } }, "PRODUCT_LABEL_POLICY_INVALID", POLICY_INVALID],
    ["a printer without a resolution", { dpi: null }, "PRODUCT_LABEL_PRINTER_DPI_REQUIRED", PRINTER_DPI_REQUIRED],
    ["a printer in another language", { language: "epl" }, "PRODUCT_LABEL_PRINTER_LANGUAGE_INVALID", undefined],
    ["a code without its crypto tail", { raw: "0104601234000017215abcDEF" }, "KM_REPRINT_INCOMPLETE", undefined],
    ["another product's code", { raw: `0104601234000024215abcDEF${GS}93Zx9q` }, "PRODUCT_LABEL_CONTEXT_INVALID", "Product does not match the scanned code"],
  ])("refuses %s", async (_what, change, code, message) => {
    const got = await refusal(prepareProductLabelAcceptance(input(change as Partial<ProductLabelPreparation>)));
    expect(got.code).toBe(code);
    if (message) expect(got.message).toBe(message);
  });
});
