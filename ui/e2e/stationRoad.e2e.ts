// The whole road at the station in Chromium on the real development host:
// a shift is made here on the new-shift screen, 24 codes come from a
// pseudo-terminal scanner (socat) into two boxes of 12, their labels reach a
// loopback TCP printer, the shift is closed, and the test server receives
// every scan, both boxes and the closure exactly once. The road runs twice:
// with the server up, and with every route of the server failing from just
// after the shift is opened until after the close; then the server is back,
// the status bar says online and the backlog drains. All of it runs once
// with the server's default grant policy and once under strict grants.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { GS } from "../src/devices/codes";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { SHIFT_CLOSURE_EVIDENCE_PATH } from "../src/link/sync/closures";
import type { StationDb } from "../src/store/station-db";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { pair, reloadAtPairing, signInOperator, stationDb, storeHardware } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const TENANT = seed.tenants![0]!.id;
type GrantMode = "observe" | "strict";
const kefir = seed.products!.find((p) => p.id === W.products.kefir)!;
const CAPACITY = kefir.boxCapacity!;
const CODES = 2 * CAPACITY;
// The sync engine is nudged every 15 s and its retries wait up to 60 s.
const DELIVERY = { timeout: 240_000, interval: 500 };

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;
let pty: SocatScanner | undefined;
let scanner: (line: string) => void;

const button = (name: string) => page.getByRole("button", { name, exact: true });
const progress = (items: number) => R.box.progress.replace("{{items}}", String(items)).replace("{{capacity}}", String(CAPACITY));
const count = async (sql: string, values: string[] = []) => Number((await db.all<{ n: number }>(sql, values))[0]!.n);
const markingCode = (serial: string) => `01${kefir.gtin14}21${serial}${GS}91EE10${GS}92crypto+tail=`;

async function openRoad(policy: GrantMode | null) {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  if (policy) bo.control.grantIssuer.setPolicy(TENANT, { mode: policy, revision: "policy-1" });
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ prefix: "dorvane-station-road-" });
  const port = pty.port;
  scanner = (line) => pty!.scan(line);

  station = await openStation(browser, bo);
  page = station.page;
  db = stationDb(station);
  // What the set-up screen stores: the scanner on the pseudo-terminal, the
  // box printer on the TCP listener.
  await storeHardware(db, {
    scanners: [{ port, baud: 9600 }],
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
  // The root reads the hardware settings when it starts.
  await reloadAtPairing(page);
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin, secrets.operator.login);
  await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
}

async function closeRoad() {
  disconnect();
  await station?.close();
  await browser?.close();
  pty?.stop();
  await printer?.close();
  await bo?.close();
}

/** Makes an aggregation shift of kefir with the default box template; answers its id once the work screen shows its empty box. */
async function makeShift(): Promise<string> {
  const before = new Set(bo.control.state.shifts.keys());
  await button(R.shifts.new).click();
  const gtin = page.getByLabel(R.shifts.gtinPrompt);
  await gtin.fill(kefir.gtin14);
  await gtin.press("Enter");
  await page.getByText(kefir.name, { exact: true }).waitFor(EVENT);
  await button(R.shifts.modeAggregation).click();
  await button(R.shifts.start).click();
  await page.locator(`[data-template-id="${W.templates.box}"][aria-pressed=true]`).waitFor(EVENT);
  await button(R.shifts.start).click();
  await page.getByRole("heading", { name: /\/S$/ }).waitFor(EVENT);
  const made = [...bo.control.state.shifts.values()].filter((s) => !before.has(s.id));
  expect(made).toHaveLength(1);
  expect(made[0]).toMatchObject({ createdFrom: "station", status: "active", mode: "aggregation" });
  await page.locator(`[data-testid=work-screen][data-shift-id="${made[0]!.id}"]`).waitFor(EVENT);
  await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
  return made[0]!.id;
}

/** 24 codes from the scanner, one verdict at a time; both boxes close at capacity and print. */
async function fillTwoBoxes(serials: string[]) {
  const printed = printer.labels.length;
  for (const [n, serial] of serials.entries()) {
    scanner(markingCode(serial));
    await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain(serial);
    await page.locator("[data-testid=work-screen][data-closing=false]").waitFor(EVENT);
    if ((n + 1) % CAPACITY === 0) await printer.received(printed + (n + 1) / CAPACITY);
  }
  expect(printer.labels).toHaveLength(printed + 2);
  // The next, empty box is open.
  await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
}

async function closeShift(shiftId: string) {
  const footer = page.getByTestId("work-footer");
  await footer.getByRole("button", { name: R.work.closeShift, exact: true }).click();
  await footer.waitFor({ state: "detached", ...EVENT });
  // One closure: still waiting here, or already delivered (a server that is
  // up may have taken it before this look).
  const waiting = await count("SELECT COUNT(*) AS n FROM shift_close_outbox WHERE shift_id = ?", [shiftId]);
  const delivered = bo.control.sync.closures().filter((c) => c.payload.shiftId === shiftId).length;
  expect(waiting).toBeLessThanOrEqual(1);
  expect(waiting === 1 || delivered === 1).toBe(true);
  // The empty box opened after the second close went with the shift.
  expect(await count("SELECT COUNT(*) AS n FROM boxes_mirror WHERE shift_id = ? AND closed_at IS NULL", [shiftId])).toBe(0);
}

