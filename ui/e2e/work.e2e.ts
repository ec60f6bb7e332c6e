// The work screen in Chromium: the packed interface on the real development
// host, paired with the back-office test server and signed in, scanning into
// the seeded aggregation shift with boxes of three. Tones are read from the
// page's audio calls; the native commands are watched (and, where a test
// needs a step to last, held) on their way to the development host.
import { chromium, type Browser, type Page, type Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { browserLaunch } from "../playwright.config";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { disconnect } from "../src/bridge";
import { feedbackTones, type FeedbackTone } from "../src/devices/sound";
import { catalogues } from "../src/foundation/texts";
import type { StationDb } from "../src/store/station-db";
import { EVENT, openStation, type Station } from "./stationPage";
import { onePrinter } from "../test/station-setup";
import { pair, reloadAtPairing, scanShiftForm, signInOperator, stationDb, storeHardware, typeScan, waitForBox } from "./support/stationSetup";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const W = SHIFT_WORLD;
const R = catalogues.ru;
const SHIFT = W.shifts.aggregation;
const PLAN = 12;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: 3, plannedQty: PLAN });
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const OTHER_GTIN = seed.products!.find((p) => p.id !== shift.productId)!.gtin14;
const code = (serial: string, gtin = GTIN) => `01${gtin}21${serial}`;

let browser: Browser;
let bo: Backoffice;
let station: Station;
let page: Page;
let printer: TcpPrinter;
let db: StationDb;

// The command log: every native scan write and label print, with its start and end.
const commands: string[] = [];
let holdWrite: { serial: string; release: Promise<void> } | null = null;
let holdPrint: { release: Promise<void>; reached: () => void } | null = null;

function gate() {
  let open!: () => void;
  const promise = new Promise<void>((resolve) => (open = resolve));
  return { promise, open };
}

async function watched(route: Route, name: string, wait?: Promise<void>) {
  commands.push(`start ${name}`);
  if (wait) await wait;
  const response = await route.fetch();
  commands.push(`end ${name}`);
  await route.fulfill({ response });
}

beforeAll(async () => {
  browser = await chromium.launch(browserLaunch);
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  printer = await startTcpPrinter();
  station = await openStation(browser, bo);
  page = station.page;
  await page.addInitScript(recordTones);
  await reloadAtPairing(page);
  db = stationDb(station);
  await storeHardware(db, {
    printerRouting: onePrinter("box", { id: "p", name: "Box printer", target: printer.target }),
  });
  // A scan's write: its plain batch, or its one command row once the
  // station holds offline grants (the refresh installs them in observation).
  const scanWrite = async (route: Route, marker: string) => {
    const body = route.request().postData() ?? "";
    if (!body.includes(marker)) return route.continue();
    const serial = new RegExp(`01${GTIN}21([A-Z0-9-]+)`).exec(body)?.[1] ?? "?";
    const held = holdWrite && body.includes(code(holdWrite.serial)) ? holdWrite.release : undefined;
    await watched(route, `write ${serial}`, held);
  };
  await page.route("**/ipc/grant_atomic_execute", (route) => scanWrite(route, "scan_events_mirror"));
  await page.route("**/ipc/plugin%3Asql%7Cexecute", (route) => scanWrite(route, "offline_grant_scan_commands"));
  await page.route("**/ipc/print_bytes", async (route) => {
    const held = holdPrint;
    held?.reached();
    await watched(route, "print", held?.release);
  });

  await pair(page, secrets.pairingCode);
  await signInOperator(page, secrets.operator.pin);
  await scanShiftForm(page, SHIFT, scan);
  await waitForBox(page, 0, 3);
});
afterAll(async () => {
  disconnect();
  await station?.close();
  await browser?.close();
  await printer?.close();
  await bo?.close();
});

// Runs in the page before its own scripts: every tone's frequency and every
// flash shown are kept.
function recordTones() {
  const w = window as unknown as { __tones: number[]; __flashes: { tone: string | null; ms: string | null }[] };
  w.__tones = [];
  w.__flashes = [];
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes) {
        if (!(node instanceof Element)) continue;
        const flash = node.matches("[data-testid=work-flash]") ? node : node.querySelector("[data-testid=work-flash]");
        if (flash) w.__flashes.push({ tone: flash.getAttribute("data-tone"), ms: flash.getAttribute("data-duration") });
      }
  }).observe(document, { childList: true, subtree: true });
  const create = BaseAudioContext.prototype.createOscillator;
  BaseAudioContext.prototype.createOscillator = function (this: BaseAudioContext) {
    const oscillator = create.call(this);
    const set = oscillator.frequency.setValueAtTime.bind(oscillator.frequency);
    oscillator.frequency.setValueAtTime = (value: number, time: number) => {
      w.__tones.push(value);
      return set(value, time);
    };
    return oscillator;
  };
}

const byFrequency = new Map(Object.entries(feedbackTones).map(([tone, spec]) => [spec.frequency, tone as FeedbackTone]));
const flashes = async () => (await page.evaluate(() => (window as unknown as { __flashes: { tone: string; ms: string }[] }).__flashes)) ?? [];
const tones = async () => ((await page.evaluate(() => (window as unknown as { __tones: number[] }).__tones)) ?? []).map((f) => byFrequency.get(f));

const button = (name: string) => page.getByRole("button", { name, exact: true });

