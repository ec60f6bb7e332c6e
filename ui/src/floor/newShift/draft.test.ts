import { describe, expect, it } from "vitest";
import { canonicalJsonDigest } from "../../devices/codes";
import type { ShiftSummary } from "../tasks/shiftList";
import {
  buildCreateRequest,
  createRequestDigest,
  duplicateChoice,
  emptyDraft,
  matchTemplates,
  policyConfirmed,
  preselectBox,
  preselectPallet,
  restoredDraft,
  startGuard,
  templatePage,
  templatePageCount,
  withProduct,
  type StartState,
} from "./draft";

const PRODUCT = { id: "p-1", gtin14: "04601234567893", name: "Kefir", palletBoxCapacity: 4 };
const TEMPLATE = "3c2b1a0f-9e8d-4c7b-8a69-5f4e3d2c1b52";
const REVISION = "0c9b8a7d-6e5f-4a3b-8c2d-1e0f2a3b4c5d";

describe("the draft", () => {
  it("starts with verification required and nothing else chosen", () => {
    expect(emptyDraft()).toMatchObject({ product: null, productionDate: null, printEnabled: false, verificationRequired: true, allowPreviouslyAcceptedCodes: false, createdWithPrint: null });
  });

  it("a found product resets the print choices but keeps the date and an earlier created shift", () => {
    const created = { shift: { id: "s" } as ShiftSummary, digest: "d" };
    const before = { ...emptyDraft(), productionDate: "2026-12-01", printEnabled: true, verificationRequired: false, allowPreviouslyAcceptedCodes: true, createdWithPrint: created };
    const after = withProduct({ ...before, productLabelTemplate: { id: TEMPLATE, name: "D", widthMm: 40, heightMm: 25, dpi: 203 } }, PRODUCT);
    expect(after).toMatchObject({ product: PRODUCT, productionDate: "2026-12-01", printEnabled: false, verificationRequired: true, allowPreviouslyAcceptedCodes: false, productLabelTemplate: null, createdWithPrint: created });
  });

  it.each([[null], [undefined], ["draft"], [{}], [{ kind: "other" }]])("%j is not a draft to restore", (value) => {
    expect(restoredDraft(value)).toBeNull();
  });

  it("a draft handed out comes back as it was", () => {
    const draft = withProduct(emptyDraft(), PRODUCT);
    expect(restoredDraft(draft)).toBe(draft);
  });
});

describe("template lists", () => {
  const items = ["Box 58×40", "box small", "Pallet", "BOX large", "Crate", "Inner box"].map((name, i) => ({ id: `t${i}`, name, widthMm: 58, heightMm: 40 }));

  it.each([
    ["", 6],
    ["  box ", 4],
    ["BOX", 4],
    ["crate", 1],
    ["nothing", 0],
  ])("query %j matches %i", (query, count) => {
    expect(matchTemplates(items, query)).toHaveLength(count);
  });

  it("pages of four, the page kept within the pages", () => {
    expect(templatePageCount(0)).toBe(1);
    expect(templatePageCount(4)).toBe(1);
    expect(templatePageCount(5)).toBe(2);
    expect(templatePage(items, 1).map((t) => t.id)).toEqual(["t0", "t1", "t2", "t3"]);
    expect(templatePage(items, 2).map((t) => t.id)).toEqual(["t4", "t5"]);
    expect(templatePage(items, 9).map((t) => t.id)).toEqual(["t4", "t5"]);
  });

  it.each([
    ["the default when listed", "t2", null, "t2", "t2"],
    ["nothing when the default is not listed", "gone", null, null, null],
    ["the earlier choice while listed", "t2", "t3", "t3", "t3"],
    ["the default when the earlier choice is gone", "t2", "gone", "t2", "t2"],
    ["nothing without a default", null, null, null, null],
  ])("preselection: %s", (_what, defaultId, current, box, pallet) => {
    const list = { items, defaultId };
    expect(preselectBox(list, current)).toBe(box);
    expect(preselectPallet(list, current)).toBe(pallet);
  });
});

