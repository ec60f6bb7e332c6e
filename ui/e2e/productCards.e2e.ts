// Product photos and cards in Chromium: the packed interface on the real
// development host (real database, Cache Storage of the loopback page),
// paired with the back-office test server and signed in. The band of the
// work screen runs on a test page over the same kind of host.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { chromium, type Browser, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, IMAGE_FIXTURES, imageChecksum, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { gtinHue } from "../src/floor/cards";
import { catalogues } from "../src/foundation/texts";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openContext, openStation, type Station } from "./stationPage";
import { pair, signInOperator, stationDb } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const CACHE = "dorvane-station-product-images-v1";
const BLUE = imageChecksum(IMAGE_FIXTURES.kefirBlue.bytes);
const GREEN = imageChecksum(IMAGE_FIXTURES.kefirGreen.bytes);
const RASPBERRY = imageChecksum(IMAGE_FIXTURES.yogurtRaspberry.bytes);
const gtinOf = (productId: string) => bo.control.state.products.get(productId)!.gtin14;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let db: StationDb;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  await pair(page, secrets.pairingCode);
  await signIn();
  // The test reads the station's database through the same host.
  db = stationDb(station);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const card = (id: string) => page.locator(`[data-shift-id="${id}"]`);
const photo = (id: string) => card(id).locator(".product-photo");
const number = (id: string) => bo.control.state.shifts.get(id)!.number!;
const imageDownloads = (productId: string) => bo.control.requests().filter((r) => r.path.startsWith(`/station/products/${productId}/image/`));

async function signIn() {
  await signInOperator(page, secrets.operator.pin);
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
}

/** The synthetic addresses kept in the page's Cache Storage. */
function cacheKeys(): Promise<string[]> {
  return page.evaluate(async (name) => (await (await caches.open(name)).keys()).map((r) => r.url), CACHE);
}

async function pointer(productId: string): Promise<unknown> {
  return (await db.all<{ p: unknown }>("SELECT image_pointer_checksum AS p FROM product_mirror WHERE id = ?", [productId]))[0]?.p ?? null;
}

async function hueOf(shiftId: string): Promise<number> {
  return Number(await photo(shiftId).getAttribute("data-hue"));
}