/** What the server holds of the shift: every scan once, two boxes once, one closure. */
async function expectDeliveredOnce(shiftId: string, serials: string[]) {
  const sync = bo.control.sync;
  const ofShift = (r: { record: unknown }) => (r.record as { shiftId?: string }).shiftId === shiftId;
  const closures = () => sync.closures().filter((c) => c.payload.shiftId === shiftId);
  await expect.poll(() => closures().length, DELIVERY).toBe(1);
  await expect.poll(() => count("SELECT COUNT(*) AS n FROM outbox"), DELIVERY).toBe(0);
  await expect.poll(() => count("SELECT COUNT(*) AS n FROM shift_close_outbox"), DELIVERY).toBe(0);
  await expect.poll(() => count("SELECT COUNT(*) AS n FROM boxes_mirror WHERE shift_id = ? AND acked_at IS NULL", [shiftId]), DELIVERY).toBe(0);

  const items = sync.items().filter(ofShift).map((i) => (i.record as { code: { serial: string } | null }).code?.serial);
  expect([...items].sort()).toEqual([...serials].sort());
  const boxes = sync.boxes().filter(ofShift);
  expect(boxes).toHaveLength(2);
  expect(new Set(boxes.map((b) => (b.record as { boxId: string }).boxId)).size).toBe(2);
  expect(closures()[0]!.payload).toMatchObject({ shiftId, actualQty: CODES, closedBoxCount: 2, reasonCode: null });
  expect(new Set(sync.batches().map((b) => b.batchId)).size).toBe(sync.batches().length);
  // Back on the list, without the closed shift.
  await page.locator(`[data-shift-id="${W.shifts.aggregation}"]`).waitFor(EVENT);
  await expect.poll(() => page.locator(`[data-shift-id="${shiftId}"]`).count(), EVENT).toBe(0);
}

const serialsOf = (prefix: string) => Array.from({ length: CODES }, (_, i) => `${prefix}${String(i + 1).padStart(3, "0")}`);

// The road with the server's default grant policy, and under strict grants,
// where the shift made here must carry its own task grant into the outage.
describe.each([
  { policy: null, name: "default grant policy" },
  { policy: "strict" as const, name: "strict grants" },
])("the whole road at the station, $name", ({ policy }) => {
  beforeAll(() => openRoad(policy));
  afterAll(closeRoad);

  it("with the server up: a shift made here, two boxes from the scanner, the close, everything delivered once", async () => {
    const serials = serialsOf("RDUP");
    const shiftId = await makeShift();
    await fillTwoBoxes(serials);
    await closeShift(shiftId);
    await expectDeliveredOnce(shiftId, serials);
    expect(station.errors).toEqual([]);
  });

  it("with the server away from after the open until after the close: the same road, delivered once when it is back", async () => {
    const serials = serialsOf("RDAWAY");
    const shiftId = await makeShift();
    const away = bo.control.fault({ path: "*", status: 503 });
    await fillTwoBoxes(serials);
    await closeShift(shiftId);
    expect(bo.control.sync.closures().filter((c) => c.payload.shiftId === shiftId)).toEqual([]);
    expect(await count("SELECT COUNT(*) AS n FROM outbox")).toBeGreaterThan(0);
    let taskGrant = "";
    if (policy === "strict") {
      // Every scan and the close were decided here under the task grant of the shift made here.
      const grants = await db.all<{ grant_id: string }>(
        "SELECT grant_id FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task' AND json_extract(grant_json, '$.taskId') = ?",
        [shiftId],
      );
      expect(grants).toHaveLength(1);
      taskGrant = grants[0]!.grant_id;
      expect(await count("SELECT COUNT(*) AS n FROM offline_grant_scan_commands WHERE json_extract(payload_json, '$.event.shiftId') = ?", [shiftId])).toBe(CODES);
      const closeDecision = await db.all<{ allow: number }>(
        `SELECT json_extract(d.decision_json, '$.allow') AS allow FROM offline_grant_decisions d
         JOIN shift_close_outbox c ON c.event_id = d.event_id WHERE c.shift_id = ?`,
        [shiftId],
      );
      expect(closeDecision).toEqual([{ allow: 1 }]);
    }

    bo.control.removeFault(away);
    await page.locator("[data-connectivity-state=online]").waitFor(DELIVERY);
    await expectDeliveredOnce(shiftId, serials);
    if (policy === "strict") {
      // Delivered as offline evidence under that grant, the close included.
      const scans = bo.control.evidence.events().filter((e) => e.pointer.endsWith("#shift.scan.v1") && serials.includes((e.record as { code: { serial: string } }).code.serial));
      expect(scans).toHaveLength(CODES);
      expect(new Set(scans.map((e) => e.grantId))).toEqual(new Set([taskGrant]));
      expect(bo.control.requests({ method: "POST", path: SHIFT_CLOSURE_EVIDENCE_PATH }).some((r) => JSON.parse(r.body).payload.shiftId === shiftId)).toBe(true);
    }
    expect(station.errors).toEqual([]);
  });
});
