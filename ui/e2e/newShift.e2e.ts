// The new-shift screen in Chromium: the packed interface on the real
// development host, paired with the back-office test server and signed in,
// making shifts of its own. What the station sent is read from the test
// server's request log.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BOX_LABEL_SPEC, demoSeed, gtin14, PALLET_LABEL_SPEC, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { pair, reloadAtPairing, signInOperator, stationDb, storeHardware } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const TENANT = seed.tenants![0]!.id;
const kefir = seed.products!.find((p) => p.id === W.products.kefir)!;
kefir.palletBoxCapacity = 4;
const yogurt = seed.products!.find((p) => p.id === W.products.yogurt)!;
// Five more box templates, so that the list has two pages, and a second pallet template.
const extraBoxes = ["Crate 40×30", "Box large", "Box small", "Tray 30×20", "Box export"].map((name, i) => ({
  id: `6b1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e${String(50 + i)}`,
  tenantId: TENANT,
  name,
  spec: BOX_LABEL_SPEC,
  purpose: "box" as const,
}));
const secondPallet = { id: "7c2e3f4a-5b6c-4d7e-9f80-1b2c3d4e5f61", tenantId: TENANT, name: "Pallet export", spec: PALLET_LABEL_SPEC, purpose: "pallet" as const };
seed.labelTemplates!.push(...extraBoxes, secondPallet);

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  const db = stationDb(station);
  await storeHardware(db, {
    printerRouting: onePrinter("duplicate", { id: "d", name: "Duplicates", target: { kind: "tcp", host: "127.0.0.1", port: 9 } }),
  });
  // The root reads the hardware settings when it starts.
  await reloadAtPairing(page);
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
});
beforeEach(() => {
  bo.control.clearFaults();
  bo.control.clearRequests();
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const creates = () => bo.control.requests({ method: "POST", path: "/shifts" });
const opens = () => bo.control.requests({ method: "POST" }).filter((r) => /^\/shifts\/[^/]+\/open$/.test(r.path));
const message = () => page.getByTestId("new-shift-message");
const template = (id: string) => page.locator(`[data-template-id="${id}"]`);

async function openNewShift() {
  await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
  await button(R.shifts.new).click();
  await page.getByLabel(R.shifts.gtinPrompt).waitFor(EVENT);
}

async function typeGtin(gtin: string) {
  const field = page.getByLabel(R.shifts.gtinPrompt);
  await field.fill(gtin);
  await field.press("Enter");
}

async function scan(text: string) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

// Back from the work screen: a pause with nothing scanned leaves at once.
async function backToList() {
  await button(R.work.pause).click();
  await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
}

async function backFromFound() {
  await button(R.shifts.back).click();
  await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
}

async function choosePrinting() {
  await button(R.shifts.printSettingsEntry.replace("{{mode}}", R.shifts.printOff)).click();
  await page.getByRole("checkbox", { name: R.shifts.printDuplicate }).check();
  await button(R.shifts.selectProductTemplate).click();
  await template(W.templates.duplicate).click();
  await button(R.shifts.applyPrintSettings).click();
  await button(R.shifts.printSettingsEntry.replace("{{mode}}", R.shifts.printDuplicateShort)).waitFor(EVENT);
}

function today(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

describe("a new shift", () => {
  it("an unknown GTIN is not in the catalog; Scan again asks for another", async () => {
    await openNewShift();
    const unknown = gtin14("0460999000001");
    await typeGtin(unknown.slice(1));
    const notFound = page.getByRole("region", { name: R.shifts.notInCatalog });
    await notFound.waitFor(EVENT);
    expect(await notFound.textContent()).toContain(`GTIN: ${unknown}`);
    expect(await notFound.textContent()).toContain(R.shifts.notInCatalogHint);
    await button(R.shifts.scanAgain).click();
    await typeGtin("4601234567890");
    expect(await message().textContent()).toBe(R.shifts.gtinInvalid);
    await backFromFound();
  });

  it("a scanned marking code finds the product by its GTIN; a product without pallet capacity gets no pallets", async () => {
    await openNewShift();
    await scan(`01${kefir.gtin14}21SERIAL-1`);
    await page.getByText(kefir.name, { exact: true }).waitFor(EVENT);
    await backFromFound();

    await openNewShift();
    await typeGtin(yogurt.gtin14);
    await page.getByText(yogurt.name, { exact: true }).waitFor(EVENT);
    await button(R.shifts.modeAggregation).click();
    expect(await button(R.shifts.palletsOn).isDisabled()).toBe(true);
    await page.getByText(R.shifts.palletCapacityMissing).waitFor(EVENT);
    await backFromFound();
  });

  it("an aggregation shift with pallets: the default box template, a pallet template, one create, one open, the work screen", async () => {
    await openNewShift();
    await typeGtin("4601234567893");
    await page.getByText(kefir.name, { exact: true }).waitFor(EVENT);
    await button(R.shifts.modeAggregation).click();
    await page.getByText(R.shifts.palletCapacityFromProduct.replace("{{capacity}}", "4")).waitFor(EVENT);
    await button(R.shifts.palletsOn).click();
    await button(R.shifts.start).click();

    // The box templates: four a page, the default chosen and marked.
    await template(W.templates.box).waitFor(EVENT);
    expect(await template(W.templates.box).getAttribute("aria-pressed")).toBe("true");
    expect(await template(W.templates.box).textContent()).toContain(R.shifts.templateDefault);
    expect(await page.locator("[data-template-id]").count()).toBe(4);
    await page.getByRole("navigation", { name: R.shifts.templatePagination }).waitFor(EVENT);
    await page.getByLabel(R.shifts.templateSearch).fill("  CRATE ");
    expect(await page.locator("[data-template-id]").count()).toBe(1);
    await page.getByLabel(R.shifts.templateSearch).fill("nothing like it");
    await page.getByText(R.shifts.templateSearchEmpty).waitFor(EVENT);
    await page.getByLabel(R.shifts.templateSearch).fill("");
    await button(R.shifts.palletNext).click();

    await template(secondPallet.id).waitFor(EVENT);
    expect(await template(W.templates.pallet).getAttribute("aria-pressed")).toBe("true");
    await template(secondPallet.id).click();
    await button(R.shifts.start).click();

    const heading = page.getByRole("heading", { name: /\/S$/ });
    await heading.waitFor(EVENT);
    expect(creates()).toHaveLength(1);
    expect(JSON.parse(creates()[0]!.body)).toEqual({
      productId: kefir.id,
      mode: "aggregation",
      plannedDate: today(),
      productionDate: null,
      boxLabelTemplateId: W.templates.box,
      palletsEnabled: true,
      palletLabelTemplateId: secondPallet.id,
    });
    expect(opens()).toHaveLength(1);
    const created = [...bo.control.state.shifts.values()].find((s) => s.createdFrom === "station")!;
    expect(await heading.textContent()).toBe(created.number);
    await backToList();
  });

  it("a printing shift whose open failed is opened on the retry, never created twice", async () => {
    await openNewShift();
    await typeGtin(kefir.gtin14);
    await choosePrinting();
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", status: 503, times: 1 });
    await button(R.shifts.start).click();
    await message().getByText(R.shifts.actionFailed).waitFor(EVENT);
    await button(R.shifts.start).click();
    await page.getByRole("heading", { name: /\/S$/ }).waitFor(EVENT);
    expect(creates()).toHaveLength(1);
    expect(JSON.parse(creates()[0]!.body).validationPrint).toEqual({
      mode: "duplicate_dm",
      templateId: W.templates.duplicate,
      verification: "required",
      allowPreviouslyAcceptedCodes: false,
    });
    expect(opens()).toHaveLength(2);
    await backToList();
  });

  it("a template choice changed after the shift was created is refused, without a second create", async () => {
    await openNewShift();
    await typeGtin(kefir.gtin14);
    await choosePrinting();
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", status: 503, times: 1 });
    await button(R.shifts.start).click();
    await message().getByText(R.shifts.actionFailed).waitFor(EVENT);

    await button(R.shifts.printSettingsEntry.replace("{{mode}}", R.shifts.printDuplicateShort)).click();
    await page.getByRole("checkbox", { name: R.shifts.requireProductLabelVerification }).uncheck();
    await button(R.shifts.selectProductTemplate).click();
    await template(W.templates.duplicate).click();
    await button(R.shifts.applyPrintSettings).click();
    await button(R.shifts.start).click();
    await message().getByText(R.shifts.printPolicyNotConfirmed).waitFor(EVENT);
    expect(creates()).toHaveLength(1);
    expect(opens()).toHaveLength(1);
    await backFromFound();
  });

  it("an opened shift whose printing differs from the choice is not entered", async () => {
    await openNewShift();
    await typeGtin(kefir.gtin14);
    await choosePrinting();
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", status: 503, times: 1 });
    await button(R.shifts.start).click();
    await message().getByText(R.shifts.actionFailed).waitFor(EVENT);
    // Meanwhile the cabinet switched the shift's verification off.
    const created = [...bo.control.state.shifts.values()].at(-1)!;
    created.validationPrint = { ...created.validationPrint!, verification: "none" };
    await button(R.shifts.start).click();
    await message().getByText(R.shifts.printPolicyNotConfirmed).waitFor(EVENT);
    expect(creates()).toHaveLength(1);
    expect(opens()).toHaveLength(2);
    expect(await page.getByRole("heading", { name: /\/S$/ }).count()).toBe(0);
    await backFromFound();
  });

  it("a server without a box label template says so", async () => {
    bo.control.fault({ method: "POST", path: "/shifts", status: 422, body: { message: "A box label template is required", code: "BOX_LABEL_TEMPLATE_REQUIRED" } });
    await openNewShift();
    await typeGtin(kefir.gtin14);
    await button(R.shifts.modeAggregation).click();
    await button(R.shifts.start).click();
    await template(W.templates.box).waitFor(EVENT);
    await button(R.shifts.start).click();
    await message().getByText(R.shifts.boxLabelTemplateRequired).waitFor(EVENT);
    expect(opens()).toHaveLength(0);
    await backFromFound();
  });

  it("a template list of the wrong shape shows the load failure", async () => {
    bo.control.fault({ method: "GET", path: "/shifts/box-label-templates", status: 200, body: { items: "many" } });
    await openNewShift();
    await typeGtin(kefir.gtin14);
    await button(R.shifts.modeAggregation).click();
    await button(R.shifts.start).click();
    await page.getByText(R.shifts.templatesLoadFailed).waitFor(EVENT);
    await button(R.shifts.back).click();
    await backFromFound();
    expect(bo.control.newShifts.planningConfig(TENANT).validationPrintProtocol).toBe("validation-dm-duplicate-v1");
  });
});
