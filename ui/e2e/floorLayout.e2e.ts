// Floor screens in Chromium at a 1600 × 1000 screen, as an operator meets
// them: the scan-back of a printed box label and of a printed product
// label, the deviation reason of a
// shift close and the PIN pad typed on a keyboard. Each is measured against
// the kit's floor sizes and photographed for a person to look at (written to
// test-results/floor/).
import { createServer, type Server } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BROWSER_STEP_TIMEOUT_MS, browserLaunch } from "../playwright.config";
import { catalogues } from "../src/foundation/texts";

const R = catalogues.ru;
const uiRoot = resolve(__dirname, "..");
const SHOTS = join(uiRoot, "test-results", "floor");
const TYPES: Record<string, string> = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff" };
// The kit's floor control height.
const FLOOR_CONTROL_PX = 64;

let outDir: string;
let server: Server;
let origin: string;
let browser: Browser;
let context: BrowserContext;
const pageErrors: string[] = [];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "dorvane-floor-layout-"));
  await build({
    root: uiRoot,
    configFile: false,
    plugins: [react()],
    base: "/",
    logLevel: "error",
    build: { outDir, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0, reportCompressedSize: false, rollupOptions: { input: join(uiRoot, "e2e/pages/floorLayout.html") } },
  });
  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(outDir, path);
    if (!file.startsWith(outDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no server address");
  origin = `http://127.0.0.1:${address.port}`;
  mkdirSync(SHOTS, { recursive: true });
  browser = await chromium.launch(browserLaunch);
  context = await browser.newContext({ locale: "ru-RU", viewport: { width: 1600, height: 1000 } });
  context.setDefaultTimeout(BROWSER_STEP_TIMEOUT_MS);
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

async function open(screen: string): Promise<Page> {
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${origin}/e2e/pages/floorLayout.html?screen=${screen}`);
  await page.waitForSelector("body[data-ready=true]");
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const box = async (page: Page, selector: string) => (await page.locator(selector).first().boundingBox())!;
const fontPx = (page: Page, selector: string) => page.locator(selector).first().evaluate((e) => parseFloat(getComputedStyle(e).fontSize));

describe("floor screens at 1600 × 1000", () => {
  it("the label scan-back shows the box number and a large SSCC in the middle of the screen", async () => {
    const page = await open("label");
    const dialog = page.getByRole("dialog", { name: R.box.printExpected });
    await dialog.waitFor();
    await expect(page.getByTestId("expected-box").textContent()).resolves.toBe(R.work.boxNumber.replace("{{number}}", "7"));
    await expect(page.getByTestId("expected-sscc").textContent()).resolves.toBe("0 460123456 0000012 7");
    const sscc = await box(page, "[data-testid=expected-sscc]");
    const number = await box(page, "[data-testid=expected-box]");
    expect(await fontPx(page, "[data-testid=expected-sscc]")).toBeGreaterThanOrEqual(48);
    expect(await fontPx(page, "[data-testid=expected-box]")).toBeGreaterThanOrEqual(28);
    // Centred across the screen, in its middle band, the number above the SSCC, on one line.
    expect(Math.abs(sscc.x + sscc.width / 2 - 800)).toBeLessThan(8);
    expect(Math.abs(number.x + number.width / 2 - 800)).toBeLessThan(8);
    expect(sscc.y).toBeGreaterThan(250);
    expect(sscc.y + sscc.height).toBeLessThan(750);
    expect(number.y + number.height).toBeLessThanOrEqual(sscc.y);
    expect(sscc.height).toBeLessThan(2.2 * (await fontPx(page, "[data-testid=expected-sscc]")) + 48);
    await page.screenshot({ path: join(SHOTS, "label-scan.png") });
    await page.close();
  });

  it("the product label scan-back shows the awaited unit's code large in the middle of the screen", async () => {
    const page = await open("product-label");
    const dialog = page.getByRole("dialog", { name: R.productLabels.scanTitle });
    await dialog.waitFor();
    await expect(page.getByTestId("product-label-code").textContent()).resolves.toBe("…9WF84g");
    const code = await box(page, "[data-testid=product-label-code]");
    const instruction = await box(page, "[data-testid=product-label-instruction]");
    expect(await fontPx(page, "[data-testid=product-label-code]")).toBeGreaterThanOrEqual(48);
    expect(await fontPx(page, "[data-testid=product-label-instruction]")).toBeGreaterThanOrEqual(22);
    expect(await fontPx(page, "[data-testid=product-label-printer]")).toBeGreaterThanOrEqual(18);
    // Centred across the screen, in its middle band, the instruction below the code.
    expect(Math.abs(code.x + code.width / 2 - 800)).toBeLessThan(8);
    expect(code.y).toBeGreaterThan(200);
    expect(code.y + code.height).toBeLessThan(750);
    expect(instruction.y).toBeGreaterThanOrEqual(code.y + code.height);
    await page.screenshot({ path: join(SHOTS, "product-label-scan.png") });
    await page.close();
  });

  it("the deviation reasons are touch choices of the floor control height", async () => {
    const page = await open("reason");
    const dialog = page.getByRole("dialog", { name: R.work.closeReasonTitle });
    await dialog.waitFor();
    const radios = dialog.getByRole("radio");
    const reasons = Object.values(R.work.closeReasons);
    await expect(radios.count()).resolves.toBe(reasons.length);
    const choices = await page.locator(".floor-choice").evaluateAll((labels) =>
      labels.map((l) => {
        const r = l.getBoundingClientRect();
        const input = l.querySelector("input")!.getBoundingClientRect();
        return { top: r.top, height: r.height, width: r.width, input: input.width, font: parseFloat(getComputedStyle(l).fontSize) };
      }),
    );
    for (const choice of choices) {
      expect(choice.height).toBeGreaterThanOrEqual(FLOOR_CONTROL_PX);
      expect(choice.input).toBeGreaterThanOrEqual(24);
      expect(choice.font).toBeGreaterThanOrEqual(18);
      expect(choice.width).toBeGreaterThan(300);
    }
    // Each choice on its own line: no two share a row in the same column.
    expect(new Set(choices.map((c) => Math.round(c.top))).size).toBe(Math.ceil(choices.length / 2));
    // A tap anywhere on a choice chooses it.
    const planned = page.locator(".floor-choice", { hasText: R.work.closeReasons.planned_quantity_error });
    const area = (await planned.boundingBox())!;
    await page.mouse.click(area.x + area.width - 12, area.y + area.height / 2);
    await expect(dialog.getByRole("radio", { name: R.work.closeReasons.planned_quantity_error }).isChecked()).resolves.toBe(true);
    await page.screenshot({ path: join(SHOTS, "close-reason.png") });
    await page.close();
  });

  it("the PIN pad takes digits typed on a keyboard", async () => {
    const page = await open("pin");
    await page.getByRole("button", { name: R.login.useLogin, exact: true }).click();
    await page.keyboard.type("1");
    await page.keyboard.press("Enter");
    await page.getByText(R.login.pinPrompt, { exact: true }).waitFor();
    await page.keyboard.type("5520");
    await expect(page.locator(".login-screen__typed--pin").textContent()).resolves.toBe("••••");
    const key = await box(page, ".dv-keypad__digit");
    expect(key.height).toBeGreaterThanOrEqual(FLOOR_CONTROL_PX);
    await page.screenshot({ path: join(SHOTS, "pin-pad.png") });
    await page.close();
    expect(pageErrors).toEqual([]);
  });
});
