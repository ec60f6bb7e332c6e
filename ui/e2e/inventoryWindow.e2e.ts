// The check screen in the real station window under Xvfb, driven through
// WebKitWebDriver: a fresh profile pairs with the test server, the operator
// signs in, the check inventory is joined by its task barcode from a socat
// pseudo-terminal scanner, ten codes are scanned, and the station is killed
// (kill -9) and started again on the same profile: after sign-in the check
// screen is back with its counts. Its picture is kept in test-results/window/.
import { rmSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, INVENTORY_WORLD, type Backoffice } from "../../backoffice/src/index";
import { PATIENCE_MS } from "../test/patience";
import { until } from "../test/pty-scanner";
import { startSocatScanner, type SocatScanner } from "../test/station-setup";
import { openedAgainOnceIfLost, startDriver, startXvfb, stationBinary, stationEnvironment, stationPidsOf, windowFolders, type Driver, type Session } from "../test/webdriver";
import { keepPicture, pair, signInOperator, startServerForBuild, storeHardware } from "../test/window-setup";

const { seed, secrets } = demoSeed({ pairingCode: "62839415", operatorPin: "730142", operatorBadge: "BADGE-WIN" });
const ARTEFACTS = resolve(__dirname, "../test-results/window");
const CHECK = INVENTORY_WORLD.check;

let x: { display: string; stop(): Promise<void> };
let driver: Driver;
let session: Session;
let bo: Backoffice | undefined;
let pty: SocatScanner | undefined;
const folders = windowFolders();
const scan = (line: string) => pty!.scan(line);

async function signIn() {
  await session.waitFor("[data-screen=login][data-online=true]");
  await signInOperator(session, secrets.operator);
  await session.waitFor("[data-screen-kind=floor]");
}
const textOf = (css: string) => session.execute<string>(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? '';`);
// The screen listens to its scanner once the active date is known and its
// subscription stands; a code read before that is not seen.
async function untilScanning() {
  await session.waitFor('.inventory-check__scan[data-scanner-listening="true"]');
}
async function waitForText(css: string, expected: string, patienceMs = PATIENCE_MS) {
  const giveUpAt = Date.now() + patienceMs;
  for (;;) {
    const now = await textOf(css);
    if (now === expected) return;
    if (Date.now() > giveUpAt) throw new Error(`${css} shows "${now}", not "${expected}"`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The station processes of this profile.
const stationPids = () => stationPidsOf(stationBinary(), folders.configHome);

// The station's window on this profile, handed over once its page has
// loaded. A window the engine takes from the driver before then has done
// nothing yet: its station is ended and the window opened once more.
async function openWindow(): Promise<void> {
  const display = await startXvfb();
  let started: Driver | undefined;
  try {
    started = await startDriver(stationEnvironment(display.display, folders));
    session = await loadedSession(started);
    [x, driver] = [display, started];
  } catch (error) {
    await started?.stop();
    await display.stop();
    throw error;
  }
}

// A session of the station on this profile once its page has loaded; a
// station whose window was lost on the way is ended first.
async function loadedSession(on: Driver): Promise<Session> {
  const opened = await on.newSession(stationBinary(), ["--test-automation"]);
  try {
    await opened.loaded();
    return opened;
  } catch (error) {
    await endStation("the lost window's station");
    throw error;
  }
}

async function endStation(what: string): Promise<void> {
  for (const pid of stationPids()) process.kill(pid, "SIGKILL");
  await until(() => stationPids().length === 0, what);
}

const noteLoss = (lost: Error) => console.warn(`the station window was lost while it opened, and is opened once more: ${lost.message}`);

beforeAll(async () => {
  pty = await startSocatScanner({ prefix: "dorvane-inventory-window-scanner-" });
  await openedAgainOnceIfLost(openWindow, noteLoss);
  bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });
  await storeHardware(session, { port: pty.port, baud: 9600 }, { verifyPrintedLabel: false });
}, 240_000);

afterAll(async () => {
  await session?.close();
  await driver?.stop();
  await x?.stop();
  pty?.stop();
  await bo?.close();
  rmSync(folders.root, { recursive: true, force: true });
});

describe("the check screen in the station window", () => {
  it("is back with its counts after the station was killed", async () => {
    await pair(session, secrets.pairingCode);
    await signIn();
    await session.clickFound(() => session.waitFor("[data-testid=task-category]"), "the task category");
    await session.waitFor("[data-testid=warehouse-tasks]");
    scan(CHECK.barcode);
    await session.waitFor(".inventory-check");

    // Ten loose codes of one day: the first names the date, the rest follow it.
    const codes = bo!.control.state.inventories.get(CHECK.id)!.snapshots.at(-1)!.codes;
    const day = codes.find((c) => c.parentSscc === null && c.expected && c.sourceProductionDate !== null)!.sourceProductionDate;
    const ten = codes.filter((c) => c.parentSscc === null && c.expected && c.sourceProductionDate === day).slice(0, 10);
    expect(ten).toHaveLength(10);
    await session.waitFor("[data-testid=inventory-recent], .inventory-check__recent");
    await untilScanning();
    for (const code of ten) scan(code.canonicalRaw);
    // Ten scans one after another: a loaded machine takes seconds for each.
    await waitForText("[data-testid=progress-items]", "10", 10 * PATIENCE_MS);

    expect(stationPids().length).toBeGreaterThan(0);
    await endStation("the killed station");
    await session.close();
    session = await openedAgainOnceIfLost(() => loadedSession(driver), noteLoss);
    await signIn();
    await session.waitFor(".inventory-check");
    await untilScanning();
    await waitForText("[data-testid=progress-items]", "10");
    await waitForText("[data-testid=progress-verified] strong", "10");
    expect(await textOf("[data-testid=inventory-number]")).toBe(bo!.control.state.inventories.get(CHECK.id)!.number);
    await keepPicture(session, ARTEFACTS, "station-window-inventory-check");
  });
});
