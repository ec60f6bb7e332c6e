// The seeded printing shift in Chromium: the packed interface on the real
// development host, paired with the back-office test server and signed in,
// scanning from a pseudo-terminal made by socat into the validation shift
// that prints a duplicate Data Matrix for every unit and requires each
// label to be scanned back. Every label the loopback printer receives is
// read back by an independent renderer and decoder, and that text, written
// to the scanner, verifies it. Then the label's troubles: a wrong unit, a
// reprint with a reason, a skipped scan, a reprint from the label history,
// the refusals of a duplicate, a printer without a resolution, and a host
// killed while the label is on its way to the printer; and at the end the
// server holds every label event, each after its scan.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { startDevhostAt, type KillableDevhost } from "../test/killable-devhost";
import { connectDevhost, disconnect, invoke } from "../src/bridge";
import { GS, markingCodeHash } from "../src/devices/codes";
import { catalogues } from "../src/foundation/texts";
import { readHardwareConfig, writeHardwareConfig } from "../src/devices/hardware/hardwareConfig";
import { readSyncState } from "../src/link/sync/state";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, routeOriginTo, type Station } from "./stationPage";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { pair, reloadAtPairing, scanShiftForm, signInOperator, stationDb, storeHardware } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;
const SHIFT = SHIFT_WORLD.shifts.validation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const code = (serial: string) => `01${GTIN}21${serial}${GS}93Ab1c`;
const serials = Array.from({ length: 5 }, (_, i) => `DUP${String(i + 1).padStart(4, "0")}`);
// A code the server's history names as processed in another shift that is still active.
const ELSEWHERE = "ELSEWHERE1";
const LABEL = { widthMm: 40, heightMm: 25, dpi: 203 } as const;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;
let dir: string;
let pty: SocatScanner | undefined;
// The host started again on the first one's files after it was killed.
let restarted: KillableDevhost | undefined;

const button = (name: string) => page.getByRole("button", { name, exact: true });
// A scanner ends each code with CR LF.
function scan(text: string) {
  pty!.scan(text);
}
const count = async (sql: string) => Number((await db.all<{ n: number }>(sql))[0]!.n);
const labelState = async () => (await page.getByTestId("product-label-state").textContent()) ?? "";
const jobs = () => count(`SELECT COUNT(*) AS n FROM product_label_jobs WHERE shift_id = '${SHIFT}'`);
const verifiedEvents = () => count(`SELECT COUNT(*) AS n FROM product_label_events WHERE json_extract(event_json, '$.kind') = 'verified'`);
// The stored job of a unit's label: its status and attempt number.
async function jobOf(serial: string) {
  const rows = await db.all<{ status: string; attempt: number }>(
    `SELECT j.status, json_extract(j.projection_json, '$.attemptNo') AS attempt
     FROM product_label_jobs j JOIN product_label_accept_commands c USING (credential_ownership, job_id) WHERE c.serial = ?`,
    [serial],
  );
  return rows[0] ?? null;
}
const awaiting = () => page.locator("[data-testid=product-label-verification][data-awaiting=true]").waitFor(EVENT);
const dialogGone = () => page.getByTestId("product-label-verification").waitFor({ state: "detached", ...EVENT });
const flashTitle = async () => (await page.getByTestId("work-flash").textContent()) ?? "";

async function signIn() {
  await signInOperator(page, secrets.operator.pin);
}

// The label the printer received as number `n` (from 1) read back, and that text scanned to verify it.
async function scanBack(n: number): Promise<string> {
  await printer.received(n);
  const read = await scanBackZpl(printer.labels[n - 1]!, LABEL);
  expect(read).toHaveLength(1);
  expect(read[0]).toMatchObject({ format: "DataMatrix", symbology: "]d2" });
  return read[0]!.text;
}

