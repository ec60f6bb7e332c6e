// Device replacement in Chromium on the real development host and the test
// server, polls nudged with the browser's `online` event. The station is
// paired, so its scans travel as grant evidence; they are held by failing
// the evidence route. Four runs, each on a freshly paired station:
//   1. a plan drains a station in a shift: the work screen gives way to the
//      drain screen, the shift is resumed under the drain status line, the
//      reports follow what the server holds, and a close keeps the station
//      in replacement;
//   2. a host killed while the readiness route hangs sends the same
//      request, body and id, after its restart;
//   3. a station that stored an intent but never its report, while the
//      server moved to a newer intent, reports the stored one and then
//      takes the newer one;
//   4. a cancel lets new work start again and fetches grants again.
import { dirname } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { startDevhostAt, type DevhostProcess } from "../test/devhost-process";
import { connectDevhost, disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { ownershipDigest } from "../src/link/credentialGeneration";
import { INTENT_PATH, READINESS_PATH, readReplacementDrain } from "../src/link/replacement";
import { EVIDENCE_SCANS_PATH } from "../src/link/sync/evidenceBatch";
import { SYNC_SCANS_PATH } from "../src/link/sync/engine";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { EVENT, openStation, routeOriginTo, type Station } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { enterPairingCode, signInOperator, stationDb, storeHardware, typeScan } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: 12 });
const TENANT = seed.tenants![0]!.id;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const code = (serial: string) => `01${GTIN}21${serial}`;
// The sync engine is nudged every 15 s and its retries wait up to 60 s.
const DELIVERY = { timeout: 240_000, interval: 500 };
const DEVICE_GRANTS = "SELECT grant_id FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'device'";

let browser: Browser;
let bo: Backoffice;
let printer: TcpPrinter;
let station: Station | undefined;
let restarted: DevhostProcess | undefined;
let page: Page;
let db: StationDb;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const resumeLabel = (id: string) => R.replacement.resume.replace("{{id}}", id);
const drainHeading = () => page.getByRole("heading", { name: R.replacement.title, exact: true });
const online = () => page.evaluate(() => window.dispatchEvent(new Event("online")));
const deviceId = () => (JSON.parse(station!.stationJson().text) as { device_id: string }).device_id;
const reports = () => bo.control.replacement.reports.filter((r) => r.deviceId === deviceId());
const counter = (channel: string) => page.locator(`[data-channel="${channel}"] dd`);

const scan = (text: string) => typeScan(page, text);

async function signIn() {
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await signInOperator(page, secrets.operator.pin, secrets.operator.login);
}

/** A new station on a new profile, paired and signed in, at the task list; the server as seeded, with strict grants. */
async function freshStation() {
  disconnect();
  await restarted?.stop();
  restarted = undefined;
  await station?.close();
  await bo.control.reset(seed);
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  station = await openStation(browser, bo);
  page = station.page;
  db = stationDb(station);
  await storeHardware(db, {
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
  await enterPairingCode(page, secrets.pairingCode);
  await signIn();
  await page.locator(`[data-shift-id="${SHIFT}"]`).waitFor(EVENT);
}

async function enterShift() {
  await scan(`dorvane:shift:v1:${SHIFT}`);
  await page.getByTestId("box-readout").waitFor(EVENT);
}

/** Nudges the watcher until `read` holds. */
async function pollUntil<T>(read: () => T | Promise<T>, done: (value: T) => boolean): Promise<T> {
  let value = await read();
  await expect
    .poll(async () => {
      await online();
      value = await read();
      return done(value);
    }, { timeout: 120_000, interval: 1_000 })
    .toBe(true);
  return value;
}

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  printer = await startTcpPrinter();
});
afterAll(async () => {
  disconnect();
  await restarted?.stop();
  await station?.close();
  await browser?.close();
  await printer?.close();
  await bo?.close();
});

describe("1: draining a station in a shift", () => {
  it("gives way to the drain screen with the held scans, resumes the shift under the status line, follows the deliveries and stays replaced after a close", async () => {
    await freshStation();
    await enterShift();
    const held = [bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 500 }), bo.control.fault({ path: SYNC_SCANS_PATH, status: 500 })];
    for (const serial of ["RPL-1", "RPL-2", "RPL-3"]) {
      await scan(code(serial));
      await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain(serial);
    }

    bo.control.replacement.plan(deviceId());
    await online();
    await drainHeading().waitFor(EVENT);
    await expect.poll(() => counter("scans").textContent(), EVENT).toBe("3");
    const first = await pollUntil(reports, (r) => r.length > 0);
    expect(first[0]!.body.pending).toMatchObject({ scans: 3 });
    expect((first[0]!.response.eligibility as { reasons: string[] }).reasons).toContain("pending_scans");
    expect(page.getByText(R.replacement.hint, { exact: true })).toBeTruthy();

    // The shift is named as the task list names it: by its number.
    await button(resumeLabel(shift.number!)).click();
    await page.getByTestId("box-readout").waitFor(EVENT);
    await expect.poll(() => page.locator(".replacement-status-line").textContent(), EVENT).toBe(`${R.replacement.title} — ${R.replacement.hint}`);

    for (const id of held) bo.control.removeFault(id);
    await expect.poll(async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM outbox"))[0]!.n), DELIVERY).toBe(0);
    const delivered = await pollUntil(reports, (r) => (r.at(-1)!.body.pending as { scans: number }).scans === 0);
    const last = delivered.at(-1)!;
    expect((last.response.eligibility as { reasons: string[] }).reasons).toContain("active_tasks");
    expect((last.response.eligibility as { reasons: string[] }).reasons).not.toContain("pending_scans");

    const tombstone = bo.control.replacement.end(deviceId(), "closed");
    await pollUntil(() => readReplacementDrain(db), (row) => row?.closureAcknowledgedAt !== null && row?.state === "closed");
    expect(bo.control.replacement.acknowledgements.map((a) => a.body)).toEqual([{ requestId: expect.any(String), tombstone }]);
    // A closed station has been replaced: the drain goes on.
    await online();
    await expect.poll(() => page.locator(".replacement-status-line").count(), EVENT).toBe(1);
    expect(station!.errors).toEqual([]);
  });
});

