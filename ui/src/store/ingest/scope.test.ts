import { describe, expect, it } from "vitest";
import { INVALID_SHIFT_BUNDLE, parseShiftBundle, type ShiftBundle } from "./bundle";
import { buildShiftExecutionScope } from "./scope";
import { ssccBlocksOfBundle } from "../../link/shiftBundle/steps";

const spec = (name: string) => ({ widthMm: 58, heightMm: 40, dpi: 203, language: "zpl", elements: [], name });

function bundle(change: (b: Record<string, any>) => void = () => {}): ShiftBundle {
  const b: Record<string, any> = {
    shift: {
      id: "s-1",
      status: "active",
      mode: "aggregation",
      productId: "p-1",
      productName: "Kefir",
      lineId: "l-1",
      lineName: "Line 1",
      counterpartyId: "c-1",
      counterpartyName: "Buyer",
      labelTemplateId: "t-box",
      labelTemplateName: "Box",
      plannedQty: 100,
      plannedDate: "2026-12-16",
      productionDate: "2026-12-15",
      boxCapacity: 12,
      palletBoxCapacity: 40,
      palletsEnabled: true,
      openedAt: null,
      number: "DEC26-001",
      validationPrint: { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null },
      ssccIssuerCounterpartyId: "c-1",
      boxLabelTemplateId: "t-box",
      palletLabelTemplateId: "t-pallet",
      createdFrom: "admin",
      stationCloseAccess: { kind: "single_device", ownerDeviceId: "d-1" },
    },
    product: { id: "p-1", gtin14: "04601234567893", name: "Kefir", printName: null, status: "active" },
    counterpartyGln: null,
    labelTemplate: { id: "t-box", name: "Box", spec: spec("box") },
    boxLabelTemplate: { id: "t-box", name: "Box", spec: spec("box") },
    palletLabelTemplate: { id: "t-pallet", name: "Pallet", spec: spec("pallet") },
    sscc: { issuerPrefix: "4601234", extensionDigit: 0, fromSerial: 100, toSerial: 199 },
    palletSscc: null,
    ssccRevokedFrom: [],
    palletSsccRevokedFrom: [],
  };
  change(b);
  return parseShiftBundle(b);
}

