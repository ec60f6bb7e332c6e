// The application root in Chromium, served by the real development host
// with the packed interface, against the back-office test server: what a
// first start asks the native side for and in what order, a schema that
// cannot be applied, and going offline and back.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page, type Request } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { connectDevhost, disconnect } from "../src/bridge";
import { configCommands } from "../src/link/stationConfig";
import { createStationDb } from "../src/store/station-db";
import { startDevhost, type Devhost } from "../test/devhost";

interface Sent {
  command: string;
  args: Record<string, unknown>;
}

let browser: Browser;
let bo: Backoffice;
let host: Devhost | undefined;
let context: BrowserContext | undefined;
const EVENT = { timeout: 30_000 };

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({
    seed: {
      tenants: [{ id: "t-1", organizationName: "Org" }],
      lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }],
      devices: [{ id: "d-1", tenantId: "t-1", name: "Station 7", lineId: "l-1", apiKey: "device-key" }],
      operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
    },
    pinIterations: 10_000,
  });
});

afterAll(async () => {
  await browser?.close();
  await bo?.close();
});

afterEach(async () => {
  disconnect();
  await context?.close();
  await host?.stop();
  context = undefined;
  host = undefined;
});

// A fresh profile on a new development host; `prepare` runs against it
// from the test before the page starts.
async function openStation(prepare?: () => Promise<void>): Promise<{ page: Page; sent: Sent[]; answered: Sent[]; errors: string[] }> {
  host = await startDevhost();
  if (prepare) {
    connectDevhost({ url: host.url, token: host.token });
    await prepare();
    disconnect();
  }
  context = await browser.newContext();
  const page = await context.newPage();
  const sent: Sent[] = [];
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const answered: Sent[] = [];
  const call = (request: Request): Sent | null => {
    const url = new URL(request.url());
    if (!url.pathname.startsWith("/ipc/")) return null;
    return { command: decodeURIComponent(url.pathname.slice(5)), args: JSON.parse(request.postData() ?? "{}") as Record<string, unknown> };
  };
  page.on("request", (request) => {
    const made = call(request);
    if (made) sent.push(made);
  });
  page.on("requestfinished", (request) => {
    const made = call(request);
    if (made) answered.push(made);
  });
  await page.goto(`${host.url}/#devhost-token=${host.token}`);
  return { page, sent, answered, errors };
}

const position = (sent: Sent[], pick: (s: Sent) => boolean) => sent.findIndex(pick);

describe("the station interface's start", () => {
  it("on an empty profile asks for lockdown, configures no scanners, applies the schema, reads station.json and shows pairing", async () => {
    const { page, sent, errors } = await openStation();
    await page.waitForSelector("[data-screen=pairing]", EVENT);
    const order = [
      position(sent, (s) => s.command === "enter_lockdown"),
      position(sent, (s) => s.command === "configure_scanners"),
      position(sent, (s) => s.command === "plugin:sql|execute" && /CREATE TABLE/i.test(String(s.args.query))),
      position(sent, (s) => s.command === "read_config"),
    ];
    expect(order[0], `first commands: ${sent.slice(0, 3).map((s) => s.command).join(", ")}`).toBe(0);
    expect(order.every((p, i) => p >= 0 && (i === 0 || p > order[i - 1]!))).toBe(true);
    expect(sent[order[1]!]!.args).toEqual({ scanners: [] });
    expect(existsSync(join(host!.dataDir, "station.json"))).toBe(true);
    expect(await page.textContent("[data-screen=pairing] h1")).toBe("Подключение станции");
    expect(await page.locator("[data-screen]").count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it("shows only the fatal screen when the schema cannot be applied, and reads no enrolment", async () => {
    const { page, sent } = await openStation(async () => {
      await createStationDb().run("CREATE TABLE station_processed_codes (x)");
    });
    await page.waitForSelector("[data-screen=fatal]", EVENT);
    expect(await page.locator("[data-screen]").count()).toBe(1);
    const text = await page.textContent("[data-screen=fatal]");
    expect(text).toContain("Не удалось подготовить локальную базу данных станции.");
    expect(text).not.toContain("Локальная работа сохранена");
    expect(sent.some((s) => s.command === "read_config")).toBe(false);
  });

  it("going offline clears the online flag at once; coming back refreshes the operator roster", async () => {
    const { page, answered } = await openStation(async () => {
      const fresh = await configCommands().readConfig();
      await configCommands().writeConfig({ ...fresh, deviceId: "d-1", tenantId: "t-1", apiKey: "device-key", serverUrl: bo.url });
    });
    bo.control.clearRequests();
    await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
    await bo.control.waitForRequest({ method: "GET", path: "/station/operators" });
    // That refresh is over once its roster is stored: a refresh asked for
    // while one runs joins it, so going away and back before then would
    // ask the server nothing new. The roster's last write is the earlier
    // slot emptied after the block is lifted; the lift is matched whole,
    // since the schema and the roster's reads name the same key, and a
    // write opens by emptying a slot too.
    const rosterStored = () => {
      const texts = answered.map((c) => String(c.args.query ?? ""));
      const lifted = texts.lastIndexOf("DELETE FROM station_meta WHERE key = 'operators_blocked'");
      return lifted >= 0 && texts.slice(lifted + 1).some((q) => q.startsWith("DELETE FROM operators_mirror"));
    };
    await expect.poll(rosterStored, { ...EVENT, message: "the first roster refresh lifts the block and empties the earlier slot" }).toBe(true);
    await context!.setOffline(true);
    await page.waitForSelector("[data-screen=login][data-online=false]", EVENT);
    const before = bo.control.requests({ method: "GET", path: "/station/operators" }).length;
    await context!.setOffline(false);
    await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
    await expect.poll(() => bo.control.requests({ method: "GET", path: "/station/operators" }).length, EVENT).toBe(before + 1);
  });
});
