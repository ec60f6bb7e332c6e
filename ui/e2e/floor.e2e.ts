// The floor in Chromium: the packed interface on the real development host,
// paired with the back-office test server and signed in, picking shifts from
// the list and by their scanned forms. The keep-awake calls are read from the
// page's requests to the native side's command endpoint; the station's
// database is reached through the same development host.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { buildSscc } from "../src/devices/codes";
import { readBlockingBoxPrint } from "../src/floor/boxes";
import { catalogues } from "../src/foundation/texts";
import { SYNC_SCANS_PATH } from "../src/link/sync/engine";
import { EVENT, openStation, type Station } from "./stationPage";
import { pair, signInOperator, stationDb } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
const awake: boolean[] = [];

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/ipc/set_system_awake") awake.push((JSON.parse(request.postData() ?? "{}") as { awake: boolean }).awake);
  });
  await pair(page, secrets.pairingCode);
  await signIn();
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const card = (id: string) => page.locator(`[data-shift-id="${id}"]`);
const number = (id: string) => bo.control.state.shifts.get(id)!.number!;

async function signIn() {
  await signInOperator(page, secrets.operator.pin);
  // With a shift active the status bar (and the operator in it) is collapsed.
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
}

async function scan(text: string) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

// Pausing with every scan delivered leaves without asking.
async function backToList() {
  await button(R.work.pause).click();
  await card(W.shifts.aggregation).waitFor(EVENT);
}

