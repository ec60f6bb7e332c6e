// The offline grant readiness of entering a shift, in Chromium on the real
// development host with the back-office test server: the seeded shift is
// entered online under strict grants; a rejoin with the server away after
// the wall clock went 10 minutes back, or after a new boot, is refused with
// the clock text until the server is back and the `online` refresh anchors
// the clock again; a strict task grant outside its window is refused with
// the permission text; an observe-mode station works on and the shift list
// shows the observation notice. The station speaks Russian; the English
// texts are the same keys of the catalogue.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { sampleGrantClock } from "../src/link/grantClock";
import { type SqlValue, type StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { pair, signInOperator, stationDb } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;
const ACTIVE = SHIFT_WORLD.shifts.aggregation;
const PLANNED = SHIFT_WORLD.shifts.aggregationWithPallets;
const TENANT = seed.tenants![0]!.id;
const HOUR = 3_600_000;
const OTHER_BOOT = "0f0e0d0c-0b0a-4908-8706-050403020100";
const FRESH_WINDOW = { startOffsetMs: 0, lengthMs: 8 * HOUR };

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let db: StationDb;
let dir: string;
let clockFile: string;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const card = (id: string) => page.locator(`li[data-shift-id="${id}"]`);
const workScreen = (id: string) => page.locator(`[data-testid=work-screen][data-shift-id="${id}"]`);
const count = async (sql: string, params: readonly SqlValue[] = []) => Number((await db.all<{ n: number }>(sql, params))[0]!.n);
const admissions = () => count("SELECT COUNT(*) AS n FROM offline_grant_task_admissions");
const setClock = (value: unknown) => writeFileSync(clockFile, JSON.stringify(value));
const policy = (mode: "observe" | "strict") => bo.control.grantIssuer.setPolicy(TENANT, { mode, revision: `policy-${mode}` });
const anchor = async () => (await db.all<{ server_ms: number; boot_id: string }>("SELECT server_ms, boot_id FROM offline_grant_clock"))[0]!;

async function scan(text: string) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

const enter = (shift: string) => scan(`dorvane:shift:v1:${shift}`);

// Pausing with every scan delivered leaves without asking.
async function backToList(shift: string) {
  await button(R.work.pause).click();
  await card(shift).waitFor(EVENT);
}

// A manual refresh of the list clears its last message, so that the text
// seen next is the next entry's.
async function clearMessage() {
  await button(R.shifts.refresh).click();
  await page.getByTestId("task-message").waitFor({ ...EVENT, state: "detached" });
}

/** The refusal of the entry `act` starts, as the shift list shows it; no work screen opened. */
async function refused(shift: string, act: () => Promise<void>, text: string) {
  await act();
  await page.getByTestId("task-message").getByText(text, { exact: true }).waitFor(EVENT);
  expect(await workScreen(shift).count()).toBe(0);
}

/** Every route of the test server fails; the returned call brings it back. */
function serverAway(): () => void {
  const id = bo.control.fault({ path: "*", status: 503 });
  return () => bo.control.removeFault(id);
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "dorvane-grant-screens-"));
  clockFile = join(dir, "clock.json");
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  policy("strict");
  station = await openStation(browser, bo, { args: ["--test-clock", clockFile] });
  page = station.page;
  db = stationDb(station);
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  await card(ACTIVE).waitFor(EVENT);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("entering a shift under offline grants", () => {
  it("enters the seeded shift online under strict grants: task grant and snapshot installed, one admission, the work screen", async () => {
    await enter(ACTIVE);
    await workScreen(ACTIVE).waitFor(EVENT);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_install_state WHERE mode = 'strict'")).toBe(1);
    expect(
      await count(`SELECT COUNT(*) AS n FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task' AND json_extract(grant_json, '$.taskId') = ?`, [ACTIVE]),
    ).toBeGreaterThanOrEqual(1);
    expect(await count(`SELECT COUNT(*) AS n FROM offline_grant_snapshots WHERE task_kind = 'shift' AND task_id = ?`, [ACTIVE])).toBe(1);
    expect(await admissions()).toBe(1);
    expect(await page.getByTestId("offline-grant-notice").count()).toBe(0);
    await backToList(ACTIVE);
  });

  it.each([
    ["the wall clock set 10 minutes back", { wallOffsetMs: -600_000 }],
    ["a new boot", { wallOffsetMs: -600_000, bootId: OTHER_BOOT }],
  ] as [string, { wallOffsetMs: number; bootId?: string }][])("refuses a rejoin with the server away after %s, until the server is back and the online refresh anchors again", async (_name, clock) => {
    const before = await anchor();
    await clearMessage();
    const back = serverAway();
    setClock(clock);
    await refused(ACTIVE, () => card(ACTIVE).getByRole("button", { name: R.shifts.rejoin }).click(), R.shifts.offlineGrantClock);
    expect(await admissions()).toBe(1);

    const configurations = bo.control.requests({ method: "POST", path: "/station/grants/v1/configuration" }).length;
    back();
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    const { bootId } = await sampleGrantClock();
    if (clock.bootId) expect(bootId).not.toBe(before.boot_id);
    await expect
      .poll(async () => {
        const now = await anchor();
        return now.server_ms > before.server_ms && now.boot_id === bootId;
      }, EVENT)
      .toBe(true);
    expect(bo.control.requests({ method: "POST", path: "/station/grants/v1/configuration" }).length).toBeGreaterThan(configurations);
    // Online the anchor holds the server's time, not the wall clock set back.
    expect(Math.abs((await anchor()).server_ms - bo.control.now())).toBeLessThan(HOUR);

    await card(ACTIVE).getByRole("button", { name: R.shifts.rejoin }).click();
    await workScreen(ACTIVE).waitFor(EVENT);
    await backToList(ACTIVE);
  });

  it.each([
    ["expired", { startOffsetMs: -2 * HOUR, lengthMs: HOUR }],
    ["not yet valid", { startOffsetMs: HOUR, lengthMs: HOUR }],
  ])("refuses a strict task grant that is %s with the permission text and records no admission", async (name, window) => {
    bo.control.grantIssuer.setWindows({ task: window });
    const before = await admissions();
    await clearMessage();
    await refused(PLANNED, () => enter(PLANNED), R.shifts.offlineGrantDenied);
    expect(await admissions()).toBe(before);
    expect(await count(`SELECT COUNT(*) AS n FROM offline_grant_task_admissions WHERE task_id = ?`, [PLANNED])).toBe(0);
    // The grant the entry was refused under is the one with this window.
    const [grant] = await db.all<{ notBefore: number; completeNotAfter: number }>(
      `SELECT json_extract(grant_json, '$.notBefore') AS notBefore, json_extract(grant_json, '$.completeNotAfter') AS completeNotAfter
       FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task' AND json_extract(grant_json, '$.taskId') = ?
       ORDER BY installed_sequence DESC LIMIT 1`,
      [PLANNED],
    );
    expect(grant!.completeNotAfter - grant!.notBefore).toBe(window.lengthMs);
    if (name === "expired") expect(grant!.completeNotAfter).toBeLessThan(bo.control.now());
    else expect(grant!.notBefore).toBeGreaterThan(bo.control.now());
  });

  it("lets an observe-mode station work on with an unusable task grant and shows the observation notice", async () => {
    policy("observe");
    bo.control.grantIssuer.setWindows({ task: { startOffsetMs: -2 * HOUR, lengthMs: HOUR } });
    await clearMessage();
    await enter(PLANNED);
    await workScreen(PLANNED).waitFor(EVENT);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_install_state WHERE mode = 'observe'")).toBe(1);
    expect(await count(`SELECT COUNT(*) AS n FROM offline_grant_task_admissions WHERE task_id = ?`, [PLANNED])).toBe(0);
    await backToList(PLANNED);
    await page.getByTestId("offline-grant-notice").getByText(R.shifts.offlineGrantObserve, { exact: true }).waitFor(EVENT);

    // A strict entry with a fresh grant clears the notice.
    policy("strict");
    bo.control.grantIssuer.setWindows({ task: FRESH_WINDOW });
    await enter(ACTIVE);
    await workScreen(ACTIVE).waitFor(EVENT);
    await backToList(ACTIVE);
    expect(await page.getByTestId("offline-grant-notice").count()).toBe(0);
    expect(station.errors).toEqual([]);
  });
});
