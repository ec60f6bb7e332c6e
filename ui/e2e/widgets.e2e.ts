// The widget gallery in Chromium: focus handling of nested dialogs, the date
// picker in a time zone west of UTC, and screenshots of both themes for a
// person to look at (written to test-results/).
import { createServer, type Server } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BROWSER_STEP_TIMEOUT_MS, browserLaunch } from "../playwright.config";
import { patience } from "../test/patience";

const uiRoot = resolve(__dirname, "..");
const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

let outDir: string;
let server: Server;
let origin: string;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const foreignRequests: string[] = [];
const pageErrors: string[] = [];

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "dorvane-gallery-"));
  await build({
    root: uiRoot,
    configFile: join(uiRoot, "vite.gallery.config.ts"),
    logLevel: "error",
    build: { outDir, emptyOutDir: true, reportCompressedSize: false, chunkSizeWarningLimit: 8192 },
  });
  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(outDir, path === "/" ? "gallery.html" : path);
    if (!file.startsWith(outDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    // The station's own policy, so that the gallery proves the kit needs
    // nothing it would forbid.
    response.writeHead(200, {
      "content-type": TYPES[extname(file)] ?? "application/octet-stream",
      "content-security-policy": "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'",
    });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no server address");
  origin = `http://127.0.0.1:${address.port}`;

  browser = await chromium.launch({ ...browserLaunch, env: { ...process.env, TZ: "America/Los_Angeles" } });
  context = await browser.newContext({ timezoneId: "America/Los_Angeles", locale: "ru-RU", viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(BROWSER_STEP_TIMEOUT_MS);
  page = await context.newPage();
  page.on("request", (r) => {
    if (!r.url().startsWith(origin)) foreignRequests.push(r.url());
  });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${origin}/gallery.html`);
  await page.waitForSelector("[data-gallery-section=flashes]");
});

afterAll(async () => {
  await browser?.close();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const focusedName = () =>
  page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    return active?.getAttribute("aria-label") ?? active?.textContent?.trim() ?? "";
  });

describe("nested dialogs", () => {
  it("close one at a time with Escape, each giving the focus back to its opener", async () => {
    await page.getByRole("button", { name: "Открыть диалог" }).click();
    await expect.poll(focusedName, patience).toBe("Назад");
    await page.getByRole("button", { name: "Подробнее о коробе" }).click();
    const inner = page.getByRole("dialog", { name: "Короб 00046012345600000017" });
    await inner.waitFor();

    await page.keyboard.press("Escape");
    await inner.waitFor({ state: "detached" });
    expect(await page.getByRole("dialog").count()).toBe(1);
    expect(await focusedName()).toBe("Подробнее о коробе");

    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect(await focusedName()).toBe("Открыть диалог");
  });

  it("keep Tab inside the top dialog, wrapping both ways", async () => {
    await page.getByRole("button", { name: "Открыть диалог" }).click();
    await page.getByRole("button", { name: "Подробнее о коробе" }).click();
    const inner = page.getByRole("dialog", { name: "Короб 00046012345600000017" });
    await inner.waitFor();
    await expect.poll(focusedName, patience).toBe("Назад");
    const inInner = () => page.evaluate(() => !!document.activeElement?.closest('[aria-labelledby] [role="dialog"]'));

    const seen: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press("Tab");
      seen.push(await focusedName());
      expect(await inInner()).toBe(true);
    }
    // back → comment field → "Готово" → back again
    expect(seen[1]).toBe("Готово");
    expect(seen[2]).toBe("Назад");
    await page.keyboard.press("Shift+Tab");
    expect(await focusedName()).toBe("Готово");

    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
  });
});

describe("a date panel inside a dialog", () => {
  it("keeps Shift+Tab and Tab going round the panel, reaching the month buttons", async () => {
    await page.getByRole("button", { name: "Открыть диалог" }).click();
    await page.getByRole("button", { name: "Дата отгрузки", exact: true }).click();
    const panel = page.getByRole("dialog", { name: "Календарь" });
    await panel.waitFor();
    await expect.poll(focusedName, patience).toBe("29 февраля 2024");
    const seen: string[] = [];
    for (const key of ["Shift+Tab", "Shift+Tab", "Shift+Tab", "Tab"]) {
      await page.keyboard.press(key);
      seen.push(await focusedName());
    }
    expect(seen).toEqual(["Следующий месяц", "Предыдущий месяц", "29 февраля 2024", "Предыдущий месяц"]);
    await page.keyboard.press("Enter");
    expect(await panel.locator(".dv-date-picker__title").textContent()).toBe("Январь 2024");

    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
  });
});

describe("date picker west of UTC", () => {
  it("runs in Los Angeles time", async () => {
    expect(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone)).toBe("America/Los_Angeles");
    expect(await page.evaluate(() => new Date(2024, 1, 29).getTimezoneOffset())).toBe(480);
  });

  it("shows a real leap day and refuses a day that does not exist", async () => {
    expect(await page.getByTestId("date-leap").locator(".dv-date-picker__value").textContent()).toBe("29 февраля 2024");
    expect(await page.getByTestId("date-invalid").locator(".dv-date-picker__value").textContent()).toBe("Выберите дату");
  });

  it("pages from 31 January 2024 to 29 February 2024", async () => {
    await page.getByTestId("date-paging").locator(".dv-date-picker__control").click();
    const panel = page.getByRole("dialog", { name: "Календарь" });
    await panel.waitFor();
    await expect.poll(focusedName, patience).toBe("31 января 2024");
    await page.keyboard.press("PageDown");
    await expect.poll(focusedName, patience).toBe("29 февраля 2024");
    expect(await panel.locator(".dv-date-picker__title").textContent()).toBe("Февраль 2024");
    await page.keyboard.press("Enter");
    await panel.waitFor({ state: "detached" });
    expect(await page.getByTestId("date-paging").locator(".dv-date-picker__value").textContent()).toBe("29 февраля 2024");
  });
});

describe("the look", () => {
  it("draws the status marks as shapes and the texts in the packed Plex faces, fetched from the page's own origin", async () => {
    const marks = await page.locator("[data-gallery-section=tags] .dv-tag__glyph svg").count();
    expect(marks).toBeGreaterThanOrEqual(22);
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, ""));
    });
    expect(loaded).toContain("IBM Plex Sans");
    expect(loaded).toContain("IBM Plex Mono");
    expect(foreignRequests).toEqual([]);
    expect(pageErrors).toEqual([]);
  });

  it.each(["light", "dark"])("is photographed in the %s theme", async (theme) => {
    const shots = join(uiRoot, "test-results");
    mkdirSync(shots, { recursive: true });
    const shotPage = await context.newPage();
    await shotPage.setViewportSize({ width: 1280, height: 5200 });
    await shotPage.goto(`${origin}/gallery.html?theme=${theme}`);
    await shotPage.waitForSelector("[data-gallery-section=flashes]");
    await shotPage.evaluate(() => document.fonts.ready);
    expect(await shotPage.getAttribute("html", "data-theme")).toBe(theme);
    const page = await shotPage.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(page).toBe(theme === "dark" ? "rgb(19, 18, 22)" : "rgb(250, 250, 248)");
    await shotPage.screenshot({ path: join(shots, `gallery-${theme}.png`), fullPage: true });
    await shotPage.close();
  });
});