describe("the floor", () => {
  it("lists the seeded shifts with their statuses", async () => {
    await card(W.shifts.aggregation).waitFor(EVENT);
    expect(await card(W.shifts.aggregation).getAttribute("data-status")).toBe("active");
    expect(await card(W.shifts.aggregation).textContent()).toContain(R.shifts.active);
    expect(await card(W.shifts.aggregationWithPallets).textContent()).toContain(R.shifts.notStarted);
  });

  it("enters a shift by its scanned form, keeps the station awake across an operator change, and lets it go on leaving", async () => {
    await scan(`dorvane:shift:v1:${W.shifts.aggregation}`);
    await page.getByRole("heading", { name: number(W.shifts.aggregation) }).waitFor(EVENT);
    await expect.poll(() => awake, EVENT).toEqual([true]);

    await button(R.shell.expandStatusBar).click();
    await button(R.operatorSwitch.action).click();
    await page.getByRole("dialog", { name: R.operatorSwitch.confirmTitle }).getByRole("button", { name: R.operatorSwitch.confirm }).click();
    await page.waitForSelector("[data-screen=login]", EVENT);
    await signIn();
    await page.getByRole("heading", { name: number(W.shifts.aggregation) }).waitFor(EVENT);
    expect(awake).toEqual([true]);

    await backToList();
    await expect.poll(() => awake, EVENT).toEqual([true, false]);
  });

  it("refuses a closed shift's form", async () => {
    // Two shifts a page: the seed lists the validation shift third.
    await button(R.shifts.nextPage).click();
    await card(W.shifts.validation).waitFor(EVENT);
    bo.control.shiftEntry.close(W.shifts.validation);
    await button(R.shifts.refresh).click();
    // The list leaves out closed shifts, so the card going is the refreshed
    // list arriving; a form scanned before it would meet the shift still open.
    await card(W.shifts.validation).waitFor({ ...EVENT, state: "detached" });
    await scan(`dorvane:shift:v1:${W.shifts.validation}`);
    await page.getByText(R.shifts.barcodeClosed).waitFor(EVENT);
    await button(R.shifts.previousPage).click();
    await card(W.shifts.aggregation).waitFor(EVENT);
  });

  it("rejoins offline while the server is down, and shows a 403 as the server's refusal", async () => {
    bo.control.fault({ method: "POST", path: "/shifts/:id/enter", drop: "before", times: 1 });
    await card(W.shifts.aggregation).getByRole("button", { name: R.shifts.rejoin }).click();
    await page.getByRole("heading", { name: number(W.shifts.aggregation) }).waitFor(EVENT);
    await backToList();

    bo.control.fault({ method: "POST", path: "/shifts/:id/enter", status: 403, body: { message: "The shift is being worked on another station.", code: "SHIFT_ENTRY_HELD" }, times: 1 });
    await card(W.shifts.aggregation).getByRole("button", { name: R.shifts.rejoin }).click();
    await page.getByText("The shift is being worked on another station.").waitFor(EVENT);
    expect(await page.getByRole("heading", { name: number(W.shifts.aggregation) }).count()).toBe(0);
  });

  it("a box still waiting for its label blocks the shift, and sync stays paused until the restore succeeds", async () => {
    const db = stationDb(station);
    const deviceId = (JSON.parse(station.stationJson().text) as { device_id: string }).device_id;
    expect(deviceId).toBeTruthy();
    const shift = W.shifts.aggregation;
    const [mirror] = await db.all<{ issuer_prefix: string }>("SELECT issuer_prefix FROM shift_mirror WHERE id = ?", [shift]);
    expect(mirror?.issuer_prefix).toBeTruthy();
    // Until the box stands in the dialog, any delivery of it fails and leaves it undelivered.
    bo.control.fault({ method: "POST", path: SYNC_SCANS_PATH, status: 503 });
    // The shift's bundle lost its box label template (stored before templates came
    // with it) while its last closed box waited for the label.
    const closedAt = new Date().toISOString();
    await db.run("UPDATE shift_mirror SET box_label_template_spec = NULL WHERE id = ?", [shift]);
    await db.run(
      `INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, sscc, opened_at, closed_at, closed_by, print_state)
VALUES ('e2e-blocked-box', ?, ?, ?, ?, ?, 'op-1', 'pending')`,
      [shift, deviceId, buildSscc(0, mirror!.issuer_prefix, 990_001), closedAt, closedAt],
    );

    expect(await readBlockingBoxPrint(db, shift, deviceId)).toMatchObject({ boxId: "e2e-blocked-box" });

    await card(shift).getByRole("button", { name: R.shifts.rejoin }).click();
    const dialog = page.getByRole("dialog", { name: R.box.printRecovery.restoreFailed });
    await dialog.waitFor(EVENT);
    expect(await dialog.getByTestId("blocked-sscc").textContent()).toBe(buildSscc(0, mirror!.issuer_prefix, 990_001));
    expect(await dialog.getByRole("button", { name: R.box.printRecovery.backToShifts }).isDisabled()).toBe(true);

    // Entered, so the sync engine is paused and idle: nothing is delivered from here on.
    bo.control.clearFaults();
    const delivered = () => bo.control.requests({ method: "POST", path: SYNC_SCANS_PATH }).length;
    const before = delivered();
    bo.control.fault({ method: "GET", path: "/shifts/:id/reference-bundle", status: 503, times: 1 });
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await dialog.getByRole("button", { name: R.box.printRecovery.retryRestore }).click();
    await dialog.getByText(R.shifts.serverUnavailable).waitFor(EVENT);
    expect(delivered()).toBe(before);

    await dialog.getByRole("button", { name: R.box.printRecovery.retryRestore }).click();
    await page.getByRole("heading", { name: number(shift) }).waitFor(EVENT);
    await expect.poll(delivered, EVENT).toBeGreaterThan(before);
    await expect
      .poll(async () => (await db.all<{ acked_at: string | null }>("SELECT acked_at FROM boxes_mirror WHERE box_id = 'e2e-blocked-box'"))[0]?.acked_at ?? null, EVENT)
      .not.toBeNull();
    // The work screen takes the box's label up first: its print recovery
    // covers the screen, naming the box that waited.
    const labelFlow = page.locator(".dv-full-screen-dialog__body");
    await labelFlow.getByText(R.box.printRecovery.errors.interrupted).waitFor(EVENT);
    expect((await labelFlow.textContent())?.replace(/\s/g, "")).toContain(buildSscc(0, mirror!.issuer_prefix, 990_001));
  });
});
