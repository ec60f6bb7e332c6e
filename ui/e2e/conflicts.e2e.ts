// The conflicts screen in Chromium: the packed interface on the real
// development host, paired with the back-office test server and signed in.
// Conflicts reach the station's database the way the sync engine keeps
// them; their review on the server goes through the status reconciliation
// against the same database.
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { disconnect } from "../src/bridge";
import { catalogues } from "../src/foundation/texts";
import { conflictTime } from "../src/host/screens/conflicts";
import { createStationApiClient } from "../src/link/api";
import { CONFLICT_STATUS_PATH, recordConflicts, reconcileConflictStatus } from "../src/link/sync";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { pair, signInOperator, stationDb } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const R = catalogues.ru;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let db: StationDb;

const hash = (n: number) => n.toString(16).padStart(64, "0");
const at = (minute: number) => `2026-03-01T08:${String(minute).padStart(2, "0")}:00.000Z`;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  station = await openStation(browser, bo);
  page = station.page;
  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  await page.waitForSelector("[data-screen-kind=floor]", EVENT);
  db = stationDb(station);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await bo?.close();
});

const button = (name: string) => page.getByRole("button", { name, exact: true });
const list = () => page.getByRole("list", { name: R.conflicts.items });
const pager = () => page.getByRole("navigation", { name: R.conflicts.pagination });
const pageText = (p: number, count: number) => R.conflicts.page.replace("{{page}}", String(p)).replace("{{pageCount}}", String(count));
const cardOf = (n: number) => page.locator(`[data-code-hash="${hash(n)}"]`);

async function openConflicts() {
  await button(R.shell.conflicts).click();
  await page.getByRole("heading", { name: R.conflicts.title }).waitFor(EVENT);
}

describe("the conflicts screen", () => {
  it("keeps the five conflicts of a sync answer and shows them on three pages, with the kept terminal, its time and the lost items", async () => {
    // Five accepted scans wait in the outbox; another station's terminals
    // accepted their codes earlier. Codes 1 and 2 sit in an open box, code 3
    // in a closed one; code 5 is no longer on this device.
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('open-box', 'shift-x', ?)", [at(0)]);
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at, closed_at, acked_at) VALUES ('closed-box', 'shift-x', ?, ?, ?)", [at(0), at(1), at(1)]);
    const boxOf = (n: number) => (n <= 2 ? "open-box" : n === 3 ? "closed-box" : null);
    for (let n = 1; n <= 5; n++) {
      if (n <= 4) {
        await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, 'shift-x', '04601234567893', ?, ?, ?)", [hash(n), `SER${n}`, at(n), boxOf(n)]);
      }
      await db.run(
        `INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id)
VALUES ('shift-x', 'here', ?, 'ok', ?, ?, '04601234567893', ?, ?, 'op-1')`,
        [`0104601234567893215SER${n}`, at(n), hash(n), `SER${n}`, boxOf(n)],
      );
      bo.control.codes.acceptElsewhere({ codeHash: hash(n), terminalId: n === 5 ? null : `Терминал ${n}`, scannedAt: at(n) });
    }
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    const kept = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM conflicts_mirror"))[0]!.n);
    await expect.poll(kept, EVENT).toBe(5);
    expect(await db.all("SELECT code_hash, box_id FROM codes_mirror ORDER BY code_hash")).toEqual([
      { code_hash: hash(1), box_id: null },
      { code_hash: hash(2), box_id: null },
      { code_hash: hash(3), box_id: "closed-box" },
      { code_hash: hash(4), box_id: null },
    ]);
    // One answer, one detection time: the pages follow the code hashes.
    await db.run("UPDATE conflicts_mirror SET detected_at = ?", [at(30)]);

    await openConflicts();
    await page.locator("[data-screen=conflicts][data-state=loaded]").waitFor(EVENT);
    expect(await page.locator("[data-screen=conflicts]").textContent()).toBe(R.conflicts.explanation);
    expect(await pager().textContent()).toContain(pageText(1, 3));
    expect(await list().locator("li").evaluateAll((items) => items.map((i) => i.getAttribute("data-code-hash")))).toEqual([hash(1), hash(2)]);
    expect(await cardOf(1).textContent()).toContain("04601234567893 SER1");
    expect(await cardOf(1).getByRole("group").getAttribute("aria-label")).toBe(
      R.conflicts.wonBy.replace("{{terminal}}", "Терминал 1").replace("{{time}}", conflictTime(at(1), "ru")),
    );

    await pager().getByRole("button", { name: R.conflicts.nextPage }).click();
    await pager().getByText(pageText(2, 3)).waitFor(EVENT);
    await pager().getByRole("button", { name: R.conflicts.nextPage }).click();
    await pager().getByText(pageText(3, 3)).waitFor(EVENT);
    await cardOf(5).waitFor(EVENT);
    expect(await list().locator("li").count()).toBe(1);
    // A null terminal reads "—"; the code no longer stored has no item.
    const fifth = cardOf(5);
    expect(await fifth.textContent()).toContain(R.conflicts.unknownItem);
    const keptBy = R.conflicts.wonBy.replace("{{terminal}}", "—").replace("{{time}}", conflictTime(at(5), "ru"));
    await fifth.getByRole("group", { name: keptBy, exact: true }).waitFor(EVENT);
    expect(await fifth.textContent()).toContain(R.conflicts.recovery);
    expect(await pager().getByRole("button", { name: R.conflicts.nextPage }).isDisabled()).toBe(true);
  });

  it("follows a list that shrank: a page beyond the last shows the last", async () => {
    // On page 3 of 3, a manager reviews four conflicts on the server; the
    // status reconciliation forgets them and one is left.
    bo.control.codes.review([1, 2, 3, 4].map(hash));
    const apiKey = (JSON.parse(station.stationJson().text) as { api_key: string }).api_key;
    // The page's own sync engine asks the same after its runs; this call
    // does not wait for one.
    const asked = bo.control.requests({ method: "POST", path: CONFLICT_STATUS_PATH }).length;
    await reconcileConflictStatus(db, createStationApiClient({ machineId: "e2e", serverUrl: bo.url, apiKey }));
    expect(bo.control.requests({ method: "POST", path: CONFLICT_STATUS_PATH }).length).toBeGreaterThan(asked);
    expect((await db.all<{ code_hash: string }>("SELECT code_hash FROM conflicts_mirror")).map((r) => r.code_hash)).toEqual([hash(5)]);

    // Asked for page 2, the screen gets page 1 of 1 and the pager follows.
    await pager().getByRole("button", { name: R.conflicts.previousPage }).click();
    await pager().getByText(pageText(1, 1)).waitFor(EVENT);
    await cardOf(5).waitFor(EVENT);
    expect(await pager().getByRole("button", { name: R.conflicts.previousPage }).isDisabled()).toBe(true);

    await db.run("DELETE FROM conflicts_mirror");
    await button(R.conflicts.back).click();
    await page.getByRole("heading", { name: R.conflicts.title }).waitFor({ ...EVENT, state: "detached" });
    await openConflicts();
    await page.getByText(R.conflicts.empty, { exact: true }).waitFor(EVENT);
    expect(await list().count()).toBe(0);
    await button(R.conflicts.back).click();
    await button(R.shell.conflicts).waitFor(EVENT);
    expect(station.errors).toEqual([]);
  });
});
