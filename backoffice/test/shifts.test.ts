import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { gs1CheckDigit, gtin14, SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../src/index.js";
import { API_KEY, DEVICE, LINE, OTHER_KEY, TENANT } from "./fixtures.js";

const TODAY = "2026-12-16";
const W = SHIFT_WORLD;

function seed(): SeedData {
  return {
    tenants: [
      { id: TENANT, organizationName: "Test Org" },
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

async function bundle(shiftId: string, kind = "bundle", key = API_KEY): Promise<{ status: number; body: any }> {
  const res = await fetch(`${bo.url}/shifts/${encodeURIComponent(shiftId)}/${kind}`, { headers: { "x-api-key": key } });
  return { status: res.status, body: await res.json() };
}

const control = (path: string, body: unknown) =>
  fetch(`${bo.url}/__control${path}`, {
    method: "POST",
    headers: { "x-control-token": bo.controlToken, "content-type": "application/json" },
    body: JSON.stringify(body),
  });

describe("the seeded line", () => {
  it("has GTIN-14s with right check digits", () => {
    for (const p of seed().products!) {
      expect(p.gtin14).toMatch(/^\d{14}$/);
      expect(gs1CheckDigit(p.gtin14.slice(0, 13))).toBe(Number(p.gtin14[13]));
    }
    expect(gtin14("0460123456789")).toBe("04601234567893");
  });

  it.each([
    [W.shifts.aggregationWithPallets, "aggregation", true, 2],
    [W.shifts.aggregation, "aggregation", false, 1],
    [W.shifts.validation, "validation", false, 0],
  ])("bundle of %s: mode %s, pallets %s, %i blocks", async (id, mode, pallets, blocks) => {
    for (const kind of ["bundle", "reference-bundle"]) {
      const { status, body } = await bundle(id, kind);
      expect(status).toBe(200);
      expect(body.shift).toMatchObject({ id, mode, palletsEnabled: pallets, createdFrom: "admin", numberMonthKey: "DEC26" });
      expect(body.shift.number).toMatch(/^DEC26-00\d$/);
      expect(body.product.gtin14).toMatch(/^\d{14}$/);
      expect([body.sscc, body.palletSscc].filter((b) => b !== null)).toHaveLength(blocks);
      expect(body).toHaveProperty("palletLabelTemplate");
    }
  });

  it("gives the pallet shift its box and pallet templates and blocks", async () => {
    const { body } = await bundle(W.shifts.aggregationWithPallets);
    expect(body.boxLabelTemplate.id).toBe(W.templates.box);
    expect(body.palletLabelTemplate.id).toBe(W.templates.pallet);
    expect(body.sscc).toEqual({ issuerPrefix: W.issuerPrefix, extensionDigit: 0, fromSerial: 100000, toSerial: 100999, consumedThroughSerial: null });
    expect(body.palletSscc).toMatchObject({ extensionDigit: 1, fromSerial: 5000 });
    expect(body.ssccRevokedFrom).toEqual([]);
  });

  it("gives the validation shift a duplicate print policy whose snapshot matches its template", async () => {
    const { body } = await bundle(W.shifts.validation);
    const policy = body.shift.validationPrint;
    expect(policy).toMatchObject({ mode: "duplicate_dm", templateId: W.templates.duplicate });
    expect(policy.snapshot.id).toBe(policy.templateId);
    expect(policy.snapshot.digest).toMatch(/^[0-9a-f]{64}$/);
  });
});

describe("bundle refusals", () => {
  it.each([
    ["an unknown shift", "no-such-shift", API_KEY, 404],
    ["a shift of another tenant", W.shifts.aggregation, OTHER_KEY, 404],
    ["a path-like id", "../shifts", API_KEY, 404],
    ["no key", W.shifts.aggregation, "", 401],
  ])("%s", async (_name, id, key, status) => {
    expect((await bundle(id, "bundle", key)).status).toBe(status);
  });
});

describe("control of shifts", () => {
  it("changes the status and the production date, and leaves the date out when told", async () => {
    await control("/shifts/status", { shiftId: W.shifts.aggregation, status: "closed" });
    await control("/shifts/production-date", { shiftId: W.shifts.aggregation, productionDate: "2026-12-01" });
    let { body } = await bundle(W.shifts.aggregation);
    expect(body.shift).toMatchObject({ status: "closed", productionDate: "2026-12-01" });
    await control("/shifts/production-date", { shiftId: W.shifts.aggregation });
    ({ body } = await bundle(W.shifts.aggregation));
    expect(body.shift).not.toHaveProperty("productionDate");
  });

  it.each([
    ["a value", { number: "DEC26-042" }, "DEC26-042"],
    ["null", { number: null }, null],
  ])("sets the number to %s", async (_name, change, expected) => {
    await control("/shifts/number", { shiftId: W.shifts.validation, ...change });
    expect((await bundle(W.shifts.validation)).body.shift.number).toBe(expected);
  });

  it("leaves the number out when told", async () => {
    await control("/shifts/number", { shiftId: W.shifts.validation });
    expect((await bundle(W.shifts.validation)).body.shift).not.toHaveProperty("number");
  });

  it("sets, clears and leaves out the product image", async () => {
    const image = { checksum: "b".repeat(64), contentType: "image/jpeg", byteSize: 10, width: 1, height: 1 };
    await control("/shifts/image", { shiftId: W.shifts.aggregation, image });
    expect((await bundle(W.shifts.aggregation)).body.product.image).toEqual(image);
    await control("/shifts/image", { shiftId: W.shifts.aggregation, image: null });
    expect((await bundle(W.shifts.aggregation)).body.product.image).toBeNull();
    await control("/shifts/image", { shiftId: W.shifts.aggregation });
    expect((await bundle(W.shifts.aggregation)).body.product).not.toHaveProperty("image");
  });

  it("revokes a block: the bundle lists its first serial and hands out the next block", async () => {
    await control("/sscc/blocks", { tenantId: TENANT, shiftId: W.shifts.aggregation, issuerPrefix: "4609999", extensionDigit: 0, fromSerial: 1, toSerial: 500 });
    let { body } = await bundle(W.shifts.aggregation);
    expect(body.sscc).toMatchObject({ issuerPrefix: "4609999", fromSerial: 1 });
    await control("/sscc/revoke", { issuerPrefix: "4609999", extensionDigit: 0, fromSerial: 1 });
    await control("/sscc/blocks", { tenantId: TENANT, shiftId: W.shifts.aggregation, issuerPrefix: "4609999", extensionDigit: 0, fromSerial: 501, toSerial: 900 });
    ({ body } = await bundle(W.shifts.aggregation));
    expect(body.sscc).toMatchObject({ issuerPrefix: "4609999", fromSerial: 501 });
    expect(body.ssccRevokedFrom).toEqual([1]);
  });

  it.each([
    ["/shifts/status", { shiftId: W.shifts.aggregation, status: "reopened" }],
    ["/shifts/status", { shiftId: "nope", status: "active" }],
    ["/shifts/production-date", { shiftId: W.shifts.aggregation, productionDate: "yesterday" }],
    ["/shifts/number", { shiftId: W.shifts.aggregation, number: 7 }],
    ["/shifts/image", { shiftId: W.shifts.aggregation, image: { checksum: 1 } }],
    ["/sscc/revoke", { issuerPrefix: "0", extensionDigit: 0, fromSerial: 0 }],
  ])("refuses %s with %j", async (path, body) => {
    const res = await control(path, body);
    expect(res.status).toBe(400);
    expect(await res.json()).toEqual({ message: expect.any(String) });
  });

  it("refuses a control body that is not an object", async () => {
    const res = await control("/shifts/status", null);
    expect(res.status).toBe(400);
  });
});
