// The workstation setup screen in Chromium: the packed interface on the real
// development host and SQLite, opened from pairing (the back-office test
// server behind it), with a socat pseudo-terminal as the stored scanner, a
// loopback TCP printer, and a private CUPS scheduler with a raw queue.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ready } from "zpl-renderer-js";
import { prepareZXingModule, readBarcodes } from "zxing-wasm/reader";
import { demoSeed, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { connectDevhost, disconnect, invoke } from "../src/bridge";
import { labelPreviewSamples, renderLabel } from "../src/devices/labels";
import { testLabelTemplate } from "../src/devices/setup";
import { catalogues } from "../src/foundation/texts";
import { HARDWARE_CONFIG_KEY, type HardwareConfig } from "../src/devices/hardware/hardwareConfig";
import { createStationDb } from "../src/store/station-db";
import { startCupsScheduler, type CupsScheduler } from "../test/cups-scheduler";
import { until } from "../test/pty-scanner";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { EVENT, openStation, type Station } from "./stationPage";
import { reloadAtPairing } from "./support/stationSetup";

const R = catalogues.ru;
const S = R.setup;
const { seed } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const require = createRequire(import.meta.url);
const SCREENSHOTS = join(__dirname, "..", "test-results");

let browser: Browser;
let bo: Backoffice;
let cups: CupsScheduler;
let station: Station;
let page: Page;
let zplPrinter: TcpPrinter;
let cupsPrinter: TcpPrinter;
let folder: string;
let scannerPort: string;
let socat: ChildProcess | null = null;
const db = createStationDb();

function startSocat(): Promise<void> {
  socat = spawn("socat", ["-u", "STDIN", `PTY,link=${scannerPort},rawer`], { stdio: ["pipe", "ignore", "ignore"] });
  socat.stdin!.on("error", () => undefined);
  return until(() => existsSync(scannerPort), "the pseudo-terminal");
}
async function stopSocat() {
  const s = socat;
  socat = null;
  if (!s || s.exitCode !== null) return;
  const gone = new Promise((r) => s.once("exit", r));
  s.kill();
  await gone;
}
const sendLine = (text: string) => void socat!.stdin!.write(`${text}\r\n`);

beforeAll(async () => {
  prepareZXingModule({ overrides: { wasmBinary: readFileSync(require.resolve("zxing-wasm/reader/zxing_reader.wasm")) } });
  folder = mkdtempSync(join(tmpdir(), "dorvane-setup-e2e-"));
  scannerPort = join(folder, "scanner0");
  await startSocat();
  zplPrinter = await startTcpPrinter();
  cupsPrinter = await startTcpPrinter();
  cups = await startCupsScheduler();
  cups.addRawQueue("label_raw", `socket://${cupsPrinter.target.host}:${cupsPrinter.port}`);
  // The development host finds the scheduler as every CUPS client does.
  process.env.CUPS_SERVER = cups.server;
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  connectDevhost({ url: station.host.url, token: station.host.token });
  // The pairing screen has applied the schema; the stored scanner is the pty.
  await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [HARDWARE_CONFIG_KEY, JSON.stringify({ scanners: [{ port: scannerPort, baud: 9600 }] })]);
  await reloadAtPairing(page);
});
afterAll(async () => {
  await invoke("close_scanner").catch(() => undefined);
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
  await cups?.stop();
  await zplPrinter?.close();
  await cupsPrinter?.close();
  await stopSocat();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const tab = (name: string) => page.getByRole("tab", { name, exact: true });
const result = () => page.locator(".workstation-setup__result");
const storedHardware = async () => {
  const rows = await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [HARDWARE_CONFIG_KEY]);
  return JSON.parse(rows[0]!.value) as HardwareConfig;
};
const scannerConnections = () => invoke<{ scanners: Array<{ port: string; baud: number; status: string }> }>("get_scanner_connections");

async function openSetup() {
  await button(R.enroll.setup).click();
  await page.waitForSelector("[data-screen=setup]", EVENT);
  await page.waitForFunction((loading) => document.querySelector(".workstation-setup__result")?.textContent !== loading, S.loading, EVENT);
}

// Both themes, in a window tall enough that the tab's panel does not scroll.
async function shoot(name: string) {
  const before = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  await page.setViewportSize({ width: 1280, height: 1100 });
  for (const theme of ["light", "dark"] as const) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.screenshot({ path: join(SCREENSHOTS, `setup-${name}-${theme}.png`) });
  }
  await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t ?? "light"), before);
  await page.setViewportSize({ width: 1280, height: 720 });
}

