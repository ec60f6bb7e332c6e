// The printing shift under strict offline grants, in Chromium on the real
// development host with its test clock, the back-office test server with
// its own clock, a scanner on a pseudo-terminal made by socat and the
// duplicate printer on a loopback TCP listener. Three runs, each on a
// station of its own:
// - the shift entered online, then the server away for an hour: three units
//   printed and verified; back online every label event goes out as
//   evidence, the first answer lost after the server applied it and the
//   resend the pinned envelope byte for byte;
// - a budget of 3 units: the fourth unit is refused and leaves nothing;
// - the wall clock set back while the server is away: the label work stops
//   taking units and writes nothing.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { disconnect } from "../src/bridge";
import { GS } from "../src/devices/codes";
import { catalogues } from "../src/foundation/texts";
import { EVIDENCE_SCANS_PATH } from "../src/link/sync/evidenceBatch";
import { SYNC_SCANS_PATH } from "../src/link/sync/engine";
import { readSyncState } from "../src/link/sync/state";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { pair, reloadAtPairing, scanShiftForm, signInOperator, stationDb, storeHardware } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;
const SHIFT = SHIFT_WORLD.shifts.validation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
const TENANT = seed.tenants![0]!.id;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const code = (serial: string) => `01${GTIN}21${serial}${GS}93Ab1c`;
const LABEL = { widthMm: 40, heightMm: 25, dpi: 203 } as const;
const HOUR = 3_600_000;
// The sync engine is nudged every 15 s and its retries wait up to 60 s.
const DELIVERY = { timeout: 240_000, interval: 500 };

interface Run {
  bo: Backoffice;
  station: Station;
  page: Page;
  printer: TcpPrinter;
  db: StationDb;
  clockFile: string;
  scan(text: string): void;
  count(sql: string, values?: string[]): Promise<number>;
}

// One station with its server, scanner, printer and clock file, for the
// describe block it is called in; `prepare` sets up the server before the
// station pairs.
function stationRun(name: string, prepare: (bo: Backoffice) => void = () => undefined): Run {
  const run = {} as Run;
  let browser: Browser | undefined;
  let pty: SocatScanner | undefined;
  let dir = "";
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), `dorvane-labels-strict-${name}-`));
    run.clockFile = join(dir, "clock.json");
    browser = await chromium.launch(browserLaunch);
    run.bo = await startBackoffice({ seed, pinIterations: 10_000 });
    run.bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
    prepare(run.bo);
    run.printer = await startTcpPrinter();
    pty = await startSocatScanner({ folder: dir });
    const port = pty.port;
    run.scan = (text) => pty!.scan(text);
    run.station = await openStation(browser, run.bo, { args: ["--test-clock", run.clockFile] });
    run.page = run.station.page;
    run.db = stationDb(run.station);
    run.count = async (sql, values = []) => Number((await run.db.all<{ n: number }>(sql, values))[0]!.n);
    await storeHardware(run.db, {
      scanners: [{ port, baud: 9600 }],
      printerRouting: onePrinter("duplicate", { id: "dup", name: "Duplicate printer", target: run.printer.target }),
    });
    // The page opens the configured scanner when it starts.
    await reloadAtPairing(run.page);
  });
  afterAll(async () => {
    disconnect();
    await run.station?.close();
    pty?.stop();
    await browser?.close();
    await run.printer?.close();
    await run.bo?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  return run;
}

async function enterOnline(run: Run) {
  const { page } = run;
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin, secrets.operator.login);
  await scanShiftForm(page, SHIFT, run.scan, SHIFT_WORLD.shifts.aggregation);
  await page.getByTestId("product-label-panel").waitFor(EVENT);
  await expect.poll(async () => (await page.getByTestId("product-label-state").textContent()) ?? "", EVENT).toContain(R.productLabels.waiting);
  expect(await run.count("SELECT COUNT(*) AS n FROM offline_grant_install_state WHERE mode = 'strict'")).toBe(1);
  expect(await run.count("SELECT COUNT(*) AS n FROM offline_grant_task_admissions")).toBe(1);
}