describe("the start guards", () => {
  const base: StartState = {
    stage: "found",
    mode: "aggregation",
    printEnabled: false,
    productLabelTemplate: null,
    palletsEnabled: false,
    product: PRODUCT,
    boxTemplateId: null,
    palletTemplateId: null,
  };
  it.each<[string, Partial<StartState>, ReturnType<typeof startGuard>]>([
    ["validation without printing starts", { mode: "validation" }, { kind: "start" }],
    ["validation printing without a product template picks one", { mode: "validation", printEnabled: true }, { kind: "stage", stage: "productTemplate" }],
    ["validation printing with a template starts", { mode: "validation", printEnabled: true, productLabelTemplate: { id: TEMPLATE } }, { kind: "start" }],
    ["aggregation from stage found goes to the box templates", {}, { kind: "stage", stage: "boxTemplate" }],
    ["no box template: nothing", { stage: "boxTemplate" }, { kind: "wait" }],
    ["a box template without pallets starts", { stage: "boxTemplate", boxTemplateId: "b" }, { kind: "start" }],
    ["pallets: the box stage leads to the pallet stage", { stage: "boxTemplate", boxTemplateId: "b", palletsEnabled: true }, { kind: "stage", stage: "palletTemplate" }],
    ["pallets without capacity: nothing", { stage: "boxTemplate", boxTemplateId: "b", palletsEnabled: true, product: { ...PRODUCT, palletBoxCapacity: 0 } }, { kind: "wait" }],
    ["pallets without a pallet template: nothing", { stage: "palletTemplate", boxTemplateId: "b", palletsEnabled: true }, { kind: "wait" }],
    ["pallets with both templates start", { stage: "palletTemplate", boxTemplateId: "b", palletsEnabled: true, palletTemplateId: "p" }, { kind: "start" }],
    ["no product: nothing", { product: null }, { kind: "wait" }],
  ])("%s", (_what, over, guard) => {
    expect(startGuard({ ...base, ...over })).toEqual(guard);
  });
});

describe("the create request", () => {
  const inputs = { productId: "p-1", plannedDate: "2026-12-16", productionDate: null, validationPrint: null, boxLabelTemplateId: null, palletLabelTemplateId: null };

  it.each([
    ["validation, no print choice", { mode: "validation" as const }, { productId: "p-1", mode: "validation", plannedDate: "2026-12-16", productionDate: null }],
    ["validation with a choice", { mode: "validation" as const, validationPrint: { mode: "none" as const }, boxLabelTemplateId: "ignored" }, { productId: "p-1", mode: "validation", plannedDate: "2026-12-16", productionDate: null, validationPrint: { mode: "none" } }],
    ["aggregation without pallets", { mode: "aggregation" as const, boxLabelTemplateId: "b", validationPrint: { mode: "none" as const } }, { productId: "p-1", mode: "aggregation", plannedDate: "2026-12-16", productionDate: null, boxLabelTemplateId: "b" }],
    [
      "aggregation with pallets",
      { mode: "aggregation" as const, boxLabelTemplateId: "b", palletLabelTemplateId: "pl", productionDate: "2026-12-15" },
      { productId: "p-1", mode: "aggregation", plannedDate: "2026-12-16", productionDate: "2026-12-15", boxLabelTemplateId: "b", palletsEnabled: true, palletLabelTemplateId: "pl" },
    ],
  ])("%s", (_what, over, request) => {
    expect(buildCreateRequest({ ...inputs, ...over })).toEqual(request);
  });

  it("its digest is the canonical digest: key order does not count, every value does", () => {
    const a = { productId: "p-1", mode: "validation", plannedDate: "2026-12-16", productionDate: null, validationPrint: { mode: "duplicate_dm", templateId: TEMPLATE, verification: "required" } };
    const b = { validationPrint: { verification: "required", templateId: TEMPLATE, mode: "duplicate_dm" }, productionDate: null, plannedDate: "2026-12-16", mode: "validation", productId: "p-1" };
    expect(createRequestDigest(a)).toBe(createRequestDigest(b));
    expect(createRequestDigest(a)).toBe(canonicalJsonDigest(a));
    expect(createRequestDigest(a)).toMatch(/^[0-9a-f]{64}$/);
    expect(createRequestDigest({ ...a, validationPrint: { ...a.validationPrint, verification: "none" } })).not.toBe(createRequestDigest(a));
    expect(createRequestDigest({ ...a, productionDate: "2026-12-16" })).not.toBe(createRequestDigest(a));
  });

  it.each([
    ["with the reprocessing protocol the key is sent", { allowPreviouslyAcceptedCodes: false }, "validation-reprocessing-v1", { kind: "choice", choice: { mode: "duplicate_dm", templateId: TEMPLATE, verification: "required", allowPreviouslyAcceptedCodes: false } }],
    ["without it the key is left out", { allowPreviouslyAcceptedCodes: false }, null, { kind: "choice", choice: { mode: "duplicate_dm", templateId: TEMPLATE, verification: "required" } }],
    ["without it reprocessing is refused", { allowPreviouslyAcceptedCodes: true }, null, { kind: "refused", key: "shifts.reprocessingUnavailable" }],
    ["no verification", { verificationRequired: false }, "validation-reprocessing-v1", { kind: "choice", choice: { mode: "duplicate_dm", templateId: TEMPLATE, verification: "none", allowPreviouslyAcceptedCodes: false } }],
  ])("the duplicate choice: %s", (_what, over, reprocessing, result) => {
    const draft = { ...emptyDraft(), printEnabled: true, ...over };
    expect(duplicateChoice(draft, TEMPLATE, { validationPrintProtocol: "validation-dm-duplicate-v1", validationReprocessingProtocol: reprocessing })).toEqual(result);
  });
});

