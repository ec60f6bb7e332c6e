// Grant tokens from the real test server, verified by the grant modules
// with Chromium's Web Crypto on the packed page: the same table the unit
// tests check with Node's.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { BROWSER_STEP_TIMEOUT_MS, browserLaunch } from "../playwright.config";
import { startDevhost, type Devhost } from "../test/devhost";
import { caseInputs } from "../test/grantTokenCases";
import { iifeBundle } from "./support/pageBundles";

const KEY = "device-key-1";
const seed = {
  tenants: [{ id: "tenant-1", organizationName: "Org" }],
  devices: [{ id: "device-1", tenantId: "tenant-1", name: "Station", lineId: null, apiKey: KEY }],
};

let host: Devhost;
let bo: Backoffice;
let browser: Browser;
let page: Page;

const grantsBundle = () => iifeBundle("src/link/grants/index.ts", "stationGrants");

beforeAll(async () => {
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  host = await startDevhost();
  browser = await chromium.launch(browserLaunch);
  page = await browser.newPage();
  page.setDefaultTimeout(BROWSER_STEP_TIMEOUT_MS);
  await page.goto(`${host.url}/#devhost-token=${host.token}`);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount);
  await page.evaluate(await grantsBundle());
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await bo?.close();
});

it("tells every server-made token apart as the table says", async () => {
  const origin = new URL(bo.url).origin;
  const inputs = await caseInputs(bo.url, bo.controlToken, KEY, () => bo.control.reset(seed));
  const answers = await page.evaluate(
    async ({ inputs, origin }) => {
      const G = (window as unknown as { stationGrants: typeof import("../src/link/grants") }).stationGrants;
      const out: Array<[string, string]> = [];
      for (const i of inputs) {
        const result = await G.verifyGrant(i.token, i.keys, origin);
        out.push([i.name, result.ok ? "ok" : result.reason]);
      }
      return out;
    },
    { inputs, origin },
  );
  expect(answers).toEqual(inputs.map((i) => [i.name, i.expected]));
});