// The reprint dialog: a reason, then "Print again".
async function reprintFor(reason: keyof typeof R.productLabels.reasons) {
  const dialog = page.getByTestId("product-label-reprint");
  await dialog.waitFor(EVENT);
  await dialog.getByLabel(R.productLabels.reasons[reason], { exact: true }).check();
  await page.getByRole("dialog", { name: R.productLabels.reprintTitle }).getByRole("button", { name: R.productLabels.reprint, exact: true }).click();
  await dialog.waitFor({ state: "detached", ...EVENT });
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "dorvane-product-labels-"));
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  bo.control.validation.addProcessed({
    codeHash: markingCodeHash({ gtin14: GTIN, serial: ELSEWHERE }),
    shiftId: "7a7a7a7a-7a7a-4a7a-8a7a-7a7a7a7a7a7a",
    kind: "original",
    scannedAt: new Date(Date.now() - 3_600_000).toISOString(),
    productId: shift.productId,
    shiftNumber: "SH-ELSEWHERE",
    shiftStatus: "active",
  });
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ folder: dir });
  const port = pty.port;
  station = await openStation(browser, bo);
  page = station.page;
  db = stationDb(station);
  await storeHardware(db, {
    scanners: [{ port, baud: 9600 }],
    printerRouting: onePrinter("duplicate", { id: "dup", name: "Duplicate printer", target: printer.target }),
  });
  // The page opens the configured scanner when it starts.
  await reloadAtPairing(page);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await restarted?.stop();
  pty?.stop();
  await browser?.close();
  await printer?.close();
  await bo?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("the seeded printing shift", () => {
  it("enters the validation shift, whose panel waits for a scan", async () => {
    await pair(page, secrets.pairingCode);
    await signIn();
    // The task list is up (the planned printing shift is entered by its form).
    await scanShiftForm(page, SHIFT, scan, SHIFT_WORLD.shifts.aggregation);
    await page.getByTestId("product-label-panel").waitFor(EVENT);
    await expect.poll(labelState, EVENT).toContain(R.productLabels.waiting);
    expect(await page.getByTestId("product-label-hint").textContent()).toBe(R.productLabels.requiredHint);
    // The validation status stands beside the panel: the policy, and the history the entry downloaded.
    expect(await page.getByTestId("validation-reprocessing").textContent()).toBe(R.productLabels.reprocessingDisabled);
    await expect.poll(async () => (await page.getByTestId("validation-history").textContent()) ?? "", EVENT).toMatch(/^История проверена: /);
  });

  it("prints one duplicate per unit, each read back as the code and verified by its scan before the next unit", async () => {
    for (const [n, serial] of serials.entries()) {
      scan(code(serial));
      await printer.received(n + 1);
      const read = await scanBackZpl(printer.labels[n]!, { widthMm: 40, heightMm: 25, dpi: 203 });
      expect(read).toEqual([{ format: "DataMatrix", symbology: "]d2", text: code(serial) }]);
      await page.locator("[data-testid=product-label-verification][data-awaiting=true]").waitFor(EVENT);
      scan(read[0]!.text);
      await page.getByTestId("product-label-verification").waitFor({ state: "detached", ...EVENT });
      await expect.poll(labelState, EVENT).toContain(R.productLabels.verified);
      expect(await labelState()).toContain(`…${serial.slice(-6)}`);
    }
    expect(printer.labels).toHaveLength(serials.length);
    expect(await count(`SELECT COUNT(*) AS n FROM product_label_jobs WHERE shift_id = '${SHIFT}' AND status = 'completed'`)).toBe(serials.length);
    expect(await verifiedEvents()).toBe(serials.length);
    await expect.poll(async () => (await page.getByTestId("validation-counts").textContent()) ?? "", EVENT).toContain(`Обработано: ${serials.length}`);
  });

  it("takes a second unit as a wrong label scan, pauses verification in the reprint dialog, and prints the same bytes again as attempt 2", async () => {
    scan(code("DUP0006"));
    const label = await scanBack(6);
    expect(label).toBe(code("DUP0006"));
    await awaiting();
    scan(code("DUP0007"));
    await page.getByText(R.productLabels.mismatch, { exact: true }).waitFor(EVENT);
    expect(await jobs()).toBe(6);
    await awaiting();

    await button(R.productLabels.labelProblem).click();
    await page.getByTestId("product-label-reprint").waitFor(EVENT);
    // A scan while the dialog is open verifies nothing.
    scan(label);
    await reprintFor("not_printed");
    const again = await scanBack(7);
    expect(printer.labels[6]).toBe(printer.labels[5]);
    expect(again).toBe(label);
    expect(await verifiedEvents()).toBe(serials.length);
    expect(await jobOf("DUP0006")).toEqual({ status: "awaiting_verification", attempt: 2 });
    await awaiting();
    scan(again);
    await dialogGone();
    await expect.poll(labelState, EVENT).toContain(R.productLabels.verified);
    expect(await verifiedEvents()).toBe(serials.length + 1);
  });

  it("skips the verification of a label on the operator's word", async () => {
    scan(code("DUP0008"));
    await scanBack(8);
    await awaiting();
    await button(R.productLabels.skip).click();
    await dialogGone();
    await expect.poll(labelState, EVENT).toContain(R.productLabels.skipped);
    expect(await jobOf("DUP0008")).toEqual({ status: "completed", attempt: 1 });
  });

  it("prints a verified label again from the label history, which then awaits its scan again", async () => {
    await button(R.work.exceptions).click();
    const history = page.getByTestId("product-label-history");
    await history.waitFor(EVENT);
    const first = history.locator("li", { hasText: `…${serials[0]!.slice(-6)}` });
    expect(await first.textContent()).toContain(R.productLabels.verified);
    await first.getByRole("button", { name: R.productLabels.reprint, exact: true }).click();
    await reprintFor("damaged");
    await expect.poll(async () => (await history.locator("li", { hasText: `…${serials[0]!.slice(-6)}` }).textContent()) ?? "", EVENT).toContain("2");
    await page.getByRole("dialog", { name: R.productLabels.history }).getByRole("button", { name: R.productLabels.back, exact: true }).click();
    const label = await scanBack(9);
    expect(printer.labels[8]).toBe(printer.labels[0]);
    await awaiting();
    scan(label);
    await dialogGone();
    await expect.poll(labelState, EVENT).toContain(R.productLabels.verified);
  });

  it("refuses a code processed earlier in the shift and one being processed in another active shift, each with its reason", async () => {
    const before = printer.labels.length;
    scan(code(serials[1]!));
    await expect.poll(flashTitle, EVENT).toContain(R.productLabels.refusal.current);
    scan(code(ELSEWHERE));
    await expect.poll(flashTitle, EVENT).toContain(R.productLabels.refusal.active);
    expect(await count(`SELECT COUNT(*) AS n FROM scan_events_mirror WHERE shift_id = '${SHIFT}' AND verdict = 'duplicate'`)).toBe(2);
    expect(await jobs()).toBe(7);
    expect(printer.labels).toHaveLength(before);
  });

  it("shows the printer settings error without a resolution on the duplicate printer, and accepts nothing", async () => {
    await button(R.work.pause).click();
    await page.locator(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`).waitFor(EVENT);
    const config = await readHardwareConfig(db);
    const routing = config.printerRouting!;
    await writeHardwareConfig(db, { ...config, printerRouting: { ...routing, printers: routing.printers.map((p) => ({ ...p, dpi: null })) } });
    scan(`dorvane:shift:v1:${SHIFT}`);
    const dialog = page.getByRole("dialog", { name: R.productLabels.printerSetup });
    await dialog.waitFor(EVENT);
    await dialog.getByText(R.box.printRecovery.errors.printerUnconfigured).waitFor(EVENT);
    expect(await dialog.getByRole("button", { name: R.productLabels.printerSetup, exact: true }).isEnabled()).toBe(true);
    scan(code("DUP0009"));
    // With the resolution back, "Retry" loads the work again and the earlier scan has left nothing.
    await writeHardwareConfig(db, { ...config, printerRouting: routing });
    await dialog.getByRole("button", { name: R.productLabels.retry, exact: true }).click();
    await dialogGone();
    expect(await jobs()).toBe(7);
    expect(await count("SELECT COUNT(*) AS n FROM codes_mirror WHERE serial = 'DUP0009'")).toBe(0);
    expect(printer.labels).toHaveLength(9);
  });

  it("after a kill while a label is sending: the resume dialog, then the uncertain print, printed again only with a reason", async () => {
    const sending = new Promise<void>((heard) => {
      void page.route(
        (url) => url.origin === station.host.url && url.pathname === "/ipc/print_bytes",
        () => heard(),
      );
    });
    scan(code("DUP0010"));
    await sending;
    expect(await jobOf("DUP0010")).toEqual({ status: "sending", attempt: 1 });
    await invoke("close_scanner").catch(() => undefined);
    disconnect();
    await station.host.kill();

    restarted = await startDevhostAt(dirname(station.host.configHome));
    connectDevhost({ url: restarted.url, token: restarted.token });
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.goto(`${restarted.url}/#devhost-token=${restarted.token}`);
    const login = await page.waitForSelector("[data-screen=login]", EVENT);
    await routeOriginTo(page, new URL((await login.getAttribute("data-server-url")) || bo.url).origin, bo, restarted.url);
    await signIn();
    const resume = page.getByRole("dialog", { name: R.productLabels.resumeTitle });
    await resume.waitFor(EVENT);
    await resume.getByRole("button", { name: R.productLabels.resume, exact: true }).click();
    const uncertain = page.getByRole("dialog", { name: R.productLabels.unknown });
    await uncertain.waitFor(EVENT);
    expect(await page.getByTestId("product-label-instruction").textContent()).toBe(R.productLabels.unknownHint);
    expect(printer.labels).toHaveLength(9);
    await uncertain.getByRole("button", { name: R.productLabels.reprint, exact: true }).click();
    await reprintFor("not_printed");
    const label = await scanBack(10);
    expect(label).toBe(code("DUP0010"));
    await awaiting();
    scan(label);
    await dialogGone();
    await expect.poll(labelState, EVENT).toContain(R.productLabels.verified);
  });

  it("delivers every label event after its scan, on the evidence route when a grant decided it, and the server takes them all", async () => {
    // A job is decided once, by the prepared event of its first attempt: when the grant engine decided
    // it, that event has its evidence row (with the grant it named, none in observe mode), and every
    // event of the job travels as evidence.
    const local = await db.all<{ event_id: string; evidence: string | null }>(
      `SELECT e.event_id, g.event_id AS evidence FROM product_label_events e
       JOIN product_label_attempts a ON a.credential_ownership = e.credential_ownership AND a.job_id = e.job_id AND a.attempt_no = 1
       LEFT JOIN offline_grant_event_evidence g ON g.event_id = json_extract(a.prepared_json, '$.eventId')`,
    );
    expect(local.length).toBeGreaterThan(0);
    const pending = () => readSyncState(db, { now: Date.now(), lastSuccessAt: null, stuckMarker: false }).then((s) => s.pending);
    await expect.poll(pending, { timeout: 60_000 }).toBe(0);
    await expect.poll(() => bo.control.sync.labelEvents().length, EVENT).toBe(local.length);
    const folded = bo.control.sync.labelEvents();
    expect(folded.filter((e) => e.outcome !== "accepted")).toEqual([]);
    const viaEvidence = new Set(bo.control.evidence.receipts().map((r) => r.batchId));
    for (const row of local) {
      const held = folded.find((e) => e.event.eventId === row.event_id);
      expect(held, row.event_id).toBeDefined();
      expect(viaEvidence.has(held!.batchId), row.event_id).toBe(row.evidence !== null);
    }
    // The station holds grants (observe mode), so its label jobs were decided under them.
    expect(local.filter((row) => row.evidence === null)).toEqual([]);
    // A label event whose scan had not arrived first would have been quarantined as missing its parent.
    expect(station.errors).toEqual([]);
  });
});
