// Label text outside printable ASCII is drawn by the browser's canvas with
// the interface's own packed font, never a fallback: checked in Chromium on
// the packed page, where the font faces come from the station's assets.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { BROWSER_STEP_TIMEOUT_MS, browserLaunch } from "../playwright.config";
import { startDevhost, type Devhost } from "../test/devhost";
import { iifeBundle } from "./support/pageBundles";

let host: Devhost;
let browser: Browser;
let page: Page;

// The label modules as one script for the page (evaluated through the
// browser's debugging channel, so the page's own policy stays as it is).
const labelsBundle = () => iifeBundle("src/devices/labels/index.ts", "stationLabels");

beforeAll(async () => {
  host = await startDevhost();
  browser = await chromium.launch(browserLaunch);
  page = await browser.newPage();
  page.setDefaultTimeout(BROWSER_STEP_TIMEOUT_MS);
  await page.goto(`${host.url}/#devhost-token=${host.token}`);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount);
  await page.evaluate(await labelsBundle());
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

it("draws a Cyrillic product name as an embedded image in the packed font", async () => {
  const result = await page.evaluate(async () => {
    const L = (window as unknown as { stationLabels: typeof import("../src/devices/labels") }).stationLabels;
    const template = L.parseLabelTemplate({
      widthMm: 58,
      heightMm: 40,
      dpi: 203,
      language: "zpl",
      elements: [{ kind: "field", id: "name", xMm: 2, yMm: 2, field: "product.name", fontSizePt: 10 }],
    });
    const bytes = await L.renderLabel(template, { "product.name": "Сок яблочный" }, "zpl", L.rasterizeTextOnCanvas);
    const zpl = Array.from(bytes, (b) => String.fromCharCode(b)).join("");
    const request = { fontSizePx: 28, bold: false, maxLines: 1 };
    const plex = await L.rasterizeTextOnCanvas("Сок яблочный", { ...request, fontFamily: "sans-serif" });
    // A family name the rasteriser does not map reaches the canvas as it is:
    // here the browser's own generic sans-serif, the fallback Plex replaces.
    const fallback = await L.rasterizeTextOnCanvas("Сок яблочный", { ...request, fontFamily: "generic-sans, sans-serif" });
    const cyrillicFaces = [...document.fonts].filter(
      (f) => f.family.replace(/"/g, "") === "IBM Plex Sans" && f.weight === "400" && /U\+0?400/i.test(f.unicodeRange),
    );
    return {
      zpl,
      plexHex: plex.hex,
      fallbackHex: fallback.hex,
      faceStatus: cyrillicFaces.map((f) => f.status),
      check: document.fonts.check('400 28px "IBM Plex Sans"', "Сок"),
    };
  });
  expect(result.zpl).toMatch(/^\^XA\n\^PW464\n\^LL320\n\^FO16,16\^GFA,(\d+),\1,\d+,[0-9A-F]+\^FS\n\^XZ\n$/);
  expect(result.faceStatus).toContain("loaded");
  expect(result.check).toBe(true);
  // The fallback draws other pixels: the image really used the Plex face.
  expect(result.plexHex).not.toBe(result.fallbackHex);
});