describe("2: a kill while the readiness route hangs", () => {
  it("sends the same request id and body after the restart", async () => {
    await freshStation();
    const hang = bo.control.fault({ path: READINESS_PATH, hang: true });
    bo.control.replacement.plan(deviceId());
    const sent = () => bo.control.requests({ method: "POST", path: READINESS_PATH });
    await pollUntil(sent, (r) => r.length > 0);
    const before = sent()[0]!.body;
    const root = dirname(station!.host.configHome);
    disconnect();
    await station!.host.kill();
    bo.control.removeFault(hang);
    bo.control.dropHung();

    restarted = await startDevhostAt(root);
    connectDevhost({ url: restarted.url, token: restarted.token });
    db = createStationDb();
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.goto(`${restarted.url}/#devhost-token=${restarted.token}`);
    const login = await page.waitForSelector("[data-screen=login]", EVENT);
    expect(login).toBeTruthy();
    await pollUntil(sent, (r) => r.length > 1 && r.at(-1)!.status === 200);
    const after = sent().at(-1)!.body;
    expect(after).toBe(before);
    expect(JSON.parse(after).requestId).toBe(JSON.parse(before).requestId);
    await expect.poll(async () => (await readReplacementDrain(db))?.acknowledgedAt ?? null, EVENT).not.toBeNull();
  });
});

describe("3: a newer intent before the first report", () => {
  it("reports the stored intent, and takes the newer one once that report is answered", async () => {
    await freshStation();
    // The station stored the first intent and stopped before its report:
    // the row as the drain leaves it, with no report.
    const older = bo.control.replacement.plan(deviceId());
    const apiKey = (JSON.parse(station!.stationJson().text) as { api_key: string }).api_key;
    await db.run(
      `INSERT INTO device_replacement_drain (id, intent_id, intent_json, tenant_id, device_id, credential_epoch, credential_ownership)
       VALUES (1, ?, ?, ?, ?, ?, ?)`,
      [older.intentId, JSON.stringify(older), TENANT, deviceId(), older.credentialEpoch, await ownershipDigest(apiKey)],
    );
    const newer = bo.control.replacement.plan(deviceId());
    await pollUntil(reports, (r) => r.length > 0);
    expect(reports()[0]!.body.intentId).toBe(older.intentId);
    expect((reports()[0]!.response.eligibility as { reasons: string[] }).reasons).toContain("facts_changed");
    await pollUntil(() => readReplacementDrain(db), (row) => row?.intentId === newer.intentId);
    await pollUntil(reports, (r) => r.some((x) => x.body.intentId === newer.intentId));
    expect(bo.control.requests({ method: "GET", path: INTENT_PATH }).some((r) => r.search === `?knownIntentId=${older.intentId}`)).toBe(true);
    await drainHeading().waitFor(EVENT);
  });
});

describe("4: a cancelled replacement", () => {
  it("after the acknowledgement lets new work start and fetches the device grant again", async () => {
    await freshStation();
    await expect.poll(() => bo.control.requests({ method: "POST", path: "/station/grants/v1/device" }).length, EVENT).toBeGreaterThan(0);
    bo.control.replacement.plan(deviceId());
    await online();
    await drainHeading().waitFor(EVENT);
    await expect.poll(async () => (await db.all(DEVICE_GRANTS)).length, EVENT).toBe(0);
    const asked = bo.control.requests({ method: "POST", path: "/station/grants/v1/device" }).length;
    bo.control.replacement.end(deviceId(), "cancelled");
    await pollUntil(() => readReplacementDrain(db), (row) => row?.closureAcknowledgedAt != null);
    await page.locator(`[data-shift-id="${SHIFT}"]`).waitFor(EVENT);
    await expect.poll(() => bo.control.requests({ method: "POST", path: "/station/grants/v1/device" }).length, EVENT).toBeGreaterThan(asked);
    await expect.poll(async () => (await db.all(DEVICE_GRANTS)).length, EVENT).toBe(1);
    await enterShift();
    expect(await db.all("SELECT task_id FROM offline_grant_task_admissions")).toEqual([{ task_id: SHIFT }]);
    expect(station!.errors).toEqual([]);
  });
});
