// Helpers of the pairing and sign-in end-to-end tests: a fresh development
// host with its own profile, the packed interface in a new browser context,
// and the interface's default server routed to the back-office test server.
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page, Route } from "playwright-core";
import type { Backoffice } from "../../backoffice/src/index";
import { startDevhost, type Devhost } from "../test/devhost";
import { watchPage } from "./support/failureReport";

export const EVENT = { timeout: 30_000 };

export interface Station {
  host: Devhost;
  context: BrowserContext;
  page: Page;
  errors: string[];
  stationJson(): { text: string; mode: number };
  close(): Promise<void>;
}

/** Which development host to start: its arguments, and another binary than the build's (the update test build). */
export interface DevhostChoice {
  args?: string[];
  binary?: string;
}

export async function openContext(browser: Browser, choice: DevhostChoice = {}): Promise<{ host: Devhost; context: BrowserContext; page: Page; errors: string[] }> {
  const host = await startDevhost(choice.args, choice.binary);
  const context = await browser.newContext();
  const page = await context.newPage();
  watchPage(page);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { host, context, page, errors };
}

export function stationFiles(host: Devhost) {
  return () => {
    const file = join(host.dataDir, "station.json");
    return { text: readFileSync(file, "utf8"), mode: statSync(file).mode & 0o777 };
  };
}

/**
 * Requests to `origin` (the server built into the interface) go to the test
 * server instead; the test server's answers keep their status and body.
 */
export async function routeOriginTo(page: Page, origin: string, bo: Backoffice, pageOrigin: string): Promise<void> {
  if (origin === new URL(bo.url).origin) return;
  await page.route(
    (url) => url.origin === origin,
    async (route: Route) => {
      const request = new URL(route.request().url());
      const response = await route.fetch({ url: bo.url + request.pathname + request.search });
      await route.fulfill({ response, headers: { ...response.headers(), "access-control-allow-origin": pageOrigin } });
    },
  );
}

/** The packed interface on a fresh profile, showing the pairing screen, its default server routed to `bo`. */
export async function openStation(browser: Browser, bo: Backoffice, choice: DevhostChoice = {}): Promise<Station> {
  const { host, context, page, errors } = await openContext(browser, choice);
  await page.goto(`${host.url}/#devhost-token=${host.token}`);
  const pairing = await page.waitForSelector("[data-screen=pairing]", EVENT);
  const origin = new URL((await pairing.getAttribute("data-server-url")) || bo.url).origin;
  await routeOriginTo(page, origin, bo, host.url);
  return {
    host,
    context,
    page,
    errors,
    stationJson: stationFiles(host),
    async close() {
      await context.close();
      await host.stop();
    },
  };
}

export const ru = {
  connected: "Станция подключена",
  loginTitle: "Вход оператора",
};
