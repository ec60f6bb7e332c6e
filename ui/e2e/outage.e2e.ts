// A shift that outlives the server, in Chromium on the real development
// host: the aggregation shift (boxes of 12) is entered online under strict
// offline grants, then every route of the test server fails and both the
// server's clock and the host's trusted-time clock move on by an hour. 30
// codes are scanned and two boxes close under the grants, their labels at a
// loopback TCP printer. When the server is back, scans and boxes go out as
// offline evidence; the first evidence answer is lost after the server
// applied it, and the resend is the pinned envelope byte for byte. Every
// scan comes from a pseudo-terminal made by socat, the scanner the hardware
// configuration names, read by the host's reader thread.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { pair, reloadAtPairing, scanShiftForm, signInOperator, stationDb, storeHardware } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const CAPACITY = 12;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: CAPACITY });
const TENANT = seed.tenants![0]!.id;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const HOUR = 3_600_000;
const EVIDENCE = "/station/grants/v1/evidence/scans";
const serials = Array.from({ length: 30 }, (_, i) => `OUT${String(i + 1).padStart(3, "0")}`);
const code = (serial: string) => `01${GTIN}21${serial}`;
// The sync engine is nudged every 15 s and its retries wait up to 60 s.
const DELIVERY = { timeout: 240_000, interval: 500 };

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;
let dir: string;
let clockFile: string;
let pty: SocatScanner | undefined;

// A scanner ends each code with CR LF.
function scan(text: string) {
  pty!.scan(text);
}
const progress = (items: number) => R.box.progress.replace("{{items}}", String(items)).replace("{{capacity}}", String(CAPACITY));
const count = async (sql: string) => Number((await db.all<{ n: number }>(sql))[0]!.n);

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "dorvane-outage-"));
  clockFile = join(dir, "clock.json");
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ folder: dir });
  const port = pty.port;
  station = await openStation(browser, bo, { args: ["--test-clock", clockFile] });
  page = station.page;
  db = stationDb(station);
  await storeHardware(db, {
    scanners: [{ port, baud: 9600 }],
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
  // The page opens the configured scanner when it starts.
  await reloadAtPairing(page);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  pty?.stop();
  await browser?.close();
  await printer?.close();
  await bo?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("an hour without the server", () => {
  it("enters the aggregation shift online under strict grants", async () => {
    await pair(page, secrets.pairingCode);
    await signInOperator(page, secrets.operator.pin);
    await scanShiftForm(page, SHIFT, scan);
    await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_task_admissions")).toBe(1);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_install_state WHERE mode = 'strict'")).toBe(1);
  });

  it("scans 30 codes and closes two boxes under the grants while every route fails and an hour passes", async () => {
    bo.control.fault({ path: "*", status: 503 });
    bo.control.advanceTime(HOUR);
    writeFileSync(clockFile, JSON.stringify({ sinceBootOffsetMs: HOUR, wallOffsetMs: HOUR }));
    for (const [n, serial] of serials.entries()) {
      scan(code(serial));
      await expect.poll(async () => (await page.getByTestId("journal-row").first().textContent()) ?? "", EVENT).toContain(serial);
      await page.locator("[data-testid=work-screen][data-closing=false]").waitFor(EVENT);
      if ((n + 1) % CAPACITY === 0) await printer.received((n + 1) / CAPACITY);
    }
    expect(printer.labels).toHaveLength(2);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_box_close_commands")).toBe(2);
    expect(await count("SELECT COUNT(*) AS n FROM offline_grant_scan_commands")).toBe(30);
    expect(await count("SELECT COUNT(*) AS n FROM outbox")).toBe(30);
  });

  it("delivers scans and boxes as evidence once the server is back, resending the pinned envelope after a lost answer", async () => {
    const drop = bo.control.fault({ path: EVIDENCE, drop: "after", times: 1 });
    for (const rule of bo.control.listFaults()) if (rule.path === "*") bo.control.removeFault(rule.id);
    await expect.poll(() => count("SELECT COUNT(*) AS n FROM outbox"), DELIVERY).toBe(0);
    await expect.poll(() => count("SELECT COUNT(*) AS n FROM boxes_mirror WHERE closed_at IS NOT NULL AND acked_at IS NULL"), DELIVERY).toBe(0);
    expect(await count("SELECT COUNT(*) AS n FROM boxes_mirror WHERE acked_at IS NOT NULL")).toBe(2);

    const posts = bo.control.requests({ method: "POST", path: EVIDENCE });
    const lost = posts.findIndex((p) => p.faultId === drop);
    expect(lost).toBeGreaterThanOrEqual(0);
    const resend = posts[lost + 1]!;
    expect(resend.body).toBe(posts[lost]!.body);
    const batchId = JSON.parse(resend.body).batchId as string;
    const pin = (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [`offline_grant_evidence_pin:scans:${batchId}`]))[0]!;
    expect(resend.body).toBe(JSON.stringify(JSON.parse(pin.value).pin.envelope));

    const taskGrant = (await db.all<{ grant_id: string }>(
      "SELECT grant_id FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task'",
    ))[0]!.grant_id;
    const items = bo.control.sync.items().map((i) => (i.record as { code: { serial: string } | null }).code?.serial);
    expect([...items].sort()).toEqual([...serials].sort());
    const events = bo.control.evidence.events();
    const scans = events.filter((e) => e.pointer.endsWith("#shift.scan.v1"));
    expect(scans.map((e) => (e.record as { code: { serial: string } }).code.serial).sort()).toEqual([...serials].sort());
    expect(new Set(scans.map((e) => e.grantId))).toEqual(new Set([taskGrant]));
    const boxes = events.filter((e) => e.pointer.endsWith("#shift.box.close.v1"));
    expect(new Set(boxes.map((e) => (e.record as { boxId: string }).boxId)).size).toBe(2);
    expect(new Set(boxes.map((e) => e.grantId))).toEqual(new Set([taskGrant]));
    expect(bo.control.requests({ method: "POST", path: "/station/scans" })).toEqual([]);
    expect(station.errors).toEqual([]);
  });
});
