// Closing a shift in Chromium: the packed interface on the real development
// host, paired with the back-office test server and signed in. An open box
// with codes blocks the close; once it is closed, the missed plan asks for a
// deviation reason, the closure with that reason reaches the server once,
// the empty open box is gone and the shift leaves the list.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { SHIFT_CLOSURES_PATH } from "../src/link/sync/engine";
import { SHIFT_CLOSURE_EVIDENCE_PATH } from "../src/link/sync/closures";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { pair, scanShiftForm, signInOperator, stationDb, storeHardware, typeScan, waitForBox } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: 3, plannedQty: 100 });
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const code = (serial: string) => `01${GTIN}21${serial}`;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const dialog = (name: string) => page.getByRole("dialog", { name });

const scan = (text: string) => typeScan(page, text);

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  printer = await startTcpPrinter();
  station = await openStation(browser, bo);
  page = station.page;
  db = stationDb(station);
  await storeHardware(db, {
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  await scanShiftForm(page, SHIFT, scan);
  await waitForBox(page, 0, 3);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await printer?.close();
  await bo?.close();
});

describe("closing the shift", () => {
  it("is blocked by an open box with codes, asks for the deviation reason, and delivers the closure once", async () => {
    for (const serial of ["CLS-1", "CLS-2"]) {
      await scan(code(serial));
      await page.getByTestId("journal-row").filter({ hasText: serial }).first().waitFor(EVENT);
    }
    const footer = page.getByTestId("work-footer");
    await footer.getByRole("button", { name: R.work.closeShift, exact: true }).click();
    const refused = dialog(R.work.closeFailed);
    await refused.getByText(R.work.closeOpenBox).waitFor(EVENT);
    await refused.getByRole("button", { name: R.work.stay, exact: true }).click();
    expect(await db.all("SELECT COUNT(*) AS n FROM shift_close_outbox")).toEqual([{ n: 0 }]);

    // The box closes with its two codes; its label prints and the next, empty box opens.
    await button(R.box.close).click();
    await printer.received(1);
    await waitForBox(page, 0, 3);

    await footer.getByRole("button", { name: R.work.closeShift, exact: true }).click();
    const ask = dialog(R.work.closeReasonTitle);
    await ask.waitFor(EVENT);
    await ask.getByRole("radio", { name: R.work.closeReasons.planned_quantity_error }).check();
    await ask.getByRole("button", { name: R.work.closeReasonConfirm, exact: true }).click();

    await footer.waitFor({ state: "detached", ...EVENT });
    // A paired station holds offline grants (observation mode at least), so
    // its close is decided under them and travels as evidence: the closure
    // is the envelope's payload.
    const closurePosts = () => [SHIFT_CLOSURES_PATH, SHIFT_CLOSURE_EVIDENCE_PATH].flatMap((path) => bo.control.requests({ method: "POST", path }));
    await expect.poll(() => closurePosts().length, EVENT).toBe(1);
    const sent = JSON.parse(closurePosts()[0]!.body) as { payload?: unknown };
    expect(sent.payload ?? sent).toMatchObject({ shiftId: SHIFT, plannedQtySnapshot: 100, actualQty: 2, closedBoxCount: 1, reasonCode: "planned_quantity_error" });
    // The empty box opened after the close went with the shift.
    expect(await db.all("SELECT COUNT(*) AS n FROM boxes_mirror WHERE shift_id = ? AND closed_at IS NULL", [SHIFT])).toEqual([{ n: 0 }]);
    await expect.poll(async () => (await db.all("SELECT event_id FROM shift_close_outbox")).length, EVENT).toBe(0);
    // Back on the list, without the closed shift.
    await page.locator(`[data-shift-id="${W.shifts.aggregationWithPallets}"]`).waitFor(EVENT);
    await expect.poll(() => page.locator(`[data-shift-id="${SHIFT}"]`).count(), EVENT).toBe(0);
  });
});
