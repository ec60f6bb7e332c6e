// Device recovery in Chromium: the packed interface on the real development
// host, paired with the back-office test server, scanning a box of five
// while the server refuses every scan batch. The server then revokes the
// device: the station seals its local work, drops the key and asks for a
// recovery pairing of the same device, which only a code made for that
// device completes; afterwards the saved work reaches the server once,
// under the same device and a new key.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { connectDevhost, disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { readHardwareConfig, writeHardwareConfig } from "../src/host/hardwareConfig";
import { SYNC_SCANS_PATH } from "../src/link/sync/engine";
import { createStationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const CAPACITY = 5;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: CAPACITY });
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const code = (serial: string) => `01${GTIN}21${serial}`;
const SERIALS = ["REC-1", "REC-2", "REC-3", "REC-4", "REC-5"];
// The sync engine is nudged every 15 s; a delivery may take a few rounds.
const DELIVERY = { timeout: 180_000 };

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const stationJson = () => JSON.parse(station.stationJson().text) as Record<string, string>;
const text = (template: string, values: Record<string, string | number>) =>
  Object.entries(values).reduce((t, [k, v]) => t.replaceAll(`{{${k}}}`, String(v)), template);

async function keypad(name: string, digits: string) {
  const pad = page.getByRole("group", { name });
  for (const d of digits) await pad.getByRole("button", { name: d, exact: true }).click();
}

async function signIn() {
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await button(R.login.useLogin).click();
  await keypad(R.login.loginKeypad, "1");
  await button(R.login.next).click();
  await keypad(R.login.pinKeypad, secrets.operator.pin);
  await button(R.login.submit).click();
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
}

async function scan(value: string) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.type(value);
  await page.keyboard.press("Enter");
}

async function pairWith(pairingCode: string) {
  const field = page.getByLabel(R.enroll.code, { exact: true });
  await field.fill(pairingCode);
  await field.press("Enter");
}

// Runs in the page before its own scripts: every screen shown is kept, so
// a screen that stood only briefly can still be asserted.
function recordScreens() {
  const w = window as unknown as { __screens: string[] };
  w.__screens = [];
  new MutationObserver(() => {
    for (const el of document.querySelectorAll("[data-screen]")) {
      const name = el.getAttribute("data-screen")!;
      if (w.__screens.at(-1) !== name) w.__screens.push(name);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-screen"] });
}
const screensSeen = () => page.evaluate(() => (window as unknown as { __screens: string[] }).__screens);

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  printer = await startTcpPrinter();
  station = await openStation(browser, bo);
  page = station.page;
  await page.addInitScript(recordScreens);
  connectDevhost({ url: station.host.url, token: station.host.token });
  const db = createStationDb();
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, {
    ...config,
    printerRouting: {
      printers: [{ id: "p", name: "Box printer", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: "p", duplicate: null, pallet: null },
    },
  });
  await page.reload();
  await page.waitForSelector("[data-screen=pairing]", EVENT);
  await pairWith(secrets.pairingCode);
  await signIn();
  await page.locator(`[data-shift-id="${SHIFT}"]`).waitFor(EVENT);
  await scan(`dorvane:shift:v1:${SHIFT}`);
  await page.getByTestId("box-readout").waitFor(EVENT);
});

afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await printer?.close();
  await bo?.close();
});

describe("device recovery", () => {
  it("keeps the work of a revoked key and delivers it once under the same device after a recovery pairing", async () => {
    bo.control.fault({ method: "POST", path: SYNC_SCANS_PATH, status: 500 });
    for (const serial of SERIALS) {
      await scan(code(serial));
      await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain(serial);
      await page.locator("[data-testid=work-screen][data-closing=false]").waitFor(EVENT);
    }
    await printer.received(1);
    const before = stationJson();
    const deviceId = before.device_id!;
    const oldKey = before.api_key!;

    bo.control.revokeDevice(deviceId);
    // The next server call answers 401 for the revoked key.
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    const saved = text(R.enroll.savedIdentity, { device: deviceId, tenant: before.tenant_id!, server: new URL(bo.url).origin });
    await page.getByText(saved, { exact: true }).waitFor(EVENT);
    expect(await screensSeen()).toContain("recovery-sealing");
    const census = text(R.enroll.sealedWork, { scans: 5, inventoryScans: 0, productLabels: 0, boxes: 1, exceptions: 0, closes: 0 });
    await page.getByText(census, { exact: true }).waitFor(EVENT);
    // Clearing keeps the station's identity and forgets the key.
    expect(stationJson()).toEqual({ machine_id: before.machine_id, device_id: deviceId, server_url: before.server_url });

    // A code for a new device is refused; one made for this device restores it.
    bo.control.issuePairingCode({ code: "11112222", tenantId: before.tenant_id!, deviceName: "Another station" });
    await pairWith("11112222");
    await page.getByText(R.enroll.errors.mismatch, { exact: true }).waitFor(EVENT);
    await button(R.enroll.returnToPairing).click();
    bo.control.issuePairingCode({ code: "33334444", tenantId: before.tenant_id!, deviceId });
    await pairWith("33334444");
    await page.getByText(text(R.enroll.restoredPending, { count: 6 }), { exact: true }).waitFor(EVENT);
    await signIn();

    const after = stationJson();
    expect(after).toMatchObject({ machine_id: before.machine_id, device_id: deviceId, tenant_id: before.tenant_id });
    expect(after.api_key).not.toBe(oldKey);

    bo.control.clearFaults();
    await expect.poll(() => bo.control.sync.scansByDevice(), DELIVERY).toEqual({ [deviceId]: SERIALS.length });
    await expect.poll(() => bo.control.sync.boxes().length, DELIVERY).toBeGreaterThan(0);
    const boxIds = new Set(bo.control.sync.boxes().map((b) => (b.record as { boxId: string }).boxId));
    expect(boxIds.size).toBe(1);
    expect(new Set(bo.control.sync.boxes().map((b) => b.deviceId))).toEqual(new Set([deviceId]));
    const served = bo.control.sync.items().map((i) => (i.record as { code: { serial: string } | null }).code?.serial);
    expect(served.sort()).toEqual([...SERIALS].sort());

    const refused = await fetch(`${bo.url}/station/heartbeat`, { method: "POST", headers: { "x-api-key": oldKey, "Content-Type": "application/json" }, body: "{}" });
    expect(refused.status).toBe(401);
    expect(station.errors).toEqual([]);
  });
});
