// The end of a device replacement as the two devices meet it, in Chromium
// on the real development host and the test server:
//   1. a new device paired with a boundary ten minutes ahead waits: no task
//      can be entered until the server's clock has passed the boundary, and
//      the replacement poll brings that time home by itself, nothing nudged;
//   2. a replaced device paired again with an evidence recovery purpose
//      reports what it still holds while the new key delivers its scans;
//   3. a label left unfinished at recovery is finished in the recovery
//      dialog, and no new unit is taken.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { GS } from "../src/devices/codes";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { readReplacementEvidenceRecovery, readReplacementTarget } from "../src/link/replacement";
import { EVIDENCE_SCANS_PATH } from "../src/link/sync/evidenceBatch";
import { SYNC_SCANS_PATH } from "../src/link/sync/engine";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { enterPairingCode, reloadAtPairing, scanShiftForm, signInOperator, stationDb, storeHardware, typeScan } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const TENANT = seed.tenants![0]!.id;
const LINE = seed.lines![0]!.id;
const START = Date.parse("2030-03-01T08:00:00.000Z");
const BOUNDARY_MS = 10 * 60_000;
const PRINTING = W.shifts.validation;
const printing = seed.shifts!.find((s) => s.id === PRINTING)!;
const KEFIR = seed.products!.find((p) => p.id === printing.productId)!.gtin14;
const labelCode = (serial: string) => `01${KEFIR}21${serial}${GS}93Ab1c`;

let browser: Browser;
let bo: Backoffice;
let station: Station | undefined;
let page: Page;
let db: StationDb;
let printer: TcpPrinter;
let dir: string;
let pty: SocatScanner | undefined;
let scannerPort: string;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const online = () => page.evaluate(() => window.dispatchEvent(new Event("online")));

const scan = (text: string) => typeScan(page, text);

// The pseudo-terminal scanner: a scanner ends each code with CR LF.
function ptyScan(text: string) {
  pty!.scan(text);
}
const count = async (sql: string) => Number((await db.all<{ n: number }>(sql))[0]!.n);
const stationJson = () => JSON.parse(station!.stationJson().text) as Record<string, string>;

async function signIn() {
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await signInOperator(page, secrets.operator.pin, secrets.operator.login);
}

async function pairWith(code: string) {
  await enterPairingCode(page, code);
}

/** A new station on a new profile, paired with `code` and signed in; the server as seeded, strict grants, its clock frozen. */
async function pairedStation(code: () => string, options: { frozen?: boolean; printer?: boolean; strict?: boolean } = {}) {
  disconnect();
  await station?.close();
  await bo.control.reset(seed);
  if (options.frozen !== false) bo.control.setTime(START, { frozen: true });
  if (options.strict !== false) bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  station = await openStation(browser, bo);
  page = station.page;
  db = stationDb(station);
  if (options.printer) {
    await storeHardware(db, {
      scanners: [{ port: scannerPort, baud: 9600 }],
      printerRouting: onePrinter("duplicate", { id: "dup", name: "Duplicate printer", target: printer.target }),
    });
    // The page opens the configured scanner when it starts.
    await reloadAtPairing(page);
  }
  await pairWith(code());
  await signIn();
}

/** Scans a printing shift's unit and its printed label back, so that the label job is done. */
async function labelledUnit(serial: string, nth: number) {
  ptyScan(labelCode(serial));
  await printer.received(nth);
  const read = await scanBackZpl(printer.labels[nth - 1]!, { widthMm: 40, heightMm: 25, dpi: 203 });
  expect(read).toEqual([{ format: "DataMatrix", symbology: "]d2", text: labelCode(serial) }]);
  await page.locator("[data-testid=product-label-verification][data-awaiting=true]").waitFor(EVENT);
  return read[0]!.text;
}

async function enterPrintingShift() {
  await scanShiftForm(page, PRINTING, ptyScan, SHIFT);
  await page.getByTestId("product-label-panel").waitFor(EVENT);
  await expect.poll(async () => (await page.getByTestId("product-label-state").textContent()) ?? "", EVENT).toContain(R.productLabels.waiting);
}

/** The server revokes the device's key; the station seals its work and asks for a recovery pairing, which a code with an evidence purpose completes. */
async function revokeAndRecover() {
  const before = stationJson();
  const deviceId = before.device_id!;
  bo.control.revokeDevice(deviceId);
  await online();
  const saved = R.enroll.savedIdentity.replace("{{device}}", deviceId).replace("{{tenant}}", before.tenant_id!).replace("{{server}}", new URL(bo.url).origin);
  await page.getByText(saved, { exact: true }).waitFor(EVENT);
  const code = bo.control.issuePairingCode({ tenantId: TENANT, deviceId, evidenceRecovery: true });
  await pairWith(code.code);
  await signIn();
  return deviceId;
}