describe("the execution scope", () => {
  it("freezes the shift, product and template facts", () => {
    expect(buildShiftExecutionScope(bundle())).toEqual({
      shift: {
        id: "s-1",
        productId: "p-1",
        mode: "aggregation",
        lineId: "l-1",
        counterpartyId: "c-1",
        counterpartyName: "Buyer",
        labelTemplateId: "t-box",
        boxLabelTemplateId: "t-box",
        palletLabelTemplateId: "t-pallet",
        validationPrintMode: "none",
        allowPreviouslyAcceptedCodes: false,
        validationPrintVerification: "none",
        validationPrintTemplateId: null,
        validationPrintSnapshot: null,
        validationPrintPolicyRevision: null,
        boxCapacity: 12,
        palletsEnabled: true,
        palletBoxCapacity: 40,
        stationClosePolicy: "single_device",
        stationCloseOwnerDeviceId: "d-1",
        plannedDate: "2026-12-16",
        productionDate: "2026-12-15",
        number: "DEC26-001",
      },
      product: { id: "p-1", gtin14: "04601234567893", name: "Kefir", printName: null, egaisCode: null, shelfLifeDays: null },
      templates: [
        { id: "t-box", spec: spec("box") },
        { id: "t-pallet", spec: spec("pallet") },
      ],
    });
  });

  it.each([
    ["number absent", (b: any) => delete b.shift.number],
    ["number null", (b: any) => (b.shift.number = null)],
    ["validationPrint absent", (b: any) => delete b.shift.validationPrint],
    ["ssccIssuerCounterpartyId absent", (b: any) => delete b.shift.ssccIssuerCounterpartyId],
    ["boxLabelTemplateId absent", (b: any) => delete b.shift.boxLabelTemplateId],
    ["palletLabelTemplateId absent", (b: any) => delete b.shift.palletLabelTemplateId],
    ["createdFrom absent", (b: any) => delete b.shift.createdFrom],
    ["palletLabelTemplate absent", (b: any) => delete b.palletLabelTemplate],
  ])("is null when %s", (_name, change) => {
    expect(buildShiftExecutionScope(bundle(change))).toBeNull();
  });

  it.each([
    ["members that are null", (b: any) => {
      b.shift.validationPrint = null;
      b.shift.ssccIssuerCounterpartyId = null;
      b.shift.boxLabelTemplateId = null;
      b.shift.palletLabelTemplateId = null;
      b.shift.createdFrom = null;
      b.palletLabelTemplate = null;
    }],
  ])("is built from %s", (_name, change) => {
    expect(buildShiftExecutionScope(bundle(change))).not.toBeNull();
  });

  it("keeps one template when the label, box and pallet templates share an id", () => {
    const scope = buildShiftExecutionScope(bundle((b) => (b.palletLabelTemplate = { id: "t-box", name: "Box", spec: spec("box") })));
    expect(scope?.templates).toEqual([{ id: "t-box", spec: spec("box") }]);
  });

  it("orders templates by code unit, not by the machine's language", () => {
    const scope = buildShiftExecutionScope(
      bundle((b) => {
        b.labelTemplate = { id: "b", name: "x", spec: 1 };
        b.boxLabelTemplate = { id: "a", name: "x", spec: 2 };
        b.palletLabelTemplate = { id: "B", name: "x", spec: 3 };
      }),
    );
    // A locale-aware comparison puts "a" before "B"; code units put capitals first.
    expect(scope?.templates.map((t) => t.id)).toEqual(["B", "a", "b"]);
  });

  it("adds the duplicate snapshot only for the duplicate print mode, with its flag", () => {
    const policy = {
      mode: "duplicate_dm",
      verification: "required",
      allowPreviouslyAcceptedCodes: true,
      templateId: "t-dup",
      snapshot: { id: "t-dup", name: "Dup", spec: spec("dup"), digest: "0".repeat(64) },
      policyRevision: "rev-1",
    };
    const dup = buildShiftExecutionScope(bundle((b) => (b.shift.validationPrint = policy)));
    expect(dup?.templates.map((t) => t.id)).toEqual(["t-box", "t-dup", "t-pallet"]);
    expect(dup?.shift).toMatchObject({
      validationPrintMode: "duplicate_dm",
      allowPreviouslyAcceptedCodes: true,
      validationPrintVerification: "required",
      validationPrintTemplateId: "t-dup",
      validationPrintPolicyRevision: "rev-1",
    });
    const none = buildShiftExecutionScope(bundle((b) => (b.shift.validationPrint = { ...policy, mode: "none" })));
    expect(none?.templates.map((t) => t.id)).toEqual(["t-box", "t-pallet"]);
    expect(none?.shift.allowPreviouslyAcceptedCodes).toBe(false);
  });

  it.each([
    ["pallets off", (b: any) => (b.shift.palletsEnabled = false), { palletBoxCapacity: null, palletsEnabled: false }],
    ["no production date", (b: any) => delete b.shift.productionDate, { productionDate: null }],
    ["no close access", (b: any) => delete b.shift.stationCloseAccess, { stationClosePolicy: "single_device", stationCloseOwnerDeviceId: null }],
    ["shared close access", (b: any) => (b.shift.stationCloseAccess = { kind: "any_device", ownerDeviceId: "d-1" }), { stationClosePolicy: "any_device", stationCloseOwnerDeviceId: null }],
  ])("with %s", (_name, change, expected) => {
    expect(buildShiftExecutionScope(bundle(change))?.shift).toMatchObject(expected);
  });
});

