// The packed interface in Chromium against the real development host.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { BROWSER_STEP_TIMEOUT_MS, browserLaunch } from "../playwright.config";
import { startDevhost, type Devhost } from "../test/devhost";

declare global {
  interface Window {
    __violations: string[];
  }
}

let host: Devhost;
let browser: Browser;
let page: Page;
const pageErrors: string[] = [];

beforeAll(async () => {
  host = await startDevhost();
  browser = await chromium.launch(browserLaunch);
  page = await browser.newPage();
  page.setDefaultTimeout(BROWSER_STEP_TIMEOUT_MS);
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // Runs before any page script, outside the page's policy.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    );
  });
  await page.goto(`${host.url}/#devhost-token=${host.token}`);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

it("boots the page under its policy", async () => {
  expect(await page.getAttribute("html", "lang")).toBe("ru");
  expect(await page.getAttribute("html", "data-theme")).toBe("dark");
  expect(await page.title()).toBe("Dorvane Station");
  expect(await page.evaluate(() => window.__violations)).toEqual([]);
  expect(pageErrors).toEqual([]);
  // Text of one script loads just that subset's face from the packed files.
  for (const family of ["IBM Plex Sans", "IBM Plex Mono"]) {
    const faces = await page.evaluate(
      async (f) => (await document.fonts.load(`16px "${f}"`, "Ж")).map((face) => `${face.status} ${face.unicodeRange}`),
      family,
    );
    expect(faces, family).toHaveLength(1);
    expect(faces[0], family).toMatch(/^loaded .*U\+400-45F/i);
  }
});

it("answers hello through the bridge", async () => {
  const greeting = await page.evaluate(() => window.__dorvane!.invoke("hello", { name: "Playwright" }));
  expect(greeting).toBe("Hello, Playwright, from the Dorvane station core");
  const refusal = await page.evaluate(() => window.__dorvane!.invoke("hello", {}).catch((e: unknown) => `refused: ${e}`));
  expect(refusal).toBe("refused: command hello is missing required key name");
});

it("refuses a call without the token with 401 and runs nothing", async () => {
  const outcome = await page.evaluate(async () => {
    const listen = () =>
      fetch("/ipc/plugin%3Aevent%7Clisten", {
        method: "POST",
        body: JSON.stringify({ event: "probe", target: { kind: "Any" }, handler: 5 }),
      });
    const bare = await listen();
    const viaBridge = async () => (await window.__dorvane!.invoke("plugin:event|listen", {
      event: "probe",
      target: { kind: "Any" },
      handler: 5,
    })) as number;
    const before = await viaBridge();
    const refused = await listen();
    const after = await viaBridge();
    return { bare: bare.status, refused: refused.status, ran: after - before - 1 };
  });
  expect(outcome).toEqual({ bare: 401, refused: 401, ran: 0 });
});

it("keeps a reload working from the same tab", async () => {
  await page.reload();
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount);
  expect(await page.evaluate(() => window.__dorvane!.invoke("plugin:app|version"))).toBe("2.1.0");
});
