// Pairing in Chromium: the packed interface on the real development host,
// pairing with the real back-office test server; and recovery pairing on a
// test page of its own that mounts the pairing screen for a saved owner.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { chromium, type Browser } from "playwright-core";
import { build } from "vite";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, startBackoffice, type Backoffice, type FaultRule } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { catalogues } from "../src/foundation/texts";
import { EVENT, openContext, openStation, ru, stationFiles, type Station } from "./stationPage";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const TENANT = seed.tenants![0]!.id;
const ORG = seed.tenants![0]!.organizationName;
const LINE = seed.lines![0]!.name;
const SAVED = "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const OTHER = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const withDevices = () => ({
  ...seed,
  devices: [
    { id: SAVED, tenantId: TENANT, name: "Station 7", lineId: seed.lines![0]!.id, apiKey: "old-key-7" },
    { id: OTHER, tenantId: TENANT, name: "Station 8", lineId: seed.lines![0]!.id, apiKey: "old-key-8" },
  ],
});

let browser: Browser;
let bo: Backoffice;
let station: Station | undefined;

beforeAll(async () => {
  // The recovery test page is served through the browser's request routing,
  // which gives it no address of its own; Chromium would then count it as a
  // public page and refuse its requests to the loopback test server.
  browser = await chromium.launch({ ...browserLaunch, args: [...(browserLaunch.args ?? []), "--disable-features=LocalNetworkAccessChecks"] });
  bo = await startBackoffice({ seed: withDevices(), pinIterations: 10_000 });
});
afterAll(async () => {
  await browser?.close();
  await bo?.close();
});
afterEach(async () => {
  await station?.close();
  station = undefined;
  await bo.control.reset(withDevices());
});

const codeField = () => station!.page.getByLabel(catalogues.ru.enroll.code, { exact: true });

async function submit(code: string) {
  await codeField().fill(code);
  await codeField().press("Enter");
}

describe("pairing a new station", () => {
  it("connects with the seeded code, shows the organisation and line, and 900 ms later the login screen", async () => {
    station = await openStation(browser, bo);
    const { page } = station;
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await submit(secrets.pairingCode);
    const status = page.getByRole("status");
    await status.waitFor(EVENT);
    expect(await status.textContent()).toBe(`${ru.connected} — ${ORG} — ${LINE}`);

    const saved = JSON.parse(station.stationJson().text) as Record<string, string>;
    expect(saved.device_id).toMatch(/^[0-9a-f-]{36}$/);
    expect(saved.api_key).toBeTruthy();
    expect(station.stationJson().mode).toBe(0o600);

    await page.clock.runFor(899);
    expect(await page.locator("[data-screen=login]").count()).toBe(0);
    await page.clock.runFor(1);
    await page.waitForSelector("[data-screen=login]", EVENT);
    expect(await page.locator("[data-screen=login] h1").textContent()).toBe(ru.loginTitle);
    expect(station.errors).toEqual([]);
  });

  const refusals: Array<[string, () => Promise<void> | void, keyof typeof catalogues.ru.enroll.errors, string]> = [
    ["an unknown code", () => {}, "invalid", "11112222"],
    ["an expired code", () => void bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, expiresAt: 0 }), "expired", "11112222"],
    ["a locked code", () => void bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, locked: true }), "locked", "11112222"],
    [
      "repeated wrong codes",
      async () => {
        for (let i = 1; i <= 5; i++) await fetch(`${bo.url}/station/pair`, { method: "POST", body: JSON.stringify({ code: `0000000${i}` }) });
      },
      "rate_limited",
      secrets.pairingCode,
    ],
    ["an HTML 502", () => void bo.control.fault({ path: "/station/pair", status: 502, html: true } satisfies FaultRule), "unavailable", secrets.pairingCode],
    [
      "an answer with an extra top-level member",
      () =>
        void bo.control.fault({
          path: "/station/pair",
          status: 200,
          body: {
            device: { id: SAVED, name: "n", tenantId: TENANT, organizationName: ORG, line: null },
            credential: { apiKey: "k", serverUrl: bo.url },
            operators: [],
            extra: true,
          },
        }),
      "invalid_response",
      secrets.pairingCode,
    ],
  ];

  it.each(refusals)("shows %s with its text and leaves station.json unchanged", async (_, arrange, error, code) => {
    station = await openStation(browser, bo);
    const before = station.stationJson();
    await arrange();
    await submit(code);
    const banner = station.page.locator(`[data-view=attention][data-error=${error}] [role=alert]`);
    await banner.waitFor(EVENT);
    expect(await banner.textContent()).toBe(catalogues.ru.enroll.errors[error]);
    expect(station.stationJson()).toEqual(before);
    expect(bo.control.state.pairingCodes.get(secrets.pairingCode)!.redeemed).toBe(false);
  });
});

