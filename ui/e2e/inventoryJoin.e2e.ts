// Joining the check inventory with "Continue" in Chromium on the development
// host, against the real test server, when its snapshot download is cut
// short: the server answers 503 to the third code page once. The task screen
// says the join failed; "Continue" again takes the download up at the
// cursor the station stored (the third page is asked next, never the first)
// and the check screen opens.
import { chromium, type Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inventoryLimits } from "../src/floor/inventory/protocol/records";
import { browserLaunch } from "../playwright.config";
import { EVENT } from "./stationPage";
import { CHECK, fill, R, startInventoryRun, type InventoryRun } from "./support/inventoryRun";

const CODES_PATH = `/station/inventories/${CHECK.id}/bundle/codes`;

let browser: Browser;
let run: InventoryRun;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  run = await startInventoryRun(browser);
}, 180_000);
afterAll(async () => {
  await run?.close();
  await browser?.close();
});

// The query of the code page that follows `pagesBefore` full pages: pages go by ascending hash.
function pageQuery(pagesBefore: number): string {
  const hashes = run.codes().map((c) => c.codeHash).sort();
  return `?limit=${inventoryLimits.codePageSize}&cursor=${hashes[pagesBefore * inventoryLimits.codePageSize - 1]}`;
}

const cursorOf = (search: string) => new URLSearchParams(search).get("cursor");

describe("a join whose snapshot download gets a 503 on the third page", () => {
  it("says so on the task screen, and Continue again resumes at the stored cursor and opens the check screen", async () => {
    const page = run.page();
    const { bo } = run;
    const third = pageQuery(2);
    bo.control.fault({ method: "GET", path: CODES_PATH, query: third, status: 503, times: 1 });
    bo.control.clearRequests();

    await page.getByTestId("task-category").click();
    await page.getByTestId("warehouse-tasks").waitFor(EVENT);
    const number = bo.control.state.inventories.get(CHECK.id)!.number;
    const resume = page.getByRole("button", { name: fill(R.inventory.continueLabel, { number }), exact: true });
    await resume.click();
    await page.getByTestId("warehouse-message").getByText(R.inventory.joinFailed, { exact: true }).waitFor(EVENT);
    expect(await page.locator(".inventory-check").count()).toBe(0);
    // Two pages were taken and the third refused.
    const firstTry = bo.control.requests({ method: "GET", path: CODES_PATH });
    expect(firstTry.map((r) => r.search)).toEqual([`?limit=${inventoryLimits.codePageSize}`, pageQuery(1), third]);

    bo.control.clearRequests();
    await resume.click();
    await page.locator(".inventory-check").waitFor(EVENT);
    await expect.poll(async () => (await page.getByTestId("inventory-active-date").textContent()) ?? "", EVENT).not.toBe(R.inventory.work.loadingDate);
    const secondTry = bo.control.requests({ method: "GET", path: CODES_PATH });
    expect(secondTry[0]!.search).toBe(third);
    // Every later page once, the first never again.
    const pages = Math.ceil(run.codes().length / inventoryLimits.codePageSize);
    expect(secondTry.map((r) => r.search)).toEqual(Array.from({ length: pages - 2 }, (_, i) => pageQuery(i + 2)));
    expect(secondTry.every((r) => cursorOf(r.search) !== null)).toBe(true);
  }, 600_000);
});