describe("shift cards", () => {
  it("show the WebP photo tinted with its image hue", async () => {
    const kefir = photo(W.shifts.aggregationWithPallets);
    await kefir.and(page.locator("[data-photo=image][data-hue-source=image]")).waitFor(EVENT);
    const hue = await hueOf(W.shifts.aggregationWithPallets);
    expect(hue).toBeGreaterThanOrEqual(205);
    expect(hue).toBeLessThanOrEqual(225);
    expect(hue).not.toBe(gtinHue(gtinOf(W.products.kefir)));
    expect(await kefir.getAttribute("data-opaque")).toBe("true");
    const image = kefir.getByRole("img", { name: "Kefir 1% 900 g" });
    await expect.poll(() => image.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth), EVENT).toBe(48);
    const style = await card(W.shifts.aggregationWithPallets).locator(".shift-card").getAttribute("style");
    expect(style).toContain(`--product-hue: ${hue}`);
    // Only the task screen's prefetch downloaded it, once.
    expect(imageDownloads(W.products.kefir)).toHaveLength(1);
  });

  it("show the PNG from its verified cache copy; its database row is refused", async () => {
    const yogurt = photo(W.shifts.aggregation);
    await yogurt.and(page.locator("[data-photo=image]")).waitFor(EVENT);
    const hue = await hueOf(W.shifts.aggregation);
    expect(hue).toBeGreaterThanOrEqual(325);
    expect(hue).toBeLessThanOrEqual(345);
    expect(await yogurt.getAttribute("data-opaque")).toBe("false");
    expect(await cacheKeys()).toContain(`https://station-cache.invalid/product-images/${W.products.yogurt}/${RASPBERRY}`);
    expect(await db.all("SELECT checksum FROM station_product_images WHERE content_type <> 'image/webp'")).toEqual([]);
    expect((await db.all<{ checksum: string }>("SELECT checksum FROM station_product_images")).map((r) => r.checksum)).toEqual([BLUE]);
  });

  it("show the monogram in the GTIN hue after three reads when the photo is not in the store; the card downloads nothing", async () => {
    const missing = { checksum: "0".repeat(64), contentType: "image/webp", byteSize: 10, width: 48, height: 48 };
    bo.control.shifts.setImage(W.shifts.aggregation, missing);
    bo.control.clearRequests();
    await button(R.shifts.refresh).click();
    const yogurt = photo(W.shifts.aggregation);
    await yogurt.and(page.locator("[data-photo=monogram]")).waitFor(EVENT);
    expect(await yogurt.getAttribute("data-hue-source")).toBe("gtin");
    expect(await hueOf(W.shifts.aggregation)).toBe(gtinHue(gtinOf(W.products.yogurt)));
    expect(await yogurt.getByRole("img", { name: "Drinking yogurt 2.5% 270 g" }).textContent()).toBe("D");
    // The one download is the list's prefetch (refused); the card's three reads fetched nothing.
    expect(imageDownloads(W.products.yogurt).map((r) => r.status)).toEqual([404]);
  });

  it("keep the GTIN hue after a restart", async () => {
    const before = await hueOf(W.shifts.aggregation);
    await page.reload();
    await signIn();
    await photo(W.shifts.aggregation).and(page.locator("[data-photo=monogram]")).waitFor(EVENT);
    expect(await hueOf(W.shifts.aggregation)).toBe(before);
    // Restore the seeded photo for the tests that follow.
    bo.control.images.set(W.products.yogurt, IMAGE_FIXTURES.yogurtRaspberry);
  });
});

describe("entering a shift", () => {
  async function enter(shiftId: string, action: string) {
    await card(shiftId).getByRole("button", { name: action }).click();
    await page.getByRole("heading", { name: number(shiftId) }).waitFor(EVENT);
  }

  // Pausing with every scan delivered leaves without asking.
  async function leave() {
    await button(R.work.pause).click();
    await card(W.shifts.aggregation).waitFor(EVENT);
  }

  it("points the product at its photo; a null image in a newer bundle clears the pointer and only that product's cache entries", async () => {
    await enter(W.shifts.aggregationWithPallets, R.shifts.open);
    await expect.poll(() => pointer(W.products.kefir), EVENT).toBe(BLUE);
    // The work screen's band shows the photo the shift's bundle pointed at.
    await page.locator("[data-testid=work-product] .product-photo[data-photo=image][data-hue-source=image]").waitFor(EVENT);
    await leave();
    const kefirKey = `https://station-cache.invalid/product-images/${W.products.kefir}/${BLUE}`;
    await expect.poll(cacheKeys, EVENT).toContain(kefirKey);

    bo.control.images.remove(W.products.kefir);
    await enter(W.shifts.aggregationWithPallets, R.shifts.rejoin);
    await expect.poll(async () => (await cacheKeys()).filter((k) => k.includes(W.products.kefir)), EVENT).toEqual([]);
    expect(await pointer(W.products.kefir)).toBeNull();
    expect(await cacheKeys()).toContain(`https://station-cache.invalid/product-images/${W.products.yogurt}/${RASPBERRY}`);
    await leave();
  });
});