const scan = (text: string) => typeScan(page, text);

const rows = () => page.getByTestId("journal-row");
const eventCount = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM scan_events_mirror WHERE shift_id = ?", [SHIFT]))[0]!.n);
const processed = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM station_processed_codes WHERE shift_id = ?", [SHIFT]))[0]!.n);

// Scans an accepted code and waits until the journal shows it and any close
// it caused has ended.
async function scanAnswered(text: string, serial: string) {
  await scan(text);
  await expect.poll(async () => (await rows().first().textContent()) ?? "", EVENT).toContain(serial);
  await page.locator("[data-testid=work-screen][data-closing=false]").waitFor(EVENT);
}

describe("the work screen", () => {
  it.each([
    // what is scanned, its verdict, tone, flash tone and duration
    ["a new code", (): string => code("OK-1"), "ok", "ok", null, null],
    ["the same code", (): string => code("OK-1"), "duplicate", "duplicate", "duplicate", 900],
    ["another product's code", (): string => code("OTHER-1", OTHER_GTIN), "wrong_gtin", "error", "error", 1200],
    ["no marking code", (): string => "HELLO-WORLD", "invalid", "error", "error", 1200],
  ] as const)("answers %s with its tone and flash", async (_name, text, verdict, tone, flashTone, ms) => {
    const heard = (await tones()).length;
    const shown = (await flashes()).length;
    await scan(text());
    await expect.poll(async () => rows().first().getAttribute("data-verdict"), EVENT).toBe(verdict);
    await expect.poll(async () => (await tones()).slice(heard), EVENT).toEqual([tone]);
    expect((await flashes()).slice(shown)).toEqual(flashTone === null ? [] : [{ tone: flashTone, ms: String(ms) }]);
    // Each flash goes when its time is up.
    await page.getByTestId("work-flash").waitFor({ state: "detached", ...EVENT });
  });

  it("never processes two scans at once", async () => {
    const release = gate();
    holdWrite = { serial: "Q-1", release: release.promise };
    commands.length = 0;
    const before = await eventCount();
    await scan(code("Q-1"));
    await expect.poll(() => commands.includes("start write Q-1"), EVENT).toBe(true);
    // The page has both further scans while the first write is held. The
    // last fills the box (OK-1, Q-1, Q-2), so nothing waits behind its close.
    await scan("NOT-A-CODE");
    await scan(code("Q-2"));
    expect(commands.filter((c) => c.startsWith("start"))).toEqual(["start write Q-1"]);
    release.open();
    await expect.poll(eventCount, EVENT).toBe(before + 3);
    holdWrite = null;
    // The last write's answer may still be on its way back when its rows are counted.
    const writes = () => commands.filter((c) => c.includes("write"));
    await expect
      .poll(writes, EVENT)
      .toEqual(["start write Q-1", "end write Q-1", "start write ?", "end write ?", "start write Q-2", "end write Q-2"]);
  });

  it("undoes the last scan", async () => {
    await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
    await scanAnswered(code("UNDO-1"), "UNDO-1");
    await page.getByTestId("box-readout").getByText(progress(1)).waitFor(EVENT);
    await button(R.box.undoLastScan).click();
    await expect.poll(async () => rows().first().getAttribute("data-verdict"), EVENT).toBe("undone");
    await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
    expect(await button(R.box.undoLastScan).count()).toBe(0);
  });

  it("drops scans that arrive while a box closes", async () => {
    const release = gate();
    const reached = gate();
    holdPrint = { release: release.promise, reached: reached.open };
    await scanAnswered(code("FILL-1"), "FILL-1");
    await scanAnswered(code("FILL-2"), "FILL-2");
    await scan(code("FILL-3"));
    await reached.promise;
    await page.locator("[data-testid=work-screen][data-closing=true]").waitFor(EVENT);
    const before = await eventCount();
    await scan(code("DURING-1"));
    await scan(code("DURING-2"));
    release.open();
    holdPrint = null;
    await printer.received(1);
    await page.getByTestId("box-readout").getByText(progress(0)).waitFor(EVENT);
    expect(await eventCount()).toBe(before);
    expect(await db.all("SELECT code_hash FROM codes_mirror WHERE serial IN ('DURING-1', 'DURING-2')")).toEqual([]);
  });

  it("shows the plan-reached notice once", async () => {
    let n = 0;
    while ((await processed()) < PLAN) {
      const serial = `PLAN-${++n}`;
      await scanAnswered(code(serial), serial);
    }
    const notice = page.getByRole("dialog", { name: R.work.planReachedTitle });
    await notice.waitFor(EVENT);
    expect(await notice.getByTestId("plan-reached").textContent()).toBe(R.work.planReachedDetail.replaceAll("{{count}}", String(PLAN)));
    const before = await eventCount();
    await scan(code("IGNORED-1"));
    await notice.getByRole("button", { name: R.work.continue }).click();
    await notice.waitFor({ state: "detached", ...EVENT });
    expect(await eventCount()).toBe(before);
    await scanAnswered(code("AFTER-PLAN"), "AFTER-PLAN");
    expect(await page.getByRole("dialog", { name: R.work.planReachedTitle }).count()).toBe(0);
    expect(station.errors).toEqual([]);
  });
});

function progress(items: number) {
  return R.box.progress.replace("{{items}}", String(items)).replace("{{capacity}}", "3");
}
