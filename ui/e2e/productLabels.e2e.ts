// The seeded printing shift in Chromium: the packed interface on the real
// development host, paired with the back-office test server and signed in,
// scanning from a pseudo-terminal made by socat into the validation shift
// that prints a duplicate Data Matrix for every unit and requires each
// label to be scanned back. Every label the loopback printer receives is
// read back by an independent renderer and decoder, and that text, written
// to the scanner, verifies it.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { until } from "../test/pty-scanner";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { connectDevhost, disconnect } from "../src/bridge";
import { GS } from "../src/devices/codes";
import { catalogues } from "../src/foundation/texts";
import { readHardwareConfig, writeHardwareConfig } from "../src/host/hardwareConfig";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;
const SHIFT = SHIFT_WORLD.shifts.validation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const code = (serial: string) => `01${GTIN}21${serial}${GS}93Ab1c`;
const serials = Array.from({ length: 5 }, (_, i) => `DUP${String(i + 1).padStart(4, "0")}`);

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;
let dir: string;
let socat: ChildProcess | undefined;

const button = (name: string) => page.getByRole("button", { name, exact: true });
async function keypad(name: string, digits: string) {
  const pad = page.getByRole("group", { name });
  for (const d of digits) await pad.getByRole("button", { name: d, exact: true }).click();
}
// A scanner ends each code with CR LF.
function scan(text: string) {
  socat!.stdin!.write(`${text}\r\n`);
}
const count = async (sql: string) => Number((await db.all<{ n: number }>(sql))[0]!.n);
const labelState = async () => (await page.getByTestId("product-label-state").textContent()) ?? "";

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "dorvane-product-labels-"));
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  printer = await startTcpPrinter();
  const port = join(dir, "scanner0");
  socat = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "ignore"] });
  await until(() => existsSync(port), "the pseudo-terminal");
  station = await openStation(browser, bo);
  page = station.page;
  connectDevhost({ url: station.host.url, token: station.host.token });
  db = createStationDb();
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, {
    ...config,
    scanners: [{ port, baud: 9600 }],
    printerRouting: {
      printers: [{ id: "dup", name: "Duplicate printer", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: null, duplicate: "dup", pallet: null },
    },
  });
  // The page opens the configured scanner when it starts.
  await page.reload();
  await page.waitForSelector("[data-screen=pairing]", EVENT);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  socat?.kill();
  await browser?.close();
  await printer?.close();
  await bo?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe("the seeded printing shift", () => {
  it("enters the validation shift, whose panel waits for a scan", async () => {
    const field = page.getByLabel(R.enroll.code, { exact: true });
    await field.fill(secrets.pairingCode);
    await field.press("Enter");
    await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
    await button(R.login.useLogin).click();
    await keypad(R.login.loginKeypad, "1");
    await button(R.login.next).click();
    await keypad(R.login.pinKeypad, secrets.operator.pin);
    await button(R.login.submit).click();
    // The task list is up (the planned printing shift is entered by its form).
    await page.locator(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`).waitFor(EVENT);
    scan(`dorvane:shift:v1:${SHIFT}`);
    await page.getByTestId("product-label-panel").waitFor(EVENT);
    await expect.poll(labelState, EVENT).toContain(R.productLabels.waiting);
    expect(await page.getByTestId("product-label-hint").textContent()).toBe(R.productLabels.requiredHint);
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
    expect(await count(`SELECT COUNT(*) AS n FROM product_label_events WHERE json_extract(event_json, '$.kind') = 'verified'`)).toBe(serials.length);
  });
});