/** Waits, nudging nothing, until `read` holds: the station's own polls (every 15 s) must get there. */
async function waitUntil<T>(read: () => T | Promise<T>, done: (value: T) => boolean): Promise<T> {
  let value = await read();
  await expect
    .poll(
      async () => {
        value = await read();
        return done(value);
      },
      { timeout: 120_000, interval: 1_000 },
    )
    .toBe(true);
  return value;
}

/** Nudges the watchers until `read` holds. */
async function pollUntil<T>(read: () => T | Promise<T>, done: (value: T) => boolean): Promise<T> {
  let value = await read();
  await expect
    .poll(
      async () => {
        await online();
        value = await read();
        return done(value);
      },
      { timeout: 120_000, interval: 1_000 },
    )
    .toBe(true);
  return value;
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "dorvane-replacement-boundary-"));
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ folder: dir });
  scannerPort = pty.port;
});
afterAll(async () => {
  disconnect();
  await station?.close();
  pty?.stop();
  await browser?.close();
  await printer?.close();
  await bo?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("1: a new device waits for its boundary", () => {
  it("shows the boundary time and enters no task until the server's time has passed it, then starts the seeded shift", async () => {
    await pairedStation(() => bo.control.issuePairingCode({ tenantId: TENANT, lineId: LINE, deviceName: "New station", replacementBoundaryMs: BOUNDARY_MS }).code);
    const waiting = page.getByRole("heading", { name: R.replacement.waitingTitle, exact: true });
    await waiting.waitFor(EVENT);
    const until = START + BOUNDARY_MS;
    const local = await page.evaluate((t) => new Date(t).toLocaleString("ru"), until);
    await page.getByText(R.replacement.waitingHint.replace("{{time}}", local), { exact: true }).waitFor(EVENT);
    expect((await readReplacementTarget(db))?.fence).toMatchObject({ newWorkAllowedAt: until, serverTime: START });

    // No task list, and a shift's barcode enters nothing.
    expect(await page.locator(`[data-shift-id="${SHIFT}"]`).count()).toBe(0);
    await scan(`dorvane:shift:v1:${SHIFT}`);
    await waiting.waitFor(EVENT);
    expect(await page.getByTestId("box-readout").count()).toBe(0);
    expect(await db.all("SELECT 1 FROM offline_grant_task_admissions")).toEqual([]);

    // A minute short of the boundary the replacement poll moves the time on, and the device still waits.
    bo.control.advanceTime(BOUNDARY_MS - 60_000);
    await waitUntil(
      async () => (await readReplacementTarget(db))?.fence.serverTime,
      (t) => t === START + BOUNDARY_MS - 60_000,
    );
    await waiting.waitFor(EVENT);

    bo.control.advanceTime(60_000);
    await waitUntil(
      async () => (await readReplacementTarget(db))?.fence.serverTime,
      (t) => t === until,
    );
    await waitUntil(
      () => page.locator(`[data-shift-id="${SHIFT}"]`).count(),
      (n) => n === 1,
    );
    expect(await waiting.count()).toBe(0);
    await scan(`dorvane:shift:v1:${SHIFT}`);
    await page.getByTestId("box-readout").waitFor(EVENT);
    // The record stays, passed.
    expect((await readReplacementTarget(db))?.fence.serverTime).toBe(until);
    expect(station!.errors).toEqual([]);
  });
});

describe("2: from a revoked key to recovered evidence", () => {
  it("reports the scans left behind, blocked until the new key delivered them once on the evidence route; the record stays and no task is entered", async () => {
    // The sync engine is nudged every 15 s and its retries wait up to 60 s.
    const DELIVERY = { timeout: 240_000, interval: 500 };
    await pairedStation(() => secrets.pairingCode, { frozen: false, printer: true, strict: false });
    await enterPrintingShift();
    const held = [bo.control.fault({ method: "POST", path: EVIDENCE_SCANS_PATH, status: 500 }), bo.control.fault({ method: "POST", path: SYNC_SCANS_PATH, status: 500 })];
    const base = printer.labels.length;
    for (const [n, serial] of ["EVD0001", "EVD0002"].entries()) {
      ptyScan(await labelledUnit(serial, base + n + 1));
      await page.getByTestId("product-label-verification").waitFor({ state: "detached", ...EVENT });
    }
    bo.control.shifts.setStatus(PRINTING, "closed");
    await button(R.work.pause).click();
    await page.locator(`[data-shift-id="${SHIFT}"]`).waitFor(EVENT);
    await expect.poll(() => count(`SELECT COUNT(*) AS n FROM shift_mirror WHERE id = '${PRINTING}' AND status = 'active'`), EVENT).toBe(0);

    const before = stationJson();
    const deviceId = before.device_id!;
    bo.control.revokeDevice(deviceId);
    await online();
    await page.getByText(/^Сохранено: сканы — 2, /).waitFor(EVENT);
    const code = bo.control.issuePairingCode({ tenantId: TENANT, deviceId, evidenceRecovery: true });
    await pairWith(code.code);
    await signIn();
    const newKey = stationJson().api_key!;
    expect(newKey).not.toBe(before.api_key);

    const reports = () => bo.control.replacement.recoveryReports.filter((r) => r.deviceId === deviceId);
    const first = (await pollUntil(reports, (r) => r.length > 0))[0]!;
    expect(first.body).toMatchObject({ reportSequence: 0, storageRevision: 1, pending: { scans: 2 } });
    expect((first.response.eligibility as { reasons: string[] }).reasons).toContain("pending_scans");

    for (const id of held) bo.control.removeFault(id);
    await expect.poll(() => bo.control.sync.scansByDevice(), DELIVERY).toEqual({ [deviceId]: 2 });
    const served = bo.control.sync.items().map((i) => (i.record as { code: { serial: string } | null }).code?.serial);
    expect(served.sort()).toEqual(["EVD0001", "EVD0002"]);
    const delivered = bo.control.requests({ method: "POST", path: EVIDENCE_SCANS_PATH }).filter((r) => r.status === 200);
    expect(delivered.length).toBeGreaterThan(0);
    expect(bo.control.requests({ method: "POST", path: SYNC_SCANS_PATH }).filter((r) => r.status === 200)).toEqual([]);

    // Once the scans are in, the next report is eligible: the delivered
    // batches' pins stay beside their receipts, and only a pin without one
    // is work still held here.
    const after = await pollUntil(reports, (r) => (r.at(-1)!.response.eligibility as { status: string }).status === "eligible");
    const last = after.at(-1)!;
    expect(last.body.pending).toEqual({ scans: 0, inventories: 0, shiftClosures: 0, productLabels: 0, boxes: 0, exceptions: 0 });
    expect(after.slice(0, -1).every((r) => (r.response.eligibility as { status: string }).status === "blocked")).toBe(true);
    expect(after.map((r) => [r.body.reportSequence, r.body.storageRevision])).toEqual(after.map((_, i) => [i, i + 1]));
    expect(new Set(after.map((r) => r.body.requestId)).size).toBe(after.length);
    // The record is completed and kept.
    await expect.poll(async () => (await readReplacementEvidenceRecovery(db))?.completed, EVENT).toBe(true);
    expect(await readReplacementEvidenceRecovery(db)).toMatchObject({ body: null, completed: true });
    // The device has been replaced: no task list, and a shift's barcode enters nothing.
    expect(await page.locator(`[data-shift-id="${SHIFT}"]`).count()).toBe(0);
    await scan(`dorvane:shift:v1:${SHIFT}`);
    await online();
    expect(await page.getByTestId("box-readout").count()).toBe(0);
    expect(station!.errors).toEqual([]);
  });
});

describe("3: an unfinished label at recovery", () => {
  it("is finished in the recovery dialog: its scan verifies the label, and no new unit is accepted", async () => {
    await pairedStation(() => secrets.pairingCode, { frozen: false, printer: true, strict: false });
    await enterPrintingShift();
    const printed = printer.labels.length;
    const label = await labelledUnit("REC0001", printed + 1);

    await revokeAndRecover();
    expect(await readReplacementEvidenceRecovery(db)).toMatchObject({ completed: false });
    const resume = page.getByRole("dialog", { name: R.productLabels.resumeTitle });
    await resume.waitFor(EVENT);
    await resume.getByRole("button", { name: R.productLabels.resume, exact: true }).click();
    await page.getByText(R.productLabels.recoveryHint, { exact: true }).waitFor(EVENT);
    const scansBefore = await count("SELECT COUNT(*) AS n FROM scan_events_mirror");

    // Another unit is no label of this job: it is not accepted.
    ptyScan(labelCode("REC0002"));
    await page.getByText(R.productLabels.mismatch, { exact: true }).waitFor(EVENT);
    ptyScan(label);
    await expect.poll(() => count(`SELECT COUNT(*) AS n FROM product_label_jobs WHERE status = 'completed'`), EVENT).toBe(1);
    await page.getByText(R.productLabels.verified).first().waitFor(EVENT);
    expect(await count("SELECT COUNT(*) AS n FROM product_label_jobs")).toBe(1);
    expect(await count("SELECT COUNT(*) AS n FROM scan_events_mirror")).toBe(scansBefore);
    expect(printer.labels).toHaveLength(printed + 1);
    expect(await page.getByTestId("work-screen").count()).toBe(0);
  });
});