// Unit `n` (from 1): scanned, its label at the printer read back by an
// independent decoder, and that text scanned to verify it.
async function printAndVerify(run: Run, n: number, serial: string) {
  const { page } = run;
  run.scan(code(serial));
  await run.printer.received(n);
  const read = await scanBackZpl(run.printer.labels[n - 1]!, LABEL);
  expect(read).toEqual([{ format: "DataMatrix", symbology: "]d2", text: code(serial) }]);
  await page.locator("[data-testid=product-label-verification][data-awaiting=true]").waitFor(EVENT);
  run.scan(read[0]!.text);
  await page.getByTestId("product-label-verification").waitFor({ state: "detached", ...EVENT });
  await expect.poll(async () => (await page.getByTestId("product-label-state").textContent()) ?? "", EVENT).toContain(R.productLabels.verified);
}

// What a unit left in the store: its accept command, its job and its journal row.
async function leftBy(run: Run, serial: string) {
  const raw = code(serial);
  return {
    commands: await run.count("SELECT COUNT(*) AS n FROM product_label_accept_commands WHERE serial = ?", [serial]),
    jobs: await run.count(
      "SELECT COUNT(*) AS n FROM product_label_jobs j JOIN product_label_accept_commands c USING (credential_ownership, job_id) WHERE c.serial = ?",
      [serial],
    ),
    journal: await run.count("SELECT COUNT(*) AS n FROM scan_events_mirror WHERE raw = ?", [raw]),
  };
}
const NOTHING = { commands: 0, jobs: 0, journal: 0 };

describe("an hour without the server on a printing shift", () => {
  const run = stationRun("outage");
  const serials = ["OFF0001", "OFF0002", "OFF0003"];

  it("enters the validation shift online under strict grants", async () => {
    await enterOnline(run);
  });

  it("prints and verifies three units while every route fails and an hour passes", async () => {
    run.bo.control.fault({ path: "*", status: 503 });
    run.bo.control.advanceTime(HOUR);
    writeFileSync(run.clockFile, JSON.stringify({ sinceBootOffsetMs: HOUR, wallOffsetMs: HOUR }));
    for (const [i, serial] of serials.entries()) await printAndVerify(run, i + 1, serial);
    expect(run.printer.labels).toHaveLength(3);
    expect(await run.count(`SELECT COUNT(*) AS n FROM product_label_jobs WHERE shift_id = ? AND status = 'completed'`, [SHIFT])).toBe(3);
    expect(run.bo.control.sync.labelEvents()).toEqual([]);
  });

  it("back online, every label event goes out once as evidence, the lost answer resent byte for byte from the pin", async () => {
    const { bo, db } = run;
    const drop = bo.control.fault({ path: EVIDENCE_SCANS_PATH, drop: "after", times: 1 });
    for (const rule of bo.control.listFaults()) if (rule.path === "*") bo.control.removeFault(rule.id);
    const pending = () => readSyncState(db, { now: Date.now(), lastSuccessAt: null, stuckMarker: false }).then((s) => s.pending);
    await expect.poll(pending, DELIVERY).toBe(0);
    expect(await run.count("SELECT COUNT(*) AS n FROM outbox")).toBe(0);

    const posts = bo.control.requests({ method: "POST", path: EVIDENCE_SCANS_PATH });
    const lost = posts.findIndex((p) => p.faultId === drop);
    expect(lost).toBeGreaterThanOrEqual(0);
    const resend = posts[lost + 1]!;
    expect(resend.body).toBe(posts[lost]!.body);
    const batchId = JSON.parse(resend.body).batchId as string;
    const pin = (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [`offline_grant_evidence_pin:scans:${batchId}`]))[0]!;
    expect(resend.body).toBe(JSON.stringify(JSON.parse(pin.value).pin.envelope));
    // Nothing on the plain route.
    expect(bo.control.requests({ method: "POST", path: SYNC_SCANS_PATH })).toEqual([]);

    // Each label event once on the server, all in evidence batches.
    const local = await db.all<{ event_id: string }>("SELECT event_id FROM product_label_events");
    expect(local.length).toBeGreaterThanOrEqual(3 * 4);
    const held = bo.control.sync.labelEvents();
    expect(held.filter((e) => e.outcome !== "accepted")).toEqual([]);
    expect(held.map((e) => e.event.eventId).sort()).toEqual(local.map((r) => r.event_id).sort());
    const viaEvidence = new Set(bo.control.evidence.receipts().map((r) => r.batchId));
    expect(held.filter((e) => !viaEvidence.has(e.batchId))).toEqual([]);

    // Every unit's scan and label preparation carries the shift's task grant.
    const taskGrant = (await db.all<{ grant_id: string }>(
      "SELECT grant_id FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task'",
    ))[0]!.grant_id;
    const linked = bo.control.evidence.events();
    const scans = linked.filter((e) => e.pointer.endsWith("#shift.scan.v1"));
    const labels = linked.filter((e) => e.pointer.endsWith("#shift.label.prepare.v1"));
    expect(scans).toHaveLength(3);
    expect(labels).toHaveLength(3);
    expect(new Set([...scans, ...labels].map((e) => e.grantId))).toEqual(new Set([taskGrant]));
    expect(run.station.errors).toEqual([]);
  });
});

