// Inventories survive crashes, in Chromium on the development host with the
// real test server, a pseudo-terminal scanner and a loopback TCP printer.
// The station is paired, so grants are installed and every scan commits
// through the grant engine; the tenant has two operators.
//
// The check inventory of 3,000 codes (100 boxes of 20 and 1,000 loose) is
// joined by its task barcode; then 60 boxes, 800 loose codes, 20 codes the
// snapshot does not know and 50 repeats are scanned, and the host is killed
// (kill -9) twice: once with a scan in flight, once at another moment.
// After each restart the operators take turns (the second signs in after
// the second kill), the check screen is back, and the last codes are
// scanned again. At the end the server holds every intended code claimed
// once by this station, no event applied twice, the counts on the screen
// equal the server's, and leaving empties the outbox and the pointer.
//
// Then the repack inventory whose server writes its ids in upper case is
// joined by its barcode, and the host is killed at the second of the join's
// two writes that make a repack usable: the floor-task pointer and the
// inventory's SSCC block. After the restart the first box opens from the
// inventory's own block; every further box is cut by a kill after its first
// bottle, and the other operator signs in and fills it.
//
// Both runs end on the same check: every event the station committed is on
// the server exactly once, with the operator who recorded it, and nothing
// else is; the outbox is empty; leaving succeeds.
//
// INVENTORY_CRASH_SCALE=full scans the whole check plan above and fills 5
// repack boxes; by default a quarter of the check plan runs (15 boxes, 200
// loose codes, 10 unknown, 20 repeats) and 2 repack boxes, which keeps the
// test inside its time on a loaded machine. INVENTORY_CRASH_KILLS=50
// repeats the check's kill at that many random moments (see
// docs/testing.md); CI runs the two.
import { chromium, type Browser, type Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { INVENTORY_WORLD, markingCode } from "../../backoffice/src/index";
import type { InventorySnapshotCode } from "../../backoffice/src/inventoryRecords";
import { browserLaunch } from "../playwright.config";
import { buildSscc } from "../src/devices/codes/gs1";
import { createStationDb, type StationDb } from "../src/store/station-db";
import { FLOOR_TASK_POINTER_KEY } from "../src/floor/inventory/delivery/receipts";
import { onePrinter } from "../test/station-setup";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { EVENT } from "./stationPage";
import {
  CHECK, committedEvents, joinCheckByBarcode, outboxRows, R, receivedEvents, scanAndWait, startInventoryRun,
  type EventByOperator, type InventoryRun, type RunOperator,
} from "./support/inventoryRun";
import { storeHardware } from "./support/stationSetup";

const KILLS = Math.max(2, Number(process.env.INVENTORY_CRASH_KILLS ?? 2));
const RESCAN = 3;
const FULL = process.env.INVENTORY_CRASH_SCALE === "full";
const SIZES = FULL ? { boxes: 60, loose: 800, unknown: 20, repeats: 50 } : { boxes: 15, loose: 200, unknown: 10, repeats: 20 };
const REPACK_BOXES = FULL ? 5 : 2;
const REPACK_CAPACITY = 3;
const DELIVERY = { timeout: 240_000 };
const UPPER = INVENTORY_WORLD.upperRepack;
const PREFIX = INVENTORY_WORLD.ssccIssuerPrefix;
// The first serial of the block the server hands the station in the upper-case repack.
const FIRST_SERIAL = 5_000_000;

let browser: Browser;
let run: InventoryRun;
let printer: TcpPrinter;

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  run = await startInventoryRun(browser, { secondOperator: true });
  printer = await startTcpPrinter();
  await storeHardware(createStationDb(), { printerRouting: onePrinter("box", { id: "boxes", name: "Box printer", target: printer.target }) });
}, 180_000);
afterAll(async () => {
  await printer?.close();
  await run?.close();
  await browser?.close();
});

const deviceId = () => [...run.bo.control.state.devices.values()][0]!.id;
const other = (who: RunOperator): RunOperator => (who === "first" ? "second" : "first");