async function decodeZpl(zpl: string): Promise<string[]> {
  const { api } = await ready;
  const png = Buffer.from(await api.zplToBase64Async(zpl, 58, 40, 8), "base64");
  const found = await readBarcodes(new Uint8Array(png), { formats: ["Code128"], tryHarder: true, textMode: "Plain" });
  return found.map((r) => r.text);
}

describe("the setup screen", () => {
  let scannerCode = "";

  it("shows the stored pty as configured, not detected and connected, and checks its scans", async () => {
    // Start-up has applied the stored list before anything was opened.
    await expect.poll(async () => (await scannerConnections()).scanners.map(({ port, baud }) => ({ port, baud })), EVENT).toEqual([{ port: scannerPort, baud: 9600 }]);
    await openSetup();
    const port = page.getByLabel(S.port, { exact: true });
    expect(await port.inputValue()).toBe(scannerPort);
    expect(await port.locator("option:checked").textContent()).toBe(S.portNotDetected.replace("{{port}}", scannerPort));
    const status = page.getByRole("status", { name: S.scannerPortStatus.replace("{{port}}", scannerPort) });
    await expect.poll(() => status.textContent(), EVENT).toBe(R.shell.connected);

    scannerCode = (await page.locator(".setup-card--check .setup-card__code").textContent())!;
    expect(scannerCode).toMatch(/^DRV-[34789ACDEFHKMNPRTWXY]{6}$/);
    sendLine(scannerCode);
    await page.locator(".setup-verdict[data-tone=ok]").waitFor(EVENT);
    expect(await page.locator(".setup-verdict").textContent()).toContain(S.scannerCheckOk);
    sendLine("4607001234567");
    await page.locator(".setup-verdict[data-tone=error]").waitFor(EVENT);
    expect(await page.locator(".setup-verdict").textContent()).toContain(S.scannerCheckMismatch.replace("{{received}}", "4607001234567"));
    await shoot("scanner");
  });

  it("prints the test label on a network printer, which decodes to the code that the print check then accepts", async () => {
    await tab(S.printer).click();
    await button(S.addPrinter).click();
    await page.getByLabel(S.printerName, { exact: true }).fill("Network ZPL");
    await page.getByLabel(S.transportTcp, { exact: true }).check();
    await page.getByLabel(S.host, { exact: true }).fill(zplPrinter.target.host);
    await page.getByLabel(S.printerTcpPort, { exact: true }).fill(String(zplPrinter.port));
    await page.getByLabel(S.printerResolution, { exact: true }).selectOption("203");
    await button(S.testPrint).click();
    await zplPrinter.received(1);
    await page.locator(".setup-label-preview").waitFor(EVENT);
    const printedCode = (await page.locator(".setup-label-preview .setup-card__code").textContent())!;
    expect(zplPrinter.labels).toHaveLength(1);
    expect(await decodeZpl(zplPrinter.labels[0]!)).toEqual([printedCode]);
    expect(await result().textContent()).toBe(S.testPrintSentTo.replace("{{name}}", "Network ZPL"));
    expect(await page.locator(".setup-label-preview").textContent()).toContain(S.printerCheckAwait);

    sendLine(printedCode);
    await page.locator(".setup-label-preview .setup-verdict[data-tone=ok]").waitFor(EVENT);
    expect(await page.locator(".setup-label-preview .setup-verdict").textContent()).toContain(S.printerCheckOk);
    sendLine(scannerCode);
    await page.locator(".setup-label-preview .setup-verdict[data-tone=error]").waitFor(EVENT);
    expect(await page.locator(".setup-label-preview .setup-verdict").textContent()).toContain(S.printerCheckMismatch.replace("{{received}}", scannerCode));
    await shoot("printer-editor");
    await button(S.savePrinter).click();
    await page.locator(".setup-printer-row").first().waitFor(EVENT);
  });

  it("reads a stopped scanner as reconnecting", async () => {
    await tab(S.scanner).click();
    await stopSocat();
    const status = page.getByRole("status", { name: S.scannerPortStatus.replace("{{port}}", scannerPort) });
    await expect.poll(() => status.textContent(), EVENT).toBe(S.scannerReconnecting);
    await startSocat();
  });

  it("offers the CUPS queue, prints TSPL through it byte for byte, and keeps it as configured once the queue is gone", async () => {
    await tab(S.printer).click();
    await button(S.addPrinter).click();
    await page.getByLabel(S.printerName, { exact: true }).fill("Spooler TSPL");
    await page.getByLabel(S.transportUsb, { exact: true }).check();
    const list = page.getByLabel(S.usbPrinterList, { exact: true });
    const offered = `label_raw · socket://${cupsPrinter.target.host}:${cupsPrinter.port}`;
    expect(await list.locator("option").allTextContents()).toEqual([S.usbNotFound, offered]);
    await list.selectOption({ label: offered });
    await page.getByLabel(S.languageTspl, { exact: true }).check();
    await page.getByLabel(S.printerResolution, { exact: true }).selectOption("300");
    await button(S.testPrint).click();
    await cupsPrinter.received(1);
    await page.locator(".setup-label-preview").waitFor(EVENT);
    const code = (await page.locator(".setup-label-preview .setup-card__code").textContent())!;
    const expected = await renderLabel(testLabelTemplate(code, "tspl"), labelPreviewSamples, "tspl", undefined, { dpi: 300 });
    expect(Buffer.from(cupsPrinter.labels[0]!, "latin1")).toEqual(Buffer.from(expected));
    await button(S.savePrinter).click();

    cups.admin("/usr/sbin/lpadmin", ["-x", "label_raw"]);
    await button(S.editNamedPrinter.replace("{{name}}", "Spooler TSPL")).click();
    await button(S.usbRefresh).click();
    await expect.poll(() => list.locator("option").allTextContents(), EVENT).toEqual([S.usbNotFound, S.usbMissingSaved.replace("{{name}}", "label_raw")]);
    expect(await list.inputValue()).toBe("label_raw");
    await button(S.cancel).click();
    await shoot("printer-list");
  });

  it("stores both printers and their assignments with Done, shows them again, and Back undoes an unsaved connect", async () => {
    await page.getByLabel(S.printPurpose.duplicate, { exact: true }).selectOption({ label: "Spooler TSPL" });
    await page.getByLabel(S.verifyPrintedLabel, { exact: true }).check();
    await tab(S.sound).click();
    await shoot("sound");
    await button(S.done).click();
    await page.waitForSelector("[data-screen=pairing]", EVENT);

    const saved = await storedHardware();
    const [net, spool] = saved.printerRouting!.printers;
    expect(net).toMatchObject({ name: "Network ZPL", target: zplPrinter.target, language: "zpl", dpi: 203 });
    expect(spool).toMatchObject({ name: "Spooler TSPL", target: { kind: "usb", printer: "label_raw" }, language: "tspl", dpi: 300 });
    expect(saved.printerRouting!.assignments).toEqual({ box: net!.id, duplicate: spool!.id, pallet: net!.id });
    expect(saved).toMatchObject({ scanners: [{ port: scannerPort, baud: 9600 }], printer: net!.target, printerLanguage: "zpl", printerDpi: 203, verifyPrintedLabel: true });

    await reloadAtPairing(page);
    await button(R.enroll.setup).click();
    await page.waitForSelector("[data-screen=setup]", EVENT);
    await tab(S.printer).click();
    await expect.poll(() => page.locator(".setup-printer-row strong").allTextContents(), EVENT).toEqual(["Network ZPL", "Spooler TSPL"]);
    expect(await page.getByLabel(S.printPurpose.duplicate, { exact: true }).inputValue()).toBe(spool!.id);
    expect(await page.getByLabel(S.verifyPrintedLabel, { exact: true }).isChecked()).toBe(true);

    await tab(S.scanner).click();
    await page.getByLabel(S.baud, { exact: true }).fill("19200");
    await button(S.openScanner).click();
    await expect.poll(() => result().textContent(), EVENT).toBe(S.scannerConnected);
    expect((await scannerConnections()).scanners.map((s) => s.baud)).toEqual([19200]);
    await button(S.back).click();
    await page.waitForSelector("[data-screen=pairing]", EVENT);
    await expect.poll(async () => (await scannerConnections()).scanners.map(({ port, baud }) => ({ port, baud })), EVENT).toEqual([{ port: scannerPort, baud: 9600 }]);
    expect((await storedHardware()).scanners).toEqual([{ port: scannerPort, baud: 9600 }]);
    expect(station.errors).toEqual([]);
  });
});
