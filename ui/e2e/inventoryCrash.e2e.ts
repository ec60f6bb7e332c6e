// The inventory check survives crashes, in Chromium on the development host
// with the real test server and a pseudo-terminal scanner. The station is
// paired, so grants are installed and every scan commits through the grant
// engine. The check inventory of 3,000 codes (100 boxes of 20 and 1,000
// loose) is joined by its task barcode; then 60 boxes, 800 loose codes, 20
// codes the snapshot does not know and 50 repeats are scanned, and the host
// is killed (kill -9) twice: once with a scan in flight, once at another
// moment. After each restart the check screen is back, and the last codes
// are scanned again. At the end the server holds every intended code
// claimed once by this station, no event applied twice, the counts on the
// screen equal the server's, and leaving empties the outbox and the pointer.
//
// INVENTORY_CRASH_SCALE=full scans the whole plan above; by default a
// quarter of it runs (15 boxes, 200 loose codes, 10 unknown, 20 repeats),
// which keeps the test inside its time on a loaded machine.
// INVENTORY_CRASH_KILLS=50 repeats the kill at that many random moments
// (see docs/testing.md); CI runs the two.
import { chromium, type Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { markingCode } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { createStationDb } from "../src/store/station-db";
import { FLOOR_TASK_POINTER_KEY } from "../src/floor/inventory/delivery/receipts";
import { EVENT } from "./stationPage";
import { CHECK, joinCheckByBarcode, R, scanAndWait, startInventoryRun, type InventoryRun } from "./support/inventoryRun";

const KILLS = Math.max(2, Number(process.env.INVENTORY_CRASH_KILLS ?? 2));
const RESCAN = 3;
const FULL = process.env.INVENTORY_CRASH_SCALE === "full";
const SIZES = FULL ? { boxes: 60, loose: 800, unknown: 20, repeats: 50 } : { boxes: 15, loose: 200, unknown: 10, repeats: 20 };
const DELIVERY = { timeout: 240_000 };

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

const inRange = (date: string | null, from: string, to: string) => date === null || (date >= from && date <= to);

// The scans of the run, ordered so that one date dialog opens per date.
function plan() {
  const inventory = run.bo.control.state.inventories.get(CHECK.id)!;
  const codes = run.codes();
  const boxes = new Map<string, typeof codes>();
  for (const code of codes) if (code.parentSscc !== null) boxes.set(code.parentSscc, [...(boxes.get(code.parentSscc) ?? []), code]);
  const boxDate = (sscc: string) => {
    const dates = new Set(boxes.get(sscc)!.map((c) => c.sourceProductionDate ?? ""));
    return dates.size === 1 ? [...dates][0]! : "~mixed";
  };
  const chosenBoxes = [...boxes.keys()].sort().slice(0, SIZES.boxes).sort((a, b) => boxDate(a).localeCompare(boxDate(b)));
  const loose = codes
    .filter((c) => c.parentSscc === null && inRange(c.sourceProductionDate, inventory.productionDateFrom, inventory.productionDateTo))
    .slice(0, SIZES.loose)
    .sort((a, b) => (a.sourceProductionDate ?? "").localeCompare(b.sourceProductionDate ?? ""));
  const gtin = codes[0]!.gtin14;
  const unknown = Array.from({ length: SIZES.unknown }, (_, i) => markingCode(gtin, `unknown${String(i).padStart(4, "0")}`));
  const repeats = loose.slice(0, SIZES.repeats).map((c) => c.canonicalRaw);
  // Scans of one date follow each other: only the first of them can meet a date dialog.
  const scans = [
    ...chosenBoxes.map((s) => ({ raw: `00${s}`, date: boxDate(s) === "~mixed" ? `mixed ${s}` : boxDate(s) })),
    ...loose.map((c) => ({ raw: c.canonicalRaw, date: c.sourceProductionDate ?? "" })),
    ...[...unknown, ...repeats].map((raw) => ({ raw, date: "" })),
  ];
  const intended = new Set([...chosenBoxes.flatMap((s) => boxes.get(s)!.map((c) => c.codeHash)), ...loose.map((c) => c.codeHash)]);
  return { scans, intended, unknownCount: unknown.length };
}

// Distinct random moments of the run, at least 30 scans apart and away from its ends.
function killMoments(total: number): number[] {
  const moments = new Set<number>();
  while (moments.size < KILLS) moments.add(40 + Math.floor(Math.random() * (total - 80)));
  return [...moments].sort((a, b) => a - b);
}

async function backOnTheCheckScreen(): Promise<void> {
  await run.signIn();
  const page = run.page();
  await page.locator(".inventory-check").waitFor(EVENT);
  // Scans are taken once the recovery has run, the date is read and the
  // scanner subscription stands.
  await page.locator('.inventory-check__scan[data-scanner-listening="true"]').waitFor(EVENT);
}

describe("a check inventory killed twice", () => {
  it("loses nothing: every intended code claimed once, the counts equal the server's, and leaving empties the outbox", async () => {
    const page = run.page();
    await joinCheckByBarcode(run);
    const { scans, intended, unknownCount } = plan();
    const kills = killMoments(scans.length);
    let skipped = 0;
    let lostScanShown = false;
    const rescan = async (from: number, to: number) => {
      for (const again of scans.slice(Math.max(0, from), to)) if ((await scanAndWait(run, again.raw)) === "skipped") skipped++;
    };
    let i = 0;
    while (i < scans.length) {
      const killIndex = kills.indexOf(i);
      if (killIndex === 0) {
        // The first kill lands while this scan is on its way.
        run.scan(scans[i]!.raw);
        await run.restart();
        await backOnTheCheckScreen();
        const failed = await createStationDb().all<{ n: number }>(
          "SELECT COUNT(*) AS n FROM inventory_scan_events_mirror WHERE inventory_id = ? AND commit_state = 'failed'",
          [CHECK.id],
        );
        if (Number(failed[0]!.n) > 0) {
          await page.getByTestId("inventory-answer").getByText(R.inventory.work.verdict.writeFailed).waitFor(EVENT);
          lostScanShown = true;
        }
        await rescan(i - RESCAN + 1, i + 1);
        i++;
        continue;
      }
      if (killIndex > 0) {
        await run.restart();
        await backOnTheCheckScreen();
        await rescan(i - RESCAN, i);
      }
      // A run of scans of one date, up to the next kill: the first waits
      // for its answer (and any date dialog), the rest are sent at once.
      let end = i + 1;
      while (end < scans.length && scans[end]!.date === scans[i]!.date && !scans[i]!.date.startsWith("mixed") && !kills.includes(end)) end++;
      if ((await scanAndWait(run, scans[i]!.raw)) === "skipped") skipped++;
      if (end > i + 1) {
        const before = await run.events();
        const rest = scans.slice(i + 1, end);
        for (const next of rest) run.scan(next.raw);
        const dialog = page.locator(".inventory-check__source-date");
        const settled = async () => (await dialog.count()) > 0 || (await run.events()) >= before + rest.length;
        await expect.poll(settled, { timeout: 600_000, interval: 250 }).toBe(true);
        if ((await dialog.count()) > 0) {
          // The run's first code was one already counted, so its date was
          // not taken up: the dialog dropped what followed, which is scanned
          // again one by one (a code counted twice is a repeat).
          await scanAndWait(run, scans[i]!.raw).catch(() => undefined);
          for (const next of rest) if ((await scanAndWait(run, next.raw)) === "skipped") skipped++;
        }
      }
      i = end;
    }
    expect(skipped).toBe(0);

    // Every event delivered: the status line counts none pending.
    await page.getByTestId("inventory-status-line").getByText(R.inventory.work.pendingSync.replace("{{count}}", "0")).waitFor(DELIVERY);
    const view = run.bo.control.inventories.view(CHECK.id);
    const mine = view.results.filter((r) => r.winner.deviceId === view.joins[0]!.deviceId);
    expect(mine).toHaveLength(view.results.length);
    const claimed = new Set(mine.map((r) => r.codeHash));
    expect(claimed.size).toBe(mine.length);
    for (const hash of intended) expect(claimed.has(hash)).toBe(true);
    expect(mine.length).toBe(intended.size + unknownCount);
    // An event the server took twice is answered as a replay the second time.
    const applied = view.events.filter((e) => e.outcome.status === "applied").map((e) => e.event.eventId);
    expect(new Set(applied).size).toBe(applied.length);

    const count = (classes: string[]) => String(mine.filter((r) => classes.includes(r.classification)).length);
    const shown = async (id: string) => ((await page.getByTestId(id).locator("strong").textContent()) ?? "").replace(/\s/g, "");
    await expect.poll(() => shown("progress-verified"), EVENT).toBe(count(["expected"]));
    expect(await shown("progress-discrepancies")).toBe(count(["ineligible", "unknown"]));
    expect(await shown("progress-protected")).toBe(count(["protected"]));

    await page.getByTestId("inventory-leave").click();
    await page.getByTestId("task-category").waitFor(DELIVERY);
    const db = createStationDb();
    expect(await db.all("SELECT 1 FROM inventory_outbox WHERE inventory_id = ?", [CHECK.id])).toHaveLength(0);
    expect(await db.all("SELECT 1 FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toHaveLength(0);
    console.log(`inventory crash run: ${scans.length} scans, ${KILLS} kills at ${kills.join(", ")}, lost scan shown: ${lostScanShown}`);
  }, 3_600_000);
});
