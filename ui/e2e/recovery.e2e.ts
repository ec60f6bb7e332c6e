// Device recovery in Chromium: the packed interface on the real development
// host, paired with the back-office test server, scanning a box of five from
// a pseudo-terminal scanner onto a loopback TCP printer while the server
// refuses every scan batch. The server then revokes the
// device: the station seals its local work, drops the key and asks for a
// recovery pairing of the same device, which only a code made for that
// device completes; afterwards the saved work reaches the server once,
// under the same device and a new key.
//
// The same station then goes through the other ways a recovery can take:
// a census that times out while a scan is still under way (the failure
// card, retried once the scan settled), a host killed between the sealing
// and the wipe (the next start finishes the wipe), and a re-pair started
// from the setup screen. Each ends with a recovery pairing of the same
// device; the last two also see their kept scan reach the server.
import { dirname, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { startDevhostAt, type DevhostProcess } from "../test/devhost-process";
import { connectDevhost, disconnect, invoke } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { EVIDENCE_SCANS_PATH } from "../src/link/sync/evidenceBatch";
import { SYNC_SCANS_PATH } from "../src/link/sync/engine";
import { readRecoveryRow } from "../src/link/recovery";
import { createStationDb } from "../src/store/station-db";
import { EVENT, openStation, routeOriginTo, type Station } from "./stationPage";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { enterPairingCode, reloadAtPairing, scanShiftForm, signInOperator, stationDb, storeHardware } from "./support/stationSetup";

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
let pty: SocatScanner | undefined;
// The host started again on the first one's files after it was killed.
let restarted: DevhostProcess | undefined;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const stationJson = () => JSON.parse(station.stationJson().text) as Record<string, string>;
const text = (template: string, values: Record<string, string | number>) =>
  Object.entries(values).reduce((t, [k, v]) => t.replaceAll(`{{${k}}}`, String(v)), template);

async function signIn() {
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await signInOperator(page, secrets.operator.pin);
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
}

// What a serial scanner sends for one read: the code and its line end.
function scan(value: string) {
  pty!.scan(value);
}

async function pairWith(pairingCode: string) {
  await enterPairingCode(page, pairingCode);
}

// Scans count from the moment the work screen shows its open box (empty
// at first, holding the scans of earlier tests later).
async function enterShift() {
  await scanShiftForm(page, SHIFT, scan);
  await page.locator(`[data-testid=work-screen][data-shift-id="${SHIFT}"]`).waitFor(EVENT);
  const progress = R.box.progress.replace("{{items}}", "\\d+").replace("{{capacity}}", String(CAPACITY));
  await page.getByTestId("box-readout").getByText(new RegExp(`^${progress}`)).waitFor(EVENT);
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
  pty = await startSocatScanner({ prefix: "dorvane-recovery-scanner-" });
  const port = pty.port;
  station = await openStation(browser, bo);
  page = station.page;
  await page.addInitScript(recordScreens);
  const db = stationDb(station);
  await storeHardware(db, {
    scanners: [{ port, baud: 9600 }],
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
  await reloadAtPairing(page);
  await pairWith(secrets.pairingCode);
  await signIn();
  await enterShift();
});

// A failed step leaves a picture of the page.
afterEach(async (context) => {
  if (context.task.result?.state !== "fail") return;
  const name = context.task.name.replace(/[^a-z0-9]+/gi, "-").slice(0, 60);
  await page.screenshot({ path: resolve(__dirname, `../test-results/recovery/failed-${name}.png`) }).catch(() => undefined);
});

afterAll(async () => {
  await invoke("close_scanner").catch(() => undefined);
  disconnect();
  pty?.stop();
  await restarted?.stop();
  await station?.close();
  await browser?.close();
  await printer?.close();
  await bo?.close();
});

describe("device recovery", () => {
  it("keeps the work of a revoked key and delivers it once under the same device after a recovery pairing", async () => {
    // Scans go as plain batches, or as grant evidence while the shift runs
    // under offline grants: the server refuses both.
    bo.control.fault({ method: "POST", path: SYNC_SCANS_PATH, status: 500 });
    bo.control.fault({ method: "POST", path: EVIDENCE_SCANS_PATH, status: 500 });
    for (const serial of SERIALS) {
      scan(code(serial));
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

  it("fails the recovery while floor work does not settle, and a retry after it settled leads to the saved-device pairing", async () => {
    await enterShift();
    // A code already in the box: its duplicate check is a read on the
    // station's database. That read is held, so the scan stays under way,
    // holding no write of the key, until the test lets it through.
    let letThrough: (() => Promise<void>) | undefined;
    const held = new Promise<void>((heard) => {
      void page.route(
        (url) => url.origin === station.host.url && url.pathname.startsWith("/ipc/"),
        async (route) => {
          if (!letThrough && (route.request().postData() ?? "").includes("SELECT scanned_at FROM codes_mirror WHERE code_hash")) {
            letThrough = () => route.continue();
            heard();
            return;
          }
          await route.continue();
        },
      );
    });
    scan(code(SERIALS[0]!));
    await held;

    const before = stationJson();
    const deviceId = before.device_id!;
    bo.control.revokeDevice(deviceId);
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await page.getByText(R.enroll.recoveryFailed, { exact: true }).waitFor(EVENT);
    // The key stays until the work is counted.
    expect(stationJson().api_key).toBe(before.api_key);

    await letThrough!();
    await page.unrouteAll({ behavior: "wait" });
    await button(R.enroll.retryRecovery).click();
    const saved = text(R.enroll.savedIdentity, { device: deviceId, tenant: before.tenant_id!, server: new URL(bo.url).origin });
    await page.getByText(saved, { exact: true }).waitFor(EVENT);
    // Whether the first box's reconciliation was confirmed before the key
    // was revoked depends on when its check ran after the earlier delivery,
    // so that box may or may not count as saved work.
    const census = (boxes: number) => text(R.enroll.sealedWork, { scans: 0, inventoryScans: 0, productLabels: 0, boxes, exceptions: 0, closes: 0 });
    await page.getByText(census(0), { exact: true }).or(page.getByText(census(1), { exact: true })).waitFor(EVENT);
    expect(stationJson()).toEqual({ machine_id: before.machine_id, device_id: deviceId, server_url: before.server_url });

    bo.control.issuePairingCode({ code: "55556666", tenantId: before.tenant_id!, deviceId });
    await pairWith("55556666");
    await signIn();
    expect(stationJson()).toMatchObject({ device_id: deviceId });
    expect(stationJson().api_key).not.toBe(before.api_key);
    expect(station.errors).toEqual([]);
  });

  it("after a kill between the sealing and the wipe, the next start clears the key and asks for the saved-device pairing", async () => {
    const before = stationJson();
    const deviceId = before.device_id!;
    // The wipe's first step is clearing the key: the host is killed while
    // that call is on its way, so the row and roster are sealed and the
    // key is still in station.json.
    const clearing = new Promise<void>((heard) => {
      void page.route(
        (url) => url.origin === station.host.url && url.pathname === "/ipc/clear_credential",
        () => heard(),
      );
    });
    // One scan the server has not taken yet is the local work to keep.
    bo.control.fault({ method: "POST", path: SYNC_SCANS_PATH, status: 500 });
    bo.control.fault({ method: "POST", path: EVIDENCE_SCANS_PATH, status: 500 });
    await enterShift();
    scan(code("REC-6"));
    await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain("REC-6");
    bo.control.revokeDevice(deviceId);
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await clearing;
    await invoke("close_scanner").catch(() => undefined);
    disconnect();
    await station.host.kill();
    expect(stationJson().api_key).toBe(before.api_key);

    restarted = await startDevhostAt(dirname(station.host.configHome));
    connectDevhost({ url: restarted.url, token: restarted.token });
    expect(await readRecoveryRow(createStationDb())).toMatchObject({ phase: "sealed", candidateHash: null });
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.goto(`${restarted.url}/#devhost-token=${restarted.token}`);
    const pairing = await page.waitForSelector("[data-screen=pairing]", EVENT);
    await routeOriginTo(page, new URL((await pairing.getAttribute("data-server-url")) || bo.url).origin, bo, restarted.url);
    const saved = text(R.enroll.savedIdentity, { device: deviceId, tenant: before.tenant_id!, server: new URL(bo.url).origin });
    await page.getByText(saved, { exact: true }).waitFor(EVENT);
    const census = text(R.enroll.sealedWork, { scans: 1, inventoryScans: 0, productLabels: 0, boxes: 0, exceptions: 0, closes: 0 });
    await page.getByText(census, { exact: true }).waitFor(EVENT);
    expect(stationJson()).toEqual({ machine_id: before.machine_id, device_id: deviceId, server_url: before.server_url });

    bo.control.issuePairingCode({ code: "77778888", tenantId: before.tenant_id!, deviceId });
    await pairWith("77778888");
    await signIn();
    expect(stationJson()).toMatchObject({ machine_id: before.machine_id, device_id: deviceId });
    expect(stationJson().api_key).not.toBe(before.api_key);
    bo.control.clearFaults();
    await expect.poll(() => bo.control.sync.scansByDevice(), DELIVERY).toEqual({ [deviceId]: SERIALS.length + 1 });
    expect(station.errors).toEqual([]);
  });

  it("re-pairing from the setup screen keeps the local work through the recovery pairing of the same device", async () => {
    const before = stationJson();
    const deviceId = before.device_id!;
    bo.control.fault({ method: "POST", path: SYNC_SCANS_PATH, status: 500 });
    bo.control.fault({ method: "POST", path: EVIDENCE_SCANS_PATH, status: 500 });
    await enterShift();
    scan(code("REC-7"));
    await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain("REC-7");

    // The printer button opens the setup screen from the task list only:
    // during a shift it is a plain pill. Leaving the shift goes back to the
    // list with the scan still undelivered.
    await button(R.work.pause).click();
    await button(R.work.exitAnyway).click();
    await page.locator(`[data-shift-id="${SHIFT}"]`).waitFor(EVENT);
    await page.getByTestId("printer-status").click();
    await page.waitForSelector("[data-screen=setup]", EVENT);
    await button(R.setup.repairAction).click();
    await button(R.setup.resetCredentialConfirmAction).click();
    const saved = text(R.enroll.savedIdentity, { device: deviceId, tenant: before.tenant_id!, server: new URL(bo.url).origin });
    await page.getByText(saved, { exact: true }).waitFor(EVENT);
    // Leaving runs the box audit: whether the first box's reconciliation was
    // confirmed before the reset depends on when its check ran, so that box
    // may or may not count as saved work; the scan always does.
    const census = (boxes: number) => text(R.enroll.sealedWork, { scans: 1, inventoryScans: 0, productLabels: 0, boxes, exceptions: 0, closes: 0 });
    await page.getByText(census(0), { exact: true }).or(page.getByText(census(1), { exact: true })).waitFor(EVENT);
    expect(stationJson()).toEqual({ machine_id: before.machine_id, device_id: deviceId, server_url: before.server_url });

    // Only a code for this device continues the saved work.
    bo.control.issuePairingCode({ code: "12121212", tenantId: before.tenant_id!, deviceName: "Another station" });
    await pairWith("12121212");
    await page.getByText(R.enroll.errors.mismatch, { exact: true }).waitFor(EVENT);
    await button(R.enroll.returnToPairing).click();
    bo.control.issuePairingCode({ code: "34343434", tenantId: before.tenant_id!, deviceId });
    await pairWith("34343434");
    await signIn();
    expect(stationJson()).toMatchObject({ machine_id: before.machine_id, device_id: deviceId });
    expect(stationJson().api_key).not.toBe(before.api_key);
    bo.control.clearFaults();
    await expect.poll(() => bo.control.sync.scansByDevice(), DELIVERY).toEqual({ [deviceId]: SERIALS.length + 2 });
    expect(station.errors).toEqual([]);
  });
});