describe("a budget of three units on a printing shift", () => {
  const budget = (units: number) => [
    { id: "shift.scan.v1:events", unit: "event", maximum: 1000 },
    { id: "shift.scan.v1:units", unit: "unit", maximum: units },
    { id: "shift.label.prepare.v1:events", unit: "event", maximum: 1000 },
    { id: "shift.label.prepare.v1:units", unit: "unit", maximum: units },
    { id: "shift.close.v1:events", unit: "event", maximum: 1 },
  ];
  const run = stationRun("budget", (bo) => bo.control.grantIssuer.setBudget(budget(3) as never));
  const serials = ["BUD0001", "BUD0002", "BUD0003", "BUD0004"];

  it("prints three units, then refuses the fourth label pair: no accept command, job or journal row, and the refusal shown", async () => {
    await enterOnline(run);
    for (const [i, serial] of serials.slice(0, 3).entries()) await printAndVerify(run, i + 1, serial);
    run.scan(code(serials[3]!));
    await expect
      .poll(async () => (await run.page.getByTestId("product-label-denial").textContent().catch(() => null)) ?? "", EVENT)
      .toBe(R.shifts.offlineGrantDenied);
    const decision = await run.db.all<{ allow: number; reason: string }>(
      `SELECT json_extract(decision_json, '$.allow') AS allow, json_extract(decision_json, '$.reason') AS reason FROM offline_grant_decisions
       ORDER BY rowid DESC LIMIT 1`,
    );
    expect(decision).toEqual([{ allow: 0, reason: "budget_exhausted" }]);
    expect(await leftBy(run, serials[3]!)).toEqual(NOTHING);
    expect(run.printer.labels).toHaveLength(3);
    expect(await run.count("SELECT COUNT(*) AS n FROM product_label_accept_commands")).toBe(3);
  });
});

describe("the wall clock set back while the server is away", () => {
  const run = stationRun("clock");

  it("stops the label work taking units and writes nothing of the scan", async () => {
    await enterOnline(run);
    run.bo.control.fault({ path: "*", status: 503 });
    writeFileSync(run.clockFile, JSON.stringify({ sinceBootOffsetMs: 60_000, wallOffsetMs: -HOUR }));
    run.scan(code("CLK0001"));
    await expect
      .poll(async () => (await run.page.getByTestId("product-label-denial").textContent().catch(() => null)) ?? "", EVENT)
      .toBe(R.shifts.offlineGrantClock);
    expect(await leftBy(run, "CLK0001")).toEqual(NOTHING);
    // Intake stays stopped: a further unit is not taken either.
    run.scan(code("CLK0002"));
    await run.page.getByTestId("product-label-denial").waitFor(EVENT);
    expect(await leftBy(run, "CLK0002")).toEqual(NOTHING);
    expect(await run.count("SELECT COUNT(*) AS n FROM product_label_jobs")).toBe(0);
    expect(run.printer.labels).toEqual([]);
  });
});