// The end of every run: the events the station committed are the events the
// server received from it, each once and with its operator, and the outbox
// is empty. The server's list holds an event once for each time it took it
// up. Delivery runs on its own (a scan the station took late is delivered
// after the status line last counted none), so the wait is for the outbox
// to empty and the two lists to agree; a wait that fails names the events
// that differ and what the station holds of them.
async function everyCommittedEventOnTheServerOnce(db: StationDb, inventoryId: string, snapshotId: string): Promise<void> {
  const agree = async () =>
    (await outboxRows(db, inventoryId)) === 0 &&
    JSON.stringify(receivedEvents(run, inventoryId, deviceId())) === JSON.stringify(await committedEvents(db, inventoryId, snapshotId));
  if (!(await agree())) console.log(`delivery still under way at the end of the run:\n${await differences(db, inventoryId, snapshotId)}`);
  try {
    await expect.poll(agree, { ...DELIVERY, interval: 250 }).toBe(true);
  } catch (error) {
    throw new Error(await differences(db, inventoryId, snapshotId), { cause: error });
  }
  const committed = await committedEvents(db, inventoryId, snapshotId);
  expect(committed.length).toBeGreaterThan(0);
  expect(receivedEvents(run, inventoryId, deviceId())).toEqual(committed);
}

async function differences(db: StationDb, inventoryId: string, snapshotId: string): Promise<string> {
  const committed = await committedEvents(db, inventoryId, snapshotId);
  const received = receivedEvents(run, inventoryId, deviceId());
  const key = (e: EventByOperator) => `${e.eventId} by ${e.operatorId}`;
  const times = (list: EventByOperator[]) =>
    list.reduce((m, e) => m.set(key(e), (m.get(key(e)) ?? 0) + 1), new Map<string, number>());
  const mine = times(committed);
  const theirs = times(received);
  const notOnServer = [...mine.keys()].filter((k) => !theirs.has(k));
  const notCommitted = [...theirs.keys()].filter((k) => !mine.has(k));
  const twice = [...theirs.entries()].filter(([, n]) => n > 1).map(([k]) => k);
  const held = await db.all(
    `SELECT e.event_id, e.device_sequence, e.operator_id, e.commit_state, e.local_verdict, e.kind, e.scanned_at,
       (SELECT COUNT(*) FROM inventory_outbox o WHERE o.inventory_id = e.inventory_id AND o.snapshot_id = e.snapshot_id AND o.event_id = e.event_id) AS queued
     FROM inventory_scan_events_mirror e WHERE e.inventory_id = ? AND e.event_id IN (SELECT value FROM json_each(?))`,
    [inventoryId.toLowerCase(), JSON.stringify([...notOnServer, ...notCommitted].map((k) => k.split(" ")[0]))],
  );
  return [
    `committed ${committed.length}, received ${received.length}, outbox ${await outboxRows(db, inventoryId)}`,
    `queued: ${JSON.stringify(await db.all("SELECT event_id, device_sequence FROM inventory_outbox WHERE inventory_id = ?", [inventoryId.toLowerCase()]))}`,
    `committed, not on the server: ${notOnServer.join(", ") || "none"}`,
    `on the server, not committed so: ${notCommitted.join(", ") || "none"}`,
    `on the server more than once: ${twice.join(", ") || "none"}`,
    `the station holds: ${JSON.stringify(held)}`,
  ].join("\n");
}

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

async function backOnTheCheckScreen(who: RunOperator): Promise<void> {
  await run.signIn(who);
  const page = run.page();
  await page.locator(".inventory-check").waitFor(EVENT);
  // Scans are taken once the recovery has run, the date is read and the
  // scanner subscription stands.
  await page.locator('.inventory-check__scan[data-scanner-listening="true"]').waitFor(EVENT);
}

