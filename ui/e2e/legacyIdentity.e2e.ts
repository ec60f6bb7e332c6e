// A legacy enrolment (a device key without a device identity) in Chromium:
// the packed interface on the real development host and the real
// back-office test server. One station connects through the service
// connection and is completed from its identity; the others start from a
// prepared `station.json` holding only a machine id, a key and the server.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { startDevhostAt, type DevhostProcess } from "../test/devhost-process";
import { EVENT, openStation, type Station } from "./stationPage";
import { stationDb } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const TENANT = seed.tenants![0]!.id;
const LINE = seed.lines![0]!;
const ORG = seed.tenants![0]!.organizationName;
const MACHINE = "5b0c6a52-3f6e-4c1e-9d8a-2f4b7c9e1a30";
const world = () => ({
  ...seed,
  devices: [
    { id: "dev-service", tenantId: TENANT, name: "Station 5", lineId: LINE.id, apiKey: "service-key-5" },
    { id: "dev-bare", tenantId: TENANT, name: "Station 6", lineId: null, apiKey: "bare-key-6" },
    { id: "dev-revoked", tenantId: TENANT, name: "Station 7", lineId: LINE.id, apiKey: "revoked-key-7", revoked: true },
  ],
});
const L = catalogues.ru.legacyIdentity;
const E = catalogues.ru.enroll;
const IDENTITY = { method: "GET", path: "/station/identity" };

let browser: Browser;
let bo: Backoffice;
let open: { close(): Promise<void> } | undefined;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed: world(), pinIterations: 10_000 });
});
afterAll(async () => {
  await browser?.close();
  await bo?.close();
});
afterEach(async () => {
  disconnect();
  await open?.close();
  open = undefined;
  await bo.control.reset(world());
});

interface Prepared {
  host: DevhostProcess;
  context: BrowserContext;
  page: Page;
  errors: string[];
  stationJson(): Record<string, string>;
}