describe("the product band", () => {
  let pageDir: string;
  const TYPES: Record<string, string> = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff" };
  const KEY = "band-page-key";

  beforeAll(async () => {
    const uiRoot = resolve(__dirname, "..");
    pageDir = mkdtempSync(join(tmpdir(), "dorvane-e2e-band-"));
    await build({
      root: uiRoot,
      configFile: false,
      plugins: [react()],
      base: "/__e2e/",
      logLevel: "error",
      build: { outDir: pageDir, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0, reportCompressedSize: false, rollupOptions: { input: join(uiRoot, "e2e/pages/productBand.html") } },
    });
    const tenantId = bo.control.state.shifts.get(W.shifts.aggregationWithPallets)!.tenantId;
    const lineId = bo.control.state.shifts.get(W.shifts.aggregationWithPallets)!.lineId;
    await bo.control.seed({ devices: [{ id: "band-station", tenantId, name: "Band station", lineId, apiKey: KEY }] });
    bo.control.images.set(W.products.kefir, IMAGE_FIXTURES.kefirBlue);
  });
  afterAll(() => rmSync(pageDir, { recursive: true, force: true }));

  it("changes the picture without a reload when a bundle brings a new image", async () => {
    const opened = await openContext(browser);
    const logged: string[] = [];
    opened.page.on("console", (m) => logged.push(m.text()));
    opened.page.on("requestfailed", (r) => logged.push(`failed ${r.url()} ${r.failure()?.errorText}`));
    try {
      await opened.page.route(`${opened.host.url}/__e2e/**`, async (route) => {
        const path = normalize(new URL(route.request().url()).pathname.replace(/^\/__e2e\//, ""));
        const file = join(pageDir, path);
        if (!file.startsWith(pageDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) return route.fulfill({ status: 404 });
        return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
      });
      // The test page's own answers come from the test, so the browser will
      // not let it reach a loopback server by itself: its calls to the test
      // server are carried by the test, as the station page's are.
      await opened.page.route(
        (url) => url.origin === new URL(bo.url).origin,
        async (route) => {
          const response = await route.fetch();
          await route.fulfill({ response, headers: { ...response.headers(), "access-control-allow-origin": opened.host.url } });
        },
      );
      const query = new URLSearchParams({ server: bo.url, key: KEY, product: W.products.kefir, name: "Kefir 1% 900 g", gtin: gtinOf(W.products.kefir) });
      const band = opened.page.locator(".product-band");
      await opened.page.goto(`${opened.host.url}/__e2e/e2e/pages/productBand.html?${query}#devhost-token=${opened.host.token}`);
      await opened.page.waitForSelector("body[data-ready=true]", EVENT);
      await band.locator(".product-photo[data-photo=monogram]").waitFor(EVENT);
      await opened.page.evaluate(() => ((window as unknown as { loadMark: number }).loadMark = 7));

      const download = (shiftId: string) => opened.page.evaluate((id) => (window as unknown as { downloadBundle: (s: string) => Promise<boolean> }).downloadBundle(id), shiftId);
      expect(await download(W.shifts.aggregationWithPallets), logged.join("\n")).toBe(true);
      await band.locator(".product-photo[data-photo=image][data-hue-source=image]").waitFor(EVENT);
      const blueHue = Number(await band.locator(".product-photo").getAttribute("data-hue"));
      const firstSrc = await band.getByRole("img", { name: "Kefir 1% 900 g" }).getAttribute("src");

      bo.control.images.set(W.products.kefir, IMAGE_FIXTURES.kefirGreen);
      expect(await download(W.shifts.aggregationWithPallets)).toBe(true);
      await expect.poll(() => band.getByRole("img", { name: "Kefir 1% 900 g" }).getAttribute("src"), EVENT).not.toBe(firstSrc);
      const greenHue = Number(await band.locator(".product-photo").getAttribute("data-hue"));
      expect(blueHue).toBeGreaterThanOrEqual(205);
      expect(greenHue).toBeGreaterThanOrEqual(130);
      expect(greenHue).toBeLessThanOrEqual(150);
      expect(await opened.page.evaluate(() => (window as unknown as { loadMark?: number }).loadMark)).toBe(7);
      expect(bo.control.requests().filter((r) => r.path === `/station/products/${W.products.kefir}/image/${GREEN}`)).toHaveLength(1);
    } finally {
      await opened.context.close();
      await opened.host.stop();
    }
  });
});