describe("the SSCC blocks of a bundle", () => {
  it("never lists the block's own first serial among the revoked ones", () => {
    const blocks = ssccBlocksOfBundle(
      bundle((b) => {
        b.ssccRevokedFrom = [1, 100, 7];
        b.palletSscc = { issuerPrefix: "4601234", extensionDigit: 1, fromSerial: 5, toSerial: 9, consumedThroughSerial: 6 };
        b.palletSsccRevokedFrom = [5];
      }),
    );
    expect(blocks.box?.revokedFrom).toEqual([1, 7]);
    expect(blocks.pallet).toEqual({ block: expect.objectContaining({ fromSerial: 5, consumedThroughSerial: 6 }), revokedFrom: [] });
  });

  it("has no entries for a bundle without blocks", () => {
    expect(ssccBlocksOfBundle(bundle((b) => (b.sscc = null)))).toEqual({ box: null, pallet: null });
  });
});

describe("checking a bundle from the server", () => {
  let deep: unknown = 1;
  for (let i = 0; i < 100_000; i++) deep = [deep];

  // Each case answers the value the server sends, made from a good bundle.
  const set = (change: (b: any) => void) => (b: any) => {
    change(b);
    return b;
  };
  it.each([
    ["not an object", () => "bundle", "bundle"],
    ["null", () => null, "bundle"],
    ["an array", () => [], "bundle"],
    ["no shift", set((b) => delete b.shift), "shift"],
    ["a numeric shift id", set((b) => (b.shift.id = 7)), "shift.id"],
    ["an empty shift id", set((b) => (b.shift.id = "")), "shift.id"],
    ["a text box capacity", set((b) => (b.shift.boxCapacity = "12")), "shift.boxCapacity"],
    ["a fractional planned quantity", set((b) => (b.shift.plannedQty = 1.5)), "shift.plannedQty"],
    ["pallets flag as text", set((b) => (b.shift.palletsEnabled = "true")), "shift.palletsEnabled"],
    ["a product without GTIN", set((b) => delete b.product.gtin14), "product.gtin14"],
    ["an image without checksum", set((b) => (b.product.image = { contentType: "image/png", byteSize: 1, width: 1, height: 1 })), "product.image.checksum"],
    ["a template without id", set((b) => (b.labelTemplate = { name: "x", spec: {} })), "labelTemplate.id"],
    ["a block with letters in its prefix", set((b) => (b.sscc.issuerPrefix = "46O1")), "sscc.issuerPrefix"],
    ["a block running backwards", set((b) => (b.sscc.toSerial = 5)), "sscc"],
    ["a negative revocation", set((b) => (b.ssccRevokedFrom = [-1])), "ssccRevokedFrom.0"],
    ["revocations as an object", set((b) => (b.ssccRevokedFrom = { 0: 1 })), "ssccRevokedFrom"],
    ["a deeply nested template", set((b) => (b.labelTemplate.spec = deep)), "labelTemplate.spec"],
  ])("refuses %s", (_name, make, where) => {
    const input = make(JSON.parse(JSON.stringify(bundle())));
    expect(() => parseShiftBundle(input)).toThrow(`${INVALID_SHIFT_BUNDLE}: ${where}`);
  });

  it("takes a lone surrogate in a text as text: it reaches the database as a bound value", () => {
    const input = JSON.parse(JSON.stringify(bundle()));
    input.shift.productName = "Kefir \ud800";
    expect(parseShiftBundle(input).shift.productName).toBe("Kefir \ud800");
  });

  it("keeps the difference between a member left out and a member sent as null", () => {
    const absent = bundle((b) => {
      delete b.shift.number;
      delete b.product.image;
    });
    expect("number" in absent.shift).toBe(false);
    expect("image" in absent.product).toBe(false);
    const nulls = bundle((b) => {
      b.shift.number = null;
      b.product.image = null;
    });
    expect(nulls.shift.number).toBeNull();
    expect(nulls.product.image).toBeNull();
  });
});