describe("recovery pairing", () => {
  let pageDir: string;
  const TYPES: Record<string, string> = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff" };

  beforeAll(async () => {
    const uiRoot = resolve(__dirname, "..");
    pageDir = mkdtempSync(join(tmpdir(), "dorvane-e2e-page-"));
    await build({
      root: uiRoot,
      configFile: false,
      plugins: [react()],
      base: "/__e2e/",
      logLevel: "error",
      build: { outDir: pageDir, emptyOutDir: true, target: "es2022", assetsInlineLimit: 0, reportCompressedSize: false, rollupOptions: { input: join(uiRoot, "e2e/pages/recovery.html") } },
    });
  });
  afterAll(() => rmSync(pageDir, { recursive: true, force: true }));

  async function openRecoveryPage(owner: Record<string, string>) {
    const opened = await openContext(browser);
    // The test page is served from the development host's own origin, so the
    // page reaches the host's commands as the packed interface does.
    await opened.page.route(`${opened.host.url}/__e2e/**`, async (route) => {
      const path = normalize(new URL(route.request().url()).pathname.replace(/^\/__e2e\//, ""));
      const file = join(pageDir, path);
      if (!file.startsWith(pageDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) return route.fulfill({ status: 404 });
      return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
    });
    const query = new URLSearchParams({ owner: JSON.stringify(owner), server: bo.url });
    await opened.page.goto(`${opened.host.url}/__e2e/e2e/pages/recovery.html?${query}#devhost-token=${opened.host.token}`);
    station = {
      ...opened,
      stationJson: stationFiles(opened.host),
      close: async () => {
        await opened.context.close();
        await opened.host.stop();
      },
    };
    await station.page.waitForSelector("[data-screen=pairing]", EVENT);
    return station;
  }

  const owner = () => ({ serverOrigin: new URL(bo.url).origin, tenantId: TENANT, deviceId: SAVED, kind: "station" });

  it("restores the saved owner under a fresh key", async () => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, deviceId: SAVED });
    const s = await openRecoveryPage(owner());
    await submit("55556666");
    await s.page.getByRole("status").waitFor(EVENT);
    expect(await s.page.getByRole("status").textContent()).toBe(`${ru.connected} — ${ORG} — ${LINE}`);
    const saved = JSON.parse(s.stationJson().text) as Record<string, string>;
    expect([saved.device_id, saved.tenant_id, saved.device_name]).toEqual([SAVED, TENANT, "Station 7"]);
    await s.page.waitForSelector("body[data-enrolled=true]", EVENT);
  });

  it("shows mismatch for another device's code and writes nothing", async () => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, deviceId: OTHER });
    const s = await openRecoveryPage(owner());
    const before = s.stationJson();
    await submit("55556666");
    const banner = s.page.locator("[data-view=attention][data-error=mismatch] [role=alert]");
    await banner.waitFor(EVENT);
    expect(await banner.textContent()).toBe(catalogues.ru.enroll.errors.mismatch);
    expect(s.stationJson()).toEqual(before);
  });
});
