// The conflicts screen in Chromium: the packed interface on the real
// development host, paired with the back-office test server and signed in.
// Conflicts reach the station's database the way the sync engine keeps
// them; their review on the server goes through the status reconciliation
// against the same database.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { connectDevhost, disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { conflictTime } from "../src/host/screens/conflicts";
import { createStationApiClient } from "../src/link/api";
import { CONFLICT_STATUS_PATH, recordConflicts, reconcileConflictStatus } from "../src/link/sync";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let db: StationDb;

const hash = (n: number) => n.toString(16).padStart(64, "0");
const at = (minute: number) => `2026-03-01T08:${String(minute).padStart(2, "0")}:00.000Z`;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  const field = page.getByLabel(R.enroll.code, { exact: true });
  await field.fill(secrets.pairingCode);
  await field.press("Enter");
  await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
  await button(R.login.useLogin).click();
  await keypad(R.login.loginKeypad, "1");
  await button(R.login.next).click();
  await keypad(R.login.pinKeypad, secrets.operator.pin);
  await button(R.login.submit).click();
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
  connectDevhost({ url: station.host.url, token: station.host.token });
  db = createStationDb();
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const list = () => page.getByRole("list", { name: R.conflicts.items });
const pager = () => page.getByRole("navigation", { name: R.conflicts.pagination });
const pageText = (p: number, count: number) => R.conflicts.page.replace("{{page}}", String(p)).replace("{{pageCount}}", String(count));
const cardOf = (n: number) => page.locator(`[data-code-hash="${hash(n)}"]`);

async function keypad(name: string, digits: string) {
  const pad = page.getByRole("group", { name });
  for (const d of digits) await pad.getByRole("button", { name: d, exact: true }).click();
}

async function openConflicts() {
  await button(R.shell.conflicts).click();
  await page.getByRole("heading", { name: R.conflicts.title }).waitFor(EVENT);
}

describe("the conflicts screen", () => {
  it("shows five conflicts on three pages, newest first, with the kept terminal, its time and the lost items", async () => {
    // Codes 1 to 4 are stored here; code 5 is no longer on this device.
    for (let n = 1; n <= 4; n++) {
      await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, 'shift-x', '04601234567893', ?, ?)", [hash(n), `SER${n}`, at(n)]);
    }
    for (let n = 1; n <= 5; n++) {
      await recordConflicts(db, [{ codeHash: hash(n), winningTerminalId: n === 5 ? null : `Терминал ${n}`, winningScannedAt: at(n) }], at(10 + n));
    }

    await openConflicts();
    await page.locator("[data-screen=conflicts][data-state=loaded]").waitFor(EVENT);
    expect(await page.locator("[data-screen=conflicts]").textContent()).toBe(R.conflicts.explanation);
    expect(await pager().textContent()).toContain(pageText(1, 3));
    expect(await list().locator("li").evaluateAll((items) => items.map((i) => i.getAttribute("data-code-hash")))).toEqual([hash(5), hash(4)]);

    // A null terminal reads "—"; the code no longer stored has no item.
    const fifth = cardOf(5);
    expect(await fifth.textContent()).toContain(R.conflicts.unknownItem);
    const kept = R.conflicts.wonBy.replace("{{terminal}}", "—").replace("{{time}}", conflictTime(at(5), "ru"));
    await fifth.getByRole("group", { name: kept, exact: true }).waitFor(EVENT);
    expect(await fifth.textContent()).toContain(R.conflicts.recovery);
    expect(await cardOf(4).textContent()).toContain("04601234567893 SER4");
    expect(await cardOf(4).getByRole("group").getAttribute("aria-label")).toBe(
      R.conflicts.wonBy.replace("{{terminal}}", "Терминал 4").replace("{{time}}", conflictTime(at(4), "ru")),
    );

    await pager().getByRole("button", { name: R.conflicts.nextPage }).click();
    await pager().getByText(pageText(2, 3)).waitFor(EVENT);
    await pager().getByRole("button", { name: R.conflicts.nextPage }).click();
    await pager().getByText(pageText(3, 3)).waitFor(EVENT);
    await cardOf(1).waitFor(EVENT);
    expect(await list().locator("li").count()).toBe(1);
    expect(await pager().getByRole("button", { name: R.conflicts.nextPage }).isDisabled()).toBe(true);
  });

  it("follows a list that shrank: a page beyond the last shows the last", async () => {
    // On page 3 of 3, four conflicts are reviewed on the server: one is left.
    const status = bo.control.fault({ method: "POST", path: CONFLICT_STATUS_PATH, body: { reviewedCodeHashes: [2, 3, 4, 5].map(hash) }, times: 1 });
    const apiKey = (JSON.parse(station.stationJson().text) as { api_key: string }).api_key;
    await reconcileConflictStatus(db, createStationApiClient({ machineId: "e2e", serverUrl: bo.url, apiKey }));
    bo.control.removeFault(status);
    expect((await db.all<{ code_hash: string }>("SELECT code_hash FROM conflicts_mirror")).map((r) => r.code_hash)).toEqual([hash(1)]);

    // Asked for page 2, the screen gets page 1 of 1 and the pager follows.
    await pager().getByRole("button", { name: R.conflicts.previousPage }).click();
    await pager().getByText(pageText(1, 1)).waitFor(EVENT);
    await cardOf(1).waitFor(EVENT);
    expect(await pager().getByRole("button", { name: R.conflicts.previousPage }).isDisabled()).toBe(true);

    await db.run("DELETE FROM conflicts_mirror");
    await button(R.conflicts.back).click();
    await page.getByRole("heading", { name: R.conflicts.title }).waitFor({ ...EVENT, state: "detached" });
    await openConflicts();
    await page.getByText(R.conflicts.empty, { exact: true }).waitFor(EVENT);
    expect(await list().count()).toBe(0);
    await button(R.conflicts.back).click();
    await button(R.shell.conflicts).waitFor(EVENT);
    expect(station.errors).toEqual([]);
  });
});
