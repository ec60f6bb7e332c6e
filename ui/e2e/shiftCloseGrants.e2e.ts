// Closing a shift under strict offline grants with the server away, in
// Chromium on the real development host: the aggregation shift is entered
// online (its task grant installed), then every route of the test server
// fails. A box fills and prints at a loopback TCP printer, the shift is
// closed: the grant decision and the closure are recorded here. When the
// server is back the closure goes out once as offline evidence; its first
// answer is lost after the server applied it, the resend is the pinned
// envelope byte for byte, and the shift leaves the list.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { SHIFT_CLOSURE_EVIDENCE_PATH, SHIFT_CLOSURES_PATH } from "../src/link/sync/closures";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { pair, scanShiftForm, signInOperator, stationDb, storeHardware, typeScan } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const CAPACITY = 3;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
// No plan: the close asks for no deviation reason.
Object.assign(shift, { boxCapacity: CAPACITY, plannedQty: null });
const TENANT = seed.tenants![0]!.id;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const serials = ["GRC-1", "GRC-2", "GRC-3"];
const code = (serial: string) => `01${GTIN}21${serial}`;
// The sync engine is nudged every 15 s and its retries wait up to 60 s.
const DELIVERY = { timeout: 240_000, interval: 500 };

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;
let away: number;

const progress = (items: number) => R.box.progress.replace("{{items}}", String(items)).replace("{{capacity}}", String(CAPACITY));
const count = async (sql: string, values: string[] = []) => Number((await db.all<{ n: number }>(sql, values))[0]!.n);

const scan = (text: string) => typeScan(page, text);

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  printer = await startTcpPrinter();
  station = await openStation(browser, bo);
  page = station.page;
  db = stationDb(station);
  await storeHardware(db, {
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await printer?.close();
  await bo?.close();
});

describe("closing a shift under grants with the server away", () => {
  it("enters the aggregation shift online under strict grants", async () => {
    await pair(page, secrets.pairingCode);
    await signInOperator(page, secrets.operator.pin, secrets.operator.login);
    await scanShiftForm(page, SHIFT, scan);
    await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_install_state WHERE mode = 'strict'")).toBe(1);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_task_admissions")).toBe(1);
  });

  it("fills a box and closes the shift while every route fails: the decision and the closure are recorded", async () => {
    away = bo.control.fault({ path: "*", status: 503 });
    for (const serial of serials) {
      await scan(code(serial));
      await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain(serial);
      await page.locator("[data-testid=work-screen][data-closing=false]").waitFor(EVENT);
    }
    await printer.received(1);
    await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);

    const footer = page.getByTestId("work-footer");
    await footer.getByRole("button", { name: R.work.closeShift, exact: true }).click();
    await footer.waitFor({ state: "detached", ...EVENT });

    const records = await db.all<{ event_id: string; state: string; actual_qty: number; closed_box_count: number }>(
      "SELECT event_id, state, actual_qty, closed_box_count FROM shift_close_outbox WHERE shift_id = ?",
      [SHIFT],
    );
    expect(records).toEqual([{ event_id: expect.any(String), state: "pending", actual_qty: 3, closed_box_count: 1 }]);
    const decision = await db.all<{ allow: number }>("SELECT json_extract(decision_json, '$.allow') AS allow FROM offline_grant_decisions WHERE event_id = ?", [
      records[0]!.event_id,
    ]);
    expect(decision).toEqual([{ allow: 1 }]);
    // The empty box opened after the box close went with the shift.
    expect(await count("SELECT COUNT(*) AS n FROM boxes_mirror WHERE shift_id = ? AND closed_at IS NULL", [SHIFT])).toBe(0);
    expect(bo.control.sync.closures()).toEqual([]);
  });

  it("back online, delivers the closure once as evidence, resending the pinned envelope after a lost answer; the shift leaves the list", async () => {
    const eventId = (await db.all<{ event_id: string }>("SELECT event_id FROM shift_close_outbox WHERE shift_id = ?", [SHIFT]))[0]!.event_id;
    const drop = bo.control.fault({ path: SHIFT_CLOSURE_EVIDENCE_PATH, drop: "after", times: 1 });
    bo.control.removeFault(away);
    await expect.poll(() => count("SELECT COUNT(*) AS n FROM shift_close_outbox"), DELIVERY).toBe(0);
    await expect.poll(() => count("SELECT COUNT(*) AS n FROM outbox"), DELIVERY).toBe(0);

    const posts = bo.control.requests({ method: "POST", path: SHIFT_CLOSURE_EVIDENCE_PATH });
    const lost = posts.findIndex((p) => p.faultId === drop);
    expect(lost).toBeGreaterThanOrEqual(0);
    const resend = posts[lost + 1]!;
    expect(resend.body).toBe(posts[lost]!.body);
    const envelope = JSON.parse(resend.body) as { batchId: string; payload: { eventId: string; shiftId: string } };
    expect(envelope.batchId).toBe(eventId);
    expect(envelope.payload).toMatchObject({ eventId, shiftId: SHIFT, actualQty: 3, closedBoxCount: 1 });
    const pin = await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [`offline_grant_evidence_pin:shift-close:${eventId}`]);
    expect(pin).toHaveLength(1);
    expect(resend.body).toBe(JSON.stringify(JSON.parse(pin[0]!.value).pin.envelope));

    // Applied once, as evidence only.
    expect(bo.control.sync.closures().map((c) => c.eventId)).toEqual([eventId]);
    expect(bo.control.requests({ method: "POST", path: SHIFT_CLOSURES_PATH })).toEqual([]);
    expect(await db.all("SELECT status FROM shift_mirror WHERE id = ?", [SHIFT])).toEqual([{ status: "closed" }]);
    const scans = bo.control.sync.items().map((i) => (i.record as { code: { serial: string } | null }).code?.serial);
    expect([...scans].sort()).toEqual([...serials].sort());

    await page.locator(`[data-shift-id="${W.shifts.aggregationWithPallets}"]`).waitFor(EVENT);
    await expect.poll(() => page.locator(`[data-shift-id="${SHIFT}"]`).count(), EVENT).toBe(0);
    expect(station.errors).toEqual([]);
  });
});
