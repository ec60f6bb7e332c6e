// Operator sign-in in Chromium: the packed interface on the real
// development host, paired with the real back-office test server, signing
// operators in by personnel number and PIN and by a badge typed by a
// keyboard-wedge scanner.
import { pbkdf2Sync } from "node:crypto";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { demoSeed, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { catalogues } from "../src/foundation/texts";
import { EVENT, openStation, type Station } from "./stationPage";
import { keypad as keypadOn } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const TENANT = seed.tenants![0]!.id;
const L = catalogues.ru.login;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  const field = page.getByLabel(catalogues.ru.enroll.code, { exact: true });
  await field.fill(secrets.pairingCode);
  await field.press("Enter");
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
});
afterAll(async () => {
  await station?.close();
  await browser?.close();
  await bo?.close();
});
beforeEach(() => bo.control.clearFaults());

const rosterRequests = () => bo.control.requests({ method: "GET", path: "/station/operators" });
const button = (name: string) => page.getByRole("button", { name, exact: true });
const message = () => page.locator(".login-screen__message [role=alert]");

const keypad = (name: string, digits: string) => keypadOn(page, name, digits);

async function signInWithPin(login: string, pin: string) {
  await button(L.useLogin).click();
  await keypad(L.loginKeypad, login);
  await button(L.next).click();
  await keypad(L.pinKeypad, pin);
  await button(L.submit).click();
}

async function expectMessage(text: string) {
  await page.locator(".login-screen__message [role=alert]", { hasText: text }).waitFor(EVENT);
  expect(await message().textContent()).toBe(text);
}

async function signOut() {
  await button(catalogues.ru.operatorSwitch.action).click();
  await page.waitForSelector("[data-screen=login]", EVENT);
}

async function settleOnline() {
  // Coming back online refreshes the roster once; wait for it before counting.
  const before = rosterRequests().length;
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await expect.poll(() => rosterRequests().length, EVENT).toBe(before + 1);
}

describe("signing in", () => {
  it("signs the seeded operator in with the personnel number typed without its leading zeros", async () => {
    await signInWithPin("1", secrets.operator.pin);
    const operator = page.getByTestId("operator-status");
    await operator.waitFor(EVENT);
    expect(await operator.textContent()).toContain(secrets.operator.name);
    await signOut();
  });

  it("refuses a wrong PIN offline without a single request to the server", async () => {
    await page.evaluate(() => window.dispatchEvent(new Event("offline")));
    await page.waitForSelector("[data-screen=login][data-online=false]", EVENT);
    bo.control.clearRequests();
    await signInWithPin("1", "111111");
    await expectMessage(L.wrong);
    expect(bo.control.requests({})).toEqual([]);
    await button(L.back).click();
    await button(L.back).click();
    await settleOnline();
  });

  it("asks for the roster exactly once after a wrong PIN online", async () => {
    bo.control.clearRequests();
    await signInWithPin("1", "111111");
    await expectMessage(L.wrong);
    expect(rosterRequests()).toHaveLength(1);
    await button(L.back).click();
    await button(L.back).click();
  });

  it("never signs an inactive operator in, also after the roster refresh brought them", async () => {
    await bo.control.seed({ operators: [{ operatorId: "op-gone", tenantId: TENANT, name: "Oleg Sidorov", login: "002", role: "operator", pin: "4321", active: false }] });
    bo.control.clearRequests();
    await signInWithPin("2", "4321");
    await expectMessage(L.wrong);
    expect(rosterRequests()).toHaveLength(1);
    expect(await page.getByTestId("operator-status").count()).toBe(0);
    await button(L.back).click();
    await button(L.back).click();
  });

  it("signs in by a badge scanned through the keyboard wedge", async () => {
    await page.locator("body").click({ position: { x: 2, y: 2 } });
    await page.keyboard.type(secrets.operator.badge);
    await page.keyboard.press("Enter");
    const operator = page.getByTestId("operator-status");
    await operator.waitFor(EVENT);
    expect(await operator.textContent()).toContain(secrets.operator.name);
    await signOut();
  });

  it("never matches a hash of 9,999 iterations, even for the right PIN", async () => {
    const salt = Buffer.alloc(16, 5);
    const digest = pbkdf2Sync("7777", salt, 9_999, 32, "sha256");
    const weak = ["pbkdf2", "sha256", "9999", salt.toString("base64"), digest.toString("base64")].join("$");
    const items = [{ operatorId: "op-weak", name: "Weak Hash", login: "077", role: "operator", pinHash: weak, badgeHash: null, active: true }];
    bo.control.fault({ method: "GET", path: "/station/operators", status: 200, body: { items } });
    await signInWithPin("77", "7777");
    // The refreshed roster leaves the malformed entry out, so the number is unknown.
    await expectMessage(L.wrong);
    expect(await page.getByTestId("operator-status").count()).toBe(0);
    expect(station.errors).toEqual([]);
  });
});