/** A development host whose `station.json` holds only a machine id, the key and the server, and the page on it. */
async function preparedStation(apiKey: string): Promise<Prepared> {
  const root = mkdtempSync(join(tmpdir(), "station-legacy-"));
  const dataDir = join(root, "config", "app.dorvane.station");
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const file = join(dataDir, "station.json");
  writeFileSync(file, JSON.stringify({ machine_id: MACHINE, api_key: apiKey, server_url: bo.url }, null, 2) + "\n", { mode: 0o600 });
  const host = await startDevhostAt(root);
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  open = {
    async close() {
      await context.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
  await page.goto(`${host.url}/#devhost-token=${host.token}`);
  return { host, context, page, errors, stationJson: () => JSON.parse(readFileSync(file, "utf8")) as Record<string, string> };
}

const identityCalls = () => bo.control.requests(IDENTITY).length;

describe("a legacy enrolment", () => {
  it("made by the service connection is completed from the server's identity and goes on to sign-in", async () => {
    const station: Station = await openStation(browser, bo);
    open = station;
    const { page } = station;
    await page.getByRole("button", { name: E.serviceMode, exact: true }).click();
    const url = page.getByLabel(E.serverUrl, { exact: true });
    await url.fill(bo.url);
    await page.getByLabel(E.apiKey, { exact: true }).fill("service-key-5");
    await page.getByRole("button", { name: E.serviceConnect, exact: true }).click();

    await page.waitForSelector("[data-screen=login]", EVENT);
    expect(identityCalls()).toBe(1);
    expect(JSON.parse(station.stationJson().text)).toEqual({
      machine_id: expect.any(String),
      tenant_id: TENANT,
      device_id: "dev-service",
      device_name: "Station 5",
      organization_name: ORG,
      line_id: LINE.id,
      line_name: LINE.name,
      api_key: "service-key-5",
      server_url: bo.url,
    });

    // The completed enrolment is an ordinary one: the roster arrives and the operator signs in.
    await bo.control.waitForRequest({ method: "GET", path: "/station/operators" });
    const pad = (name: string) => page.getByRole("group", { name });
    await page.getByRole("button", { name: catalogues.ru.login.useLogin, exact: true }).click();
    for (const d of "1") await pad(catalogues.ru.login.loginKeypad).getByRole("button", { name: d, exact: true }).click();
    await page.getByRole("button", { name: catalogues.ru.login.next, exact: true }).click();
    for (const d of secrets.operator.pin) await pad(catalogues.ru.login.pinKeypad).getByRole("button", { name: d, exact: true }).click();
    await page.getByRole("button", { name: catalogues.ru.login.submit, exact: true }).click();
    await page.getByTestId("operator-status").waitFor(EVENT);
    expect(await page.getByTestId("operator-status").textContent()).toContain(secrets.operator.name);
    expect(station.errors).toEqual([]);
  });

  it("whose identity comes without `line` waits degraded; offline and online again ask exactly once more", async () => {
    bo.control.fault({ ...IDENTITY, body: { device: { id: "dev-bare", name: "Station 6", tenantId: TENANT, organizationName: ORG } } });
    const { page, stationJson, errors } = await preparedStation("bare-key-6");
    await page.waitForSelector("[data-screen=legacy-degraded]", EVENT);
    expect(await page.locator("[data-screen=legacy-degraded] h1").textContent()).toBe(L.title);
    expect(await page.getByText(L.degraded, { exact: true }).count()).toBe(1);
    expect(identityCalls()).toBe(1);

    await page.evaluate(() => window.dispatchEvent(new Event("offline")));
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await expect.poll(identityCalls, EVENT).toBe(2);
    // The answer is the same, so the update settles degraded again, and asks nothing more.
    await page.waitForSelector("[data-screen=legacy-degraded]", EVENT);
    await page.getByRole("button", { name: L.retry, exact: true }).waitFor(EVENT);
    expect(identityCalls()).toBe(2);
    expect(stationJson()).toEqual({ machine_id: MACHINE, api_key: "bare-key-6", server_url: bo.url });
    expect(await page.locator("[data-screen=login]").count()).toBe(0);

    // Once the server answers properly, the retry button completes the enrolment.
    bo.control.clearFaults();
    await page.getByRole("button", { name: L.retry, exact: true }).click();
    await page.waitForSelector("[data-screen=login]", EVENT);
    expect(stationJson()).toMatchObject({ device_id: "dev-bare", device_name: "Station 6", api_key: "bare-key-6" });
    expect(stationJson()).not.toHaveProperty("line_id");
    expect(errors).toEqual([]);
  });

  it("whose key the server does not know is rejected, and the key stays", async () => {
    const { page, stationJson } = await preparedStation("key-of-nobody");
    await page.waitForSelector("[data-screen=legacy-rejected]", EVENT);
    expect(await page.getByText(L.rejected, { exact: true }).count()).toBe(1);
    expect(await page.getByRole("button", { name: L.retry }).count()).toBe(0);
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    expect(stationJson()).toEqual({ machine_id: MACHINE, api_key: "key-of-nobody", server_url: bo.url });
    expect(identityCalls()).toBe(1);
  });

  it("whose key was revoked is sealed: the owner card, the key removed from station.json, the roster sealed", async () => {
    const station = await preparedStation("revoked-key-7");
    const { page, stationJson } = station;
    await page.waitForSelector("[data-screen=fatal][data-reason=owner_unresolved]", EVENT);
    expect(await page.getByText(E.errors.owner_unresolved, { exact: true }).count()).toBe(1);
    expect(stationJson()).toEqual({ machine_id: MACHINE, server_url: bo.url });

    const db = stationDb(station);
    expect(await db.all("SELECT key, value FROM station_meta WHERE key IN ('operators_blocked', 'sealed_operator_roster_v1')")).toEqual([
      { key: "operators_blocked", value: "1" },
    ]);
    expect(await db.all("SELECT operator_id FROM operators_mirror")).toEqual([]);
    expect(identityCalls()).toBe(1);
    expect(station.errors).toEqual([]);
  });
});