describe("a check inventory killed twice", () => {
  it("loses nothing: every intended code claimed once, every committed event of both operators on the server once, and leaving empties the outbox", async () => {
    const page = run.page();
    // The operators take turns at each restart.
    let operator: RunOperator = "first";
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
        await backOnTheCheckScreen(operator);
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
        operator = other(operator);
        await backOnTheCheckScreen(operator);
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

    // Every event delivered: the status line counts none pending, and the
    // server holds what the station committed.
    await page.getByTestId("inventory-status-line").getByText(R.inventory.work.pendingSync.replace("{{count}}", "0")).waitFor(DELIVERY);
    const db = createStationDb();
    await everyCommittedEventOnTheServerOnce(db, CHECK.id, CHECK.snapshotId);
    const operators = new Set((await committedEvents(db, CHECK.id, CHECK.snapshotId)).map((e) => e.operatorId));
    expect(operators).toEqual(new Set([run.operators.first, run.operators.second]));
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
    expect(await outboxRows(db, CHECK.id)).toBe(0);
    expect(await db.all("SELECT 1 FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toHaveLength(0);
    console.log(`inventory crash run: ${scans.length} scans, ${KILLS} kills at ${kills.join(", ")}, lost scan shown: ${lostScanShown}`);
  }, 3_600_000);
});

// Old boxes of the repack whose expected, unprotected children share one date, with a new box's worth of those children each.
function oldBoxes(): Array<{ sscc: string; bottles: InventorySnapshotCode[] }> {
  const byBox = new Map<string, InventorySnapshotCode[]>();
  for (const c of run.codes(UPPER.id)) if (c.parentSscc !== null) byBox.set(c.parentSscc, [...(byBox.get(c.parentSscc) ?? []), c]);
  return [...byBox.entries()]
    .map(([sscc, kids]) => ({ sscc, bottles: kids.filter((k) => k.expected && !k.protected) }))
    .filter((b) => b.bottles.length >= REPACK_CAPACITY && b.bottles[0]!.sourceProductionDate !== null && new Set(b.bottles.map((k) => k.sourceProductionDate)).size === 1)
    .sort((a, b) => a.sscc.localeCompare(b.sscc))
    .map((b) => ({ sscc: b.sscc, bottles: b.bottles.slice(0, REPACK_CAPACITY) }));
}

type JoinWrite = "pointer" | "block";

// The join's write of the floor-task pointer or of the SSCC block, as the page sends it to its host.
function joinWriteOf(route: Route): JoinWrite | null {
  const command = decodeURIComponent(new URL(route.request().url()).pathname.slice("/ipc/".length));
  let body: { query?: string; values?: unknown[]; statements?: Array<{ sql: string; values: unknown[] }> };
  try {
    body = JSON.parse(route.request().postData() ?? "{}");
  } catch {
    return null;
  }
  const statements = command === "grant_atomic_execute" ? (body.statements ?? []) : command === "plugin:sql|execute" ? [{ sql: body.query ?? "", values: body.values ?? [] }] : [];
  for (const s of statements) {
    if (s.sql.includes("INTO station_meta") && s.values[0] === FLOOR_TASK_POINTER_KEY) return "pointer";
    if (s.sql.includes("INTO sscc_pool") && s.values[0] === PREFIX && s.values[2] === FIRST_SERIAL) return "block";
  }
  return null;
}

// Kills the host when the page sends the second of the two writes: that write never reaches the database.
async function killAtSecondJoinWrite(): Promise<{ seen: JoinWrite[]; killed: Promise<void> }> {
  const page = run.page();
  const hostUrl = run.host().url;
  const seen: JoinWrite[] = [];
  let killed!: () => void;
  const done = new Promise<void>((resolve) => (killed = resolve));
  await page.route(
    (url) => url.origin === hostUrl && url.pathname.startsWith("/ipc/"),
    async (route) => {
      const write = seen.length < 2 ? joinWriteOf(route) : null;
      if (write !== null && !seen.includes(write)) seen.push(write);
      if (seen.length === 2 && write !== null) {
        await run.host().kill();
        killed();
        await route.abort().catch(() => undefined);
        return;
      }
      await route.continue().catch(() => undefined);
    },
  );
  return { seen, killed: done };
}

describe("an upper-case repack inventory killed between its join's writes and in every box", () => {
  it("opens the first box from the inventory's own block, fills every box across kills and operators, delivers every committed event once, and leaves", async () => {
    const page = run.page();
    const db = createStationDb();
    const lowerId = UPPER.id.toLowerCase();
    const snapshotId = UPPER.snapshotId.toLowerCase();
    const text = async (testId: string) => (await page.getByTestId(testId).textContent()) ?? "";
    // Rows are counted whatever the case of their ids, so that a scan the
    // screen stored is seen as stored; the end checks ask for the lower case.
    const journalRows = async () =>
      Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_repack_journal WHERE lower(inventory_id) = ?", [lowerId]))[0]!.n);
    // A scan is sent once the screen takes scans (its subscription stands and
    // no label or dialog holds them back); a wait that fails shows the screen's answer.
    const scanInto = async (value: string) => {
      const before = await journalRows();
      await page.locator('[data-testid=repack-prompt][data-scanner-listening="true"]').waitFor(EVENT);
      run.scan(value);
      try {
        await expect.poll(journalRows, EVENT).toBe(before + 1);
      } catch (error) {
        const answer = (await page.getByTestId("repack-answer").allTextContents()).join(" ");
        throw new Error(`no journal row of the scan ${JSON.stringify(value)}; the screen answered "${answer}"`, { cause: error });
      }
    };
    const onTheRepackScreen = async () => {
      await page.getByTestId("inventory-repack").waitFor(EVENT);
      await expect.poll(() => text("repack-active-date"), EVENT).not.toBe("—");
    };
    const boxes = oldBoxes().slice(0, REPACK_BOXES);
    expect(boxes).toHaveLength(REPACK_BOXES);
    run.bo.control.state.inventories.get(UPPER.id)!.boxCapacity = REPACK_CAPACITY;

    // Joined by its barcode; the host dies at the second of the pointer and the block.
    let operator: RunOperator = "first";
    const guard = await killAtSecondJoinWrite();
    await page.getByTestId("task-category").click();
    await page.getByTestId("warehouse-tasks").waitFor(EVENT);
    run.scan(UPPER.barcode);
    await guard.killed;
    expect([...guard.seen].sort()).toEqual(["block", "pointer"]);
    await run.restart();
    await run.signIn(operator);
    // The floor restores the inventory when its pointer stands; else the operator joins it again.
    const restored = page.getByTestId("inventory-repack");
    const list = page.getByTestId("task-category");
    await expect.poll(async () => (await restored.count()) + (await list.count()), EVENT).toBeGreaterThan(0);
    if ((await restored.count()) === 0) {
      await list.click();
      await page.getByTestId("warehouse-tasks").waitFor(EVENT);
      run.scan(UPPER.barcode);
    }
    await onTheRepackScreen();
    await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);

    for (const [n, box] of boxes.entries()) {
      await scanInto(box.sscc);
      // Serials are taken in order from the inventory's own block.
      await expect.poll(() => text("repack-new-sscc"), EVENT).toBe(buildSscc(0, PREFIX, FIRST_SERIAL + n));
      await scanInto(box.bottles[0]!.canonicalRaw);
      if (n > 0) {
        // The other operator fills the box after a kill.
        await run.restart();
        operator = other(operator);
        await run.signIn(operator);
        await onTheRepackScreen();
        await expect.poll(() => text("repack-count"), EVENT).toBe(`1 / ${REPACK_CAPACITY}`);
      }
      const labels = printer.labels.length;
      for (const bottle of box.bottles.slice(1)) await scanInto(bottle.canonicalRaw);
      await expect.poll(() => text("repack-print-title"), EVENT).toBe(R.inventory.repack.print.printed);
      await printer.received(labels + 1);
      expect(printer.labels.at(-1)).toContain(buildSscc(0, PREFIX, FIRST_SERIAL + n));
      await expect.poll(() => text("repack-prompt"), EVENT).toBe(R.inventory.repack.awaiting);
    }

    await expect.poll(() => text("repack-status"), DELIVERY).toBe(R.inventory.work.pendingSync.replace("{{count}}", "0"));
    await everyCommittedEventOnTheServerOnce(db, UPPER.id, UPPER.snapshotId);
    const server = run.bo.control.inventories.view(UPPER.id);
    expect(server.boxes.filter((b) => b.deviceId === deviceId()).map((b) => b.items.filter((i) => !i.removed).length)).toEqual(boxes.map(() => REPACK_CAPACITY));
    expect(new Set((await committedEvents(db, lowerId, snapshotId)).map((e) => e.operatorId)).size).toBe(REPACK_BOXES > 1 ? 2 : 1);

    await page.getByRole("button", { name: R.inventory.work.leave, exact: true }).click();
    await page.getByTestId("task-category").waitFor(DELIVERY);
    expect(await outboxRows(db, lowerId)).toBe(0);
    expect(await db.all("SELECT 1 FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toHaveLength(0);
  }, 600_000);
});
