import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../src/index.js";
import { canonicalJson } from "../src/seed.js";
import { API_KEY, DEVICE, LINE, OTHER_KEY, TENANT } from "./fixtures.js";

const TODAY = "2026-12-16";
const W = SHIFT_WORLD;
const KEFIR = W.products.kefir;
const YOGURT = W.products.yogurt;

function seed(): SeedData {
  return {
    tenants: [
      { id: TENANT, organizationName: "Test Org", ssccIssuerPrefix: W.issuerPrefix },
      { id: "tenant-2", organizationName: "Other Org" },
    ],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line A" }],
    devices: [
      { id: DEVICE, tenantId: TENANT, name: "Station 1", lineId: LINE, apiKey: API_KEY },
      { id: "device-other", tenantId: "tenant-2", name: "Elsewhere", lineId: null, apiKey: OTHER_KEY },
    ],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY),
  };
}

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(seed());
});

async function call(method: string, path: string, body?: unknown, key = API_KEY): Promise<{ status: number; body: any }> {
  const res = await fetch(bo.url + path, {
    method,
    headers: { "x-api-key": key, "content-type": "application/json" },
    ...(body === undefined ? {} : { body: typeof body === "string" ? body : JSON.stringify(body) }),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? undefined : JSON.parse(text) };
}

const aggregation = (extra: Record<string, unknown> = {}) => ({
  productId: KEFIR,
  mode: "aggregation",
  plannedDate: TODAY,
  productionDate: null,
  boxLabelTemplateId: W.templates.box,
  ...extra,
});

describe("the product lookups", () => {
  it.each([
    ["4601234567893", 200, "04601234567893"],
    ["04601234567893", 200, "04601234567893"],
    ["4601234567890", 400, undefined],
    ["46012345", 400, undefined],
    [12345678, 400, undefined],
  ])("gtin-check of %j answers %i", async (gtin, status, gtin14) => {
    const res = await call("POST", "/products/gtin-check", { gtin });
    expect(res.status).toBe(status);
    if (gtin14) expect(res.body).toEqual({ gtin14, valid: true });
    else expect(res.body.code).toBe("GTIN_INVALID");
  });

  it("finds the tenant's products by GTIN or name, never another tenant's", async () => {
    const byGtin = await call("GET", "/products?search=04601234567893");
    expect(byGtin.body.items).toEqual([{ id: KEFIR, gtin14: "04601234567893", name: "Kefir 1% 900 g", palletBoxCapacity: 40 }]);
    const byName = await call("GET", "/products?search=YOGURT");
    expect(byName.body.items.map((p: { id: string }) => p.id)).toEqual([YOGURT]);
    expect((await call("GET", "/products?search=04601234567893", undefined, OTHER_KEY)).body.items).toEqual([]);
    expect((await call("GET", "/products?search=x", undefined, "nope")).status).toBe(401);
  });

  it("lists box, pallet and product-label templates with their defaults and sizes", async () => {
    const box = await call("GET", `/shifts/box-label-templates?productId=${KEFIR}`);
    expect(box.body).toEqual({ items: [{ id: W.templates.box, name: "Box 58×40", widthMm: 58, heightMm: 40 }], defaultBoxLabelTemplateId: W.templates.box });
    const pallet = await call("GET", `/shifts/pallet-label-templates?productId=${KEFIR}`);
    expect(pallet.body).toEqual({ items: [{ id: W.templates.pallet, name: "Pallet 100×70", widthMm: 100, heightMm: 70 }], defaultPalletLabelTemplateId: W.templates.pallet });
    const product = await call("GET", `/shifts/product-label-templates?productId=${KEFIR}`);
    expect(product.body).toEqual({ items: [{ id: W.templates.duplicate, name: "Product duplicate 40×25", widthMm: 40, heightMm: 25, dpi: 203 }] });
    for (const path of ["box-label-templates", "pallet-label-templates", "product-label-templates", "planning-config"]) {
      expect((await call("GET", `/shifts/${path}?productId=unknown`)).body.code).toBe("PRODUCT_NOT_FOUND");
      expect((await call("GET", `/shifts/${path}?productId=${KEFIR}`, undefined, OTHER_KEY)).status).toBe(404);
    }
  });

  it("answers the planning configuration a test sets", async () => {
    expect((await call("GET", `/shifts/planning-config?productId=${KEFIR}`)).body).toEqual({
      validationPrintProtocol: "validation-dm-duplicate-v1",
      validationReprocessingProtocol: "validation-reprocessing-v1",
    });
    bo.control.newShifts.setPlanningConfig(TENANT, { validationReprocessingProtocol: null });
    expect((await call("GET", `/shifts/planning-config?productId=${KEFIR}`)).body.validationReprocessingProtocol).toBeNull();
  });
});

describe("POST /shifts", () => {
  it("creates a station shift numbered with /S, with SSCC blocks, that opens like any other", async () => {
    const created = await call("POST", "/shifts", aggregation({ palletsEnabled: true, palletLabelTemplateId: W.templates.pallet, productionDate: "2026-12-15" }));
    expect(created.status).toBe(201);
    expect(created.body).toMatchObject({ mode: "aggregation", status: "planned", palletsEnabled: true, plannedDate: TODAY, productionDate: "2026-12-15", productId: KEFIR });
    expect(created.body.number).toBe("DEC26-004/S");
    const shift = bo.control.state.shifts.get(created.body.id)!;
    expect(shift).toMatchObject({ createdFrom: "station", numberSeq: 4, boxLabelTemplateId: W.templates.box, palletLabelTemplateId: W.templates.pallet, palletBoxCapacity: 40 });

    const opened = await call("POST", `/shifts/${created.body.id}/open`);
    expect(opened.status).toBe(200);
    expect(opened.body.status).toBe("active");
    const bundle = await call("GET", `/shifts/${created.body.id}/bundle`);
    expect(bundle.body.sscc).toMatchObject({ issuerPrefix: W.issuerPrefix, extensionDigit: 0, fromSerial: 201000 });
    expect(bundle.body.palletSscc).toMatchObject({ extensionDigit: 1, fromSerial: 5100 });
    expect(bundle.body.shift.createdFrom).toBe("station");

    const second = await call("POST", "/shifts", aggregation());
    expect(second.body.number).toBe("DEC26-005/S");
  });

  it("confirms a duplicate print choice as a policy with the template's snapshot", async () => {
    const created = await call("POST", "/shifts", {
      productId: KEFIR,
      mode: "validation",
      plannedDate: TODAY,
      productionDate: null,
      validationPrint: { mode: "duplicate_dm", verification: "required", allowPreviouslyAcceptedCodes: false, templateId: W.templates.duplicate },
    });
    expect(created.status).toBe(201);
    const policy = created.body.validationPrint;
    expect(policy).toMatchObject({ mode: "duplicate_dm", verification: "required", allowPreviouslyAcceptedCodes: false, templateId: W.templates.duplicate });
    const { id, name, spec } = policy.snapshot;
    expect(policy.snapshot.digest).toBe(createHash("sha256").update(canonicalJson({ id, name, spec })).digest("hex"));
    const opened = await call("POST", `/shifts/${created.body.id}/open`);
    expect(opened.body.validationPrint).toEqual(policy);

    const plain = await call("POST", "/shifts", { productId: KEFIR, mode: "validation", plannedDate: TODAY, productionDate: null });
    expect(plain.body.validationPrint).toEqual({ mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null });
  });

  it.each([
    ["no box template", aggregation({ boxLabelTemplateId: undefined }), 422, "BOX_LABEL_TEMPLATE_REQUIRED"],
    ["a pallet template as the box template", aggregation({ boxLabelTemplateId: W.templates.pallet }), 422, "BOX_LABEL_TEMPLATE_REQUIRED"],
    ["pallets for a product without capacity", aggregation({ productId: YOGURT, palletsEnabled: true, palletLabelTemplateId: W.templates.pallet }), 422, "PALLET_CAPACITY_REQUIRED"],
    ["pallets without a pallet template", aggregation({ palletsEnabled: true }), 422, "PALLET_LABEL_TEMPLATE_REQUIRED"],
    ["pallets as a text", aggregation({ palletsEnabled: "yes" }), 400, "INVALID_BODY"],
    ["an unknown product", aggregation({ productId: "nope" }), 404, "PRODUCT_NOT_FOUND"],
    ["an unknown mode", aggregation({ mode: "inventory" }), 400, "INVALID_MODE"],
    ["a planned date that is no date", aggregation({ plannedDate: "16.12.2026" }), 400, "INVALID_DATE"],
    ["a production date of the wrong type", aggregation({ productionDate: 20261216 }), 400, "INVALID_DATE"],
    ["a list as the body", [1, 2], 400, "INVALID_BODY"],
    [
      "a print choice with an unknown key",
      { productId: KEFIR, mode: "validation", plannedDate: TODAY, productionDate: null, validationPrint: { mode: "none", extra: 1 } },
      400,
      "INVALID_VALIDATION_PRINT",
    ],
    [
      "a box template as the product-label template",
      { productId: KEFIR, mode: "validation", plannedDate: TODAY, productionDate: null, validationPrint: { mode: "duplicate_dm", verification: "none", templateId: W.templates.box } },
      422,
      "PRODUCT_LABEL_TEMPLATE_NOT_FOUND",
    ],
  ])("refuses %s", async (_what, body, status, code) => {
    const before = bo.control.state.shifts.size;
    const res = await call("POST", "/shifts", body);
    expect(res.status).toBe(status);
    expect(res.body.code).toBe(code);
    expect(bo.control.state.shifts.size).toBe(before);
  });

  it("refuses reprocessing and printing the tenant's configuration does not offer", async () => {
    const choice = { mode: "duplicate_dm", verification: "none", allowPreviouslyAcceptedCodes: true, templateId: W.templates.duplicate };
    const body = { productId: KEFIR, mode: "validation", plannedDate: TODAY, productionDate: null, validationPrint: choice };
    bo.control.newShifts.setPlanningConfig(TENANT, { validationReprocessingProtocol: null });
    expect((await call("POST", "/shifts", body)).body.code).toBe("VALIDATION_REPROCESSING_UNAVAILABLE");
    bo.control.newShifts.setPlanningConfig(TENANT, { validationPrintProtocol: null });
    expect((await call("POST", "/shifts", { ...body, validationPrint: { ...choice, allowPreviouslyAcceptedCodes: false } })).body.code).toBe("VALIDATION_PRINT_UNAVAILABLE");
  });

  it("takes a huge or malformed body as a refusal", async () => {
    expect((await call("POST", "/shifts", "{not json")).status).toBe(400);
    expect((await call("POST", "/shifts", JSON.stringify({ productId: "x".repeat(2 * 1024 * 1024) }))).status).toBe(413);
    expect((await call("POST", "/products/gtin-check", "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]")).status).toBe(400);
  });
});
