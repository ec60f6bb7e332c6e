// Box reconciliation in Chromium: the packed interface on the real
// development host, paired with the back-office test server, signed in and
// working in the seeded aggregation shift. The sync pill opens the
// reconciliation dialog; "check now" audits the shift against the server,
// and a pause with a discrepancy leaves its notice in the footer. Box rows
// are put into the station's database through the same development host.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import type { AtomicStatementInput, StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { pair, scanShiftForm, signInOperator, stationDb } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const SCREENSHOTS = join(__dirname, "..", "test-results");

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let db: StationDb;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const dialog = () => page.getByRole("dialog", { name: R.boxReconciliation.title });

async function scan(text: string) {
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

async function counter(name: string): Promise<string | null> {
  return dialog().locator(`.station-box-reconciliation-counters [data-counter=${name}] dd`).textContent();
}

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  // The shift's form is looked up in the listed shifts: scan once it is listed.
  await scanShiftForm(page, SHIFT, scan);
  await page.getByRole("heading", { name: bo.control.state.shifts.get(SHIFT)!.number! }).waitFor(EVENT);
  db = stationDb(station);
  mkdirSync(SCREENSHOTS, { recursive: true });
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
});

// Delivered boxes of another terminal, with their labels printed: nothing
// of them blocks the floor or waits for delivery.
function deliveredBox(boxId: string, shiftId: string, sscc: string, confirmed: boolean): AtomicStatementInput {
  const now = new Date().toISOString();
  return {
    sql: `INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, sscc, opened_at, closed_at, closed_by, acked_at, print_state,
  confirmed_revision, last_checked_revision, server_reconciled_at)
VALUES (?, ?, 'other-terminal', ?, ?, ?, 'op-1', ?, 'printed', ?, 1, ?)`,
    values: [boxId, shiftId, sscc, now, now, now, confirmed ? 1 : 0, now],
  };
}

describe("the box reconciliation dialog", () => {
  it("shows the counters, the lists and the no-connection line, and checks the shift now", async () => {
    // One transaction: the sync engine's own check, running beside the test,
    // would take an unconfirmed box without its issue as due and write the
    // server's reason over the one put here.
    await db.atomic([
      { sql: "INSERT INTO shift_mirror (id, status, mode, product_id, number) VALUES ('e2e-other-shift', 'active', 'production', 'p', '7-01')" },
      deliveredBox("e2e-box-1", SHIFT, "146000000000000011", true),
      deliveredBox("e2e-box-2", SHIFT, "146000000000000028", false),
      deliveredBox("e2e-box-3", "e2e-other-shift", "146000000000000035", false),
      {
        sql: `INSERT INTO box_reconciliation_issues (box_id, shift_id, status, reason_code, local_item_count, server_item_count, checked_at)
VALUES ('e2e-box-2', ?, 'identity_conflict', 'label_lost_in_space', 12, NULL, ?)`,
        values: [SHIFT, new Date().toISOString()],
      },
    ]);

    await button(R.shell.expandStatusBar).click();
    await page.locator(".station-sync-button").click();
    await dialog().waitFor(EVENT);
    await expect.poll(() => counter("localClosed"), EVENT).toBe("2");
    expect(await dialog().getByTestId("box-reconciliation-scope").textContent()).toBe(R.boxReconciliation.currentShift);
    expect([await counter("delivered"), await counter("confirmed"), await counter("pending"), await counter("issues")]).toEqual(["2", "1", "1", "1"]);
    await dialog().getByText(R.boxReconciliation.automaticRepair).waitFor(EVENT);
    await dialog().getByText("label_lost_in_space").waitFor(EVENT);
    await dialog().getByText("146000000000000028").waitFor(EVENT);
    const otherShift = dialog().locator("[data-shift=e2e-other-shift]");
    expect(await otherShift.textContent()).toContain("7-01");
    await page.screenshot({ path: join(SCREENSHOTS, "box-reconciliation-dialog.png") });

    // Any answer of the server marks it reachable again, so the server goes
    // away first; an answer already on its way may still land after the
    // offline event, so the event goes again until the line stays.
    bo.control.fault({ path: "*", drop: "before" });
    await expect
      .poll(async () => {
        await page.evaluate(() => window.dispatchEvent(new Event("offline")));
        return dialog().getByText(R.boxReconciliation.offlineRetry).isVisible();
      }, EVENT)
      .toBe(true);
    bo.control.clearFaults();
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await dialog().getByText(R.boxReconciliation.automaticRepair).waitFor(EVENT);

    // The server holds neither box of the shift, and the station's history
    // has no scans to send them again: both are left for the operator.
    await dialog().getByRole("button", { name: R.boxReconciliation.checkNow }).click();
    await expect.poll(() => counter("issues"), EVENT).toBe("2");
    const sent = bo.control.requests({ method: "POST", path: "/station/boxes/reconciliation" }).map((r) => JSON.parse(r.body).boxes.map((b: { boxId: string }) => b.boxId));
    expect(sent.flat()).toEqual(expect.arrayContaining(["e2e-box-1", "e2e-box-2"]));
    await dialog().getByText(R.boxReconciliation.reason.replay_evidence_missing).first().waitFor(EVENT);
    await dialog().getByRole("button", { name: R.boxReconciliation.checkNow }).waitFor(EVENT);
    await otherShift.click();
    await expect.poll(() => dialog().getByTestId("box-reconciliation-scope").textContent(), EVENT).toBe("7-01");
    await dialog().getByRole("button", { name: R.boxReconciliation.allShifts }).click();
    await expect.poll(() => counter("localClosed"), EVENT).toBe("3");
    expect(await dialog().getByTestId("box-reconciliation-scope").textContent()).toBe(R.boxReconciliation.wholeDevice);

    await dialog().getByRole("button", { name: R.boxReconciliation.close }).click();
    await dialog().waitFor({ state: "detached", ...EVENT });
  });

  it("leaves the discrepancy notice in the footer when the shift is paused", async () => {
    await button(R.work.pause).click();
    await page.getByTestId("floor-footer-notice").getByText(R.boxReconciliation.pauseIssues).waitFor(EVENT);
  });

  it("leaves the pending notice when the server cannot be reached for the check", async () => {
    // The server is out of reach before the box is there, so no check of the
    // engine's own can answer for it first.
    bo.control.fault({ method: "POST", path: "/station/boxes/reconciliation", drop: "before" });
    await db.atomic([
      { sql: "DELETE FROM box_reconciliation_issues" },
      { sql: "DELETE FROM boxes_mirror WHERE box_id LIKE 'e2e-box-%'" },
      deliveredBox("e2e-box-4", SHIFT, "146000000000000042", false),
    ]);
    await scanShiftForm(page, SHIFT, scan);
    await page.getByRole("heading", { name: bo.control.state.shifts.get(SHIFT)!.number! }).waitFor(EVENT);
    await button(R.work.pause).click();
    await page.getByTestId("floor-footer-notice").getByText(R.boxReconciliation.pausePending).waitFor(EVENT);
  });
});
