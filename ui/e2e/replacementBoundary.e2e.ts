// The end of a device replacement as the two devices meet it, in Chromium
// on the real development host and the test server, polls nudged with the
// browser's `online` event:
//   1. a new device paired with a boundary ten minutes ahead waits: no task
//      can be entered until the server's clock has passed the boundary and
//      a grant refresh brought that time home;
//   2. a replaced device paired again with an evidence recovery purpose
//      reports what it still holds until its scans are delivered;
//   3. a label left unfinished at recovery is finished in the recovery
//      dialog, and no new unit is taken.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { connectDevhost, disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { readReplacementTarget } from "../src/link/replacement";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const TENANT = seed.tenants![0]!.id;
const LINE = seed.lines![0]!.id;
const START = Date.parse("2030-03-01T08:00:00.000Z");
const BOUNDARY_MS = 10 * 60_000;

let browser: Browser;
let bo: Backoffice;
let station: Station | undefined;
let page: Page;
let db: StationDb;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const online = () => page.evaluate(() => window.dispatchEvent(new Event("online")));

async function keypad(name: string, digits: string) {
  const pad = page.getByRole("group", { name });
  for (const d of digits) await pad.getByRole("button", { name: d, exact: true }).click();
}

async function scan(text: string) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

async function signIn() {
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await button(R.login.useLogin).click();
  await keypad(R.login.loginKeypad, secrets.operator.login);
  await button(R.login.next).click();
  await keypad(R.login.pinKeypad, secrets.operator.pin);
  await button(R.login.submit).click();
}

/** A new station on a new profile, paired with `code` and signed in; the server as seeded, strict grants, its clock frozen. */
async function pairedStation(code: () => string) {
  disconnect();
  await station?.close();
  await bo.control.reset(seed);
  bo.control.setTime(START, { frozen: true });
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  station = await openStation(browser, bo);
  page = station.page;
  connectDevhost({ url: station.host.url, token: station.host.token });
  db = createStationDb();
  const field = page.getByLabel(R.enroll.code, { exact: true });
  await field.fill(code());
  await field.press("Enter");
  await signIn();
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
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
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
    await online();
    await waiting.waitFor(EVENT);
    expect(await page.getByTestId("box-readout").count()).toBe(0);
    expect(await db.all("SELECT 1 FROM offline_grant_task_admissions")).toEqual([]);

    // A minute short of the boundary the grant refresh moves the time on, and the device still waits.
    bo.control.advanceTime(BOUNDARY_MS - 60_000);
    await pollUntil(
      async () => (await readReplacementTarget(db))?.fence.serverTime,
      (t) => t === START + BOUNDARY_MS - 60_000,
    );
    await online();
    await waiting.waitFor(EVENT);

    bo.control.advanceTime(60_000);
    await pollUntil(
      async () => (await readReplacementTarget(db))?.fence.serverTime,
      (t) => t === until,
    );
    await pollUntil(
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