describe("the confirmed printing settings", () => {
  const spec = { widthMm: 40, heightMm: 25, dpi: 203, language: "zpl", elements: [{ kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 }] };
  const snapshot = { id: TEMPLATE, name: "Duplicate", spec };
  const policy = {
    mode: "duplicate_dm",
    verification: "required",
    allowPreviouslyAcceptedCodes: false,
    templateId: TEMPLATE,
    snapshot: { ...snapshot, digest: canonicalJsonDigest(snapshot) },
    policyRevision: REVISION,
  };
  const none = { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null };
  const shift = { id: "s", mode: "validation", status: "active" } as ShiftSummary;
  const choice = { mode: "duplicate_dm" as const, templateId: TEMPLATE, verification: "required" as const, allowPreviouslyAcceptedCodes: false };

  it.each<[string, unknown, Partial<ShiftSummary>, boolean]>([
    ["the same policy", policy, {}, true],
    ["the same policy with reprocessing absent", { ...policy, allowPreviouslyAcceptedCodes: undefined }, {}, true],
    ["another verification", { ...policy, verification: "none" }, {}, false],
    ["another template", { ...policy, templateId: REVISION, snapshot: { ...policy.snapshot, id: REVISION } }, {}, false],
    ["reprocessing allowed", { ...policy, allowPreviouslyAcceptedCodes: true }, {}, false],
    ["a snapshot whose digest does not match", { ...policy, snapshot: { ...policy.snapshot, name: "Changed" } }, {}, false],
    ["an unknown key", { ...policy, extra: 1 }, {}, false],
    ["no policy", undefined, {}, false],
    ["the none policy", none, {}, false],
    ["an aggregation shift", policy, { mode: "aggregation" }, false],
    ["a shift not active", policy, { status: "planned" }, false],
  ])("duplicate printing asked, %s", (_what, given, over, confirmed) => {
    expect(policyConfirmed(choice, { shift: { ...shift, ...over }, validationPrint: given })).toBe(confirmed);
  });

  it.each<[string, unknown, boolean]>([
    ["no policy", undefined, true],
    ["null", null, true],
    ["the none policy", none, true],
    ["duplicate printing", policy, false],
    ["a none policy with a template", { ...none, templateId: TEMPLATE }, false],
    ["a text", "none", false],
  ])("no printing asked, %s", (_what, given, confirmed) => {
    expect(policyConfirmed({ mode: "none" }, { shift, validationPrint: given })).toBe(confirmed);
  });
});
