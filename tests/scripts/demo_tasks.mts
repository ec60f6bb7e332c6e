// The demo's tasks as a newcomer follows the README, in the window of a
// running demo (scripts/run-station.sh started with DEMO_WEBDRIVER_PORT, so
// its station opens through WebKitWebDriver): pair, sign in by the badge,
// open the printing shift by its form with no setup step, print one unit's
// label on the demo printer, scan the code read off the label file back,
// then join the check inventory and type one of its codes with
// `scan.sh --inventory`, and find that scan among the events the test
// server received. Every scan goes through scripts/scan.sh.
// With DEMO_PICTURES set, the walk goes on through the README's other
// inventory steps, the repack and the printer tab, and keeps pictures of
// their screens in that folder.
//   tsx demo_tasks.mts <demo log>   (DEMO_DIR, BUILD_DIR, DEMO_WEBDRIVER_PORT set)
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { SHIFT_WORLD, INVENTORY_WORLD } from "../../backoffice/src/index.ts";
import { ENTER, openedAgainOnceIfLost, Session, stationPidsOf } from "../../ui/test/webdriver.ts";

// The screens' Russian texts this walk reads (the interface's catalogue
// needs the interface's build settings, which only its bundler provides).
const R = {
  waiting: "Ожидание сканирования",
  verified: "Этикетка подтверждена",
  pause: "Пауза",
  leave: "Выйти из задания",
};
const shiftForm = (shiftId: string) => `dorvane:shift:v1:${shiftId}`;
const PATIENCE_MS = 30_000;

/** Looks again every 50 ms until `done` holds; the bound only names what never came. */
async function until(done: () => boolean | Promise<boolean>, what: string, patienceMs = PATIENCE_MS): Promise<void> {
  const giveUpAt = Date.now() + patienceMs;
  while (!(await done())) {
    if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const textOf = (session: Session, testId: string) =>
  session.execute<string | null>(`return document.querySelector('[data-testid=${testId}]')?.textContent ?? null;`);
const repo = resolve(import.meta.dirname, "../..");
const demoDir = process.env.DEMO_DIR!;
const buildDir = resolve(repo, process.env.BUILD_DIR ?? "build");
const driverUrl = `http://127.0.0.1:${process.env.DEMO_WEBDRIVER_PORT}`;
const pictures = process.env.DEMO_PICTURES;
const log = readFileSync(process.argv[2]!, "utf8");

const found = (pattern: RegExp, what: string) => {
  const m = pattern.exec(log);
  if (!m) throw new Error(`the demo's output names no ${what}:\n${log}`);
  return m[1]!;
};
const pairingCode = found(/^pairing code: (\d{8})$/m, "pairing code");
const badge = found(/, badge (\S+)$/m, "badge");
const serverUrl = readFileSync(join(demoDir, "server-url"), "utf8").trim();
const controlToken = readFileSync(join(demoDir, "control-token"), "utf8").trim();

/** scripts/scan.sh with `args`, as a person types it in a second terminal. */
const scan = (...args: string[]) =>
  execFileSync("bash", ["scripts/scan.sh", ...args], { cwd: repo, env: process.env, encoding: "utf8", timeout: 120_000 });

async function control(path: string): Promise<any> {
  const answer = await fetch(`${serverUrl}/__control${path}`, { headers: { "x-control-token": controlToken } });
  if (!answer.ok) throw new Error(`control ${path}: ${answer.status} ${await answer.text()}`);
  return answer.json();
}

async function picture(session: Session, name: string) {
  if (!pictures) return;
  mkdirSync(pictures, { recursive: true });
  writeFileSync(join(pictures, `${name}.png`), await session.screenshot());
}

const stationBinary = join(buildDir, "src", "dorvane-station");
const configHome = join(realpathSync(demoDir), "config");

// The demo's stations, found by the demo's profile.
const stationPids = () => stationPidsOf(stationBinary, configHome);

// The demo's window once its page has loaded. A window the engine takes
// from the driver before then has done nothing yet: its station is ended
// (it holds the demo's profile) and the window is opened once more.
async function loadedSession(): Promise<Session> {
  const created = await fetch(`${driverUrl}/session`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: stationBinary, args: ["--test-automation"] } } } }),
  }).then((r) => r.json() as Promise<{ value: { sessionId: string; capabilities: Record<string, unknown>; message?: string } }>);
  if (!created.value.sessionId) throw new Error(`the demo's WebDriver made no session: ${created.value.message}`);
  const opened = new Session(driverUrl, created.value.sessionId, created.value.capabilities);
  try {
    await opened.loaded();
    return opened;
  } catch (error) {
    for (const pid of stationPids()) process.kill(pid, "SIGKILL");
    await until(() => stationPids().length === 0, "the lost window's station to end");
    await opened.close().catch(() => undefined);
    throw error;
  }
}

const session = await openedAgainOnceIfLost(loadedSession, (lost) =>
  console.warn(`demo tasks: the station window was lost while it opened, and is opened once more: ${lost.message}`),
);
const shown = (testId: string) => textOf(session, testId).then((t) => t ?? "");

try {
  // Pair and sign in as the README says: the code on the pairing screen, the badge scanned.
  await session.type(await session.waitFor("[data-screen=pairing] input"), pairingCode + ENTER);
  await session.waitFor("[data-screen=login][data-online=true]");
  scan(badge);
  await session.waitFor(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`);

  // The printing shift, opened by its form: its panel waits for a scan, and
  // no printer dialog stands in the way.
  scan(shiftForm(SHIFT_WORLD.shifts.validation));
  await session.waitFor("[data-testid=product-label-panel]");
  await until(async () => (await shown("product-label-state")).includes(R.waiting), "the printing shift's panel to wait for a scan");
  await until(async () => (await textOf(session, "validation-history")) !== null, "the printing shift's validation status");
  const dialog = await session.find("[data-testid=product-label-verification]");
  if (dialog !== null) throw new Error(`the printing shift opened on a dialog: ${await shown("product-label-verification")}`);
  await picture(session, "demo-printing-shift");

  // One unit: its label lands in the demo folder; the code read off it, scanned back, verifies it.
  const labels = join(demoDir, "labels");
  const before = new Set(readdirSync(labels));
  scan("--codes", "1");
  let label = "";
  await until(() => {
    label = readdirSync(labels).find((f) => !before.has(f)) ?? "";
    return label !== "";
  }, `a label file in ${labels}`);
  await session.waitFor("[data-testid=product-label-verification][data-awaiting=true]");
  await picture(session, "demo-label-verification");
  console.log(`demo tasks: the unit's label is ${label} (${readFileSync(join(labels, label)).length} bytes)`);
  scan("--label", join(labels, label));
  await until(async () => (await session.find("[data-testid=product-label-verification]")) === null, "the verification dialog to close after the label's scan");
  await until(async () => (await shown("product-label-state")).includes(R.verified), `"${R.verified}" on the panel`);

  // Back to the tasks, the warehouse side, the check inventory by its sheet's barcode.
  // The verified label's flash covers the screen for a moment.
  await until(async () => (await session.find("[data-testid=work-flash]")) === null, "the verified label's flash to end");
  await picture(session, "demo-label-verified");
  await session.clickFound(() => session.button(R.pause), `the button ${R.pause}`);
  await session.clickFound(() => session.waitFor("[data-testid=task-category]"), "[data-testid=task-category]");
  await session.waitFor("[data-testid=warehouse-tasks]");
  scan(INVENTORY_WORLD.check.barcode);
  await session.waitFor('.inventory-check__scan[data-scanner-listening="true"]');

  // One of the inventory's own codes: the station counts it, and the server gets its event.
  const typed = scan("--inventory", "INV-0001", "1").trim().replace(/^scan: /, "");
  await until(async () => (await shown("progress-items")) === "1", "the check screen to count the code");
  await until(async () => {
    const view = await control(`/inventories?inventoryId=${INVENTORY_WORLD.check.id}`);
    return (view.events as Array<{ event: { canonicalRaw?: string } }>).some((e) => (e.event.canonicalRaw ?? "").startsWith(typed));
  }, `the server to receive the event of ${typed}`, 120_000);

  if (pictures) {
    // The rest of the README's inventory steps, for the picture.
    scan("--inventory", "INV-0001", "again");
    scan("--codes", "1");
    scan("--inventory", "INV-0001", "box");
    await until(async () => (await shown("progress-boxes")) === "1", "the box to be accepted whole");
    await picture(session, "demo-inventory-check");

    // The repack as the README gives it: an old box, ten of its bottles, the new box's label.
    await session.clickFound(() => session.waitFor("[data-testid=inventory-leave]"), "[data-testid=inventory-leave]");
    // Leaving ends on the shifts, as entering the station does.
    await session.waitFor(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`, 120_000);
    await session.clickFound(() => session.waitFor("[data-testid=task-category]"), "[data-testid=task-category]");
    await session.waitFor("[data-testid=warehouse-tasks]");
    scan(INVENTORY_WORLD.repack.barcode);
    await session.waitFor('[data-testid=repack-prompt][data-scanner-listening="true"]');
    scan("--inventory", "INV-0002", "box");
    await until(async () => /^\d{18}$/.test(await shown("repack-new-sscc")), "the new box's SSCC");
    const sscc = await shown("repack-new-sscc");
    const printed = new Set(readdirSync(labels));
    scan("--inventory", "INV-0002", "10");
    let boxLabel = "";
    await until(() => {
      boxLabel = readdirSync(labels).find((f) => !printed.has(f)) ?? "";
      return boxLabel !== "";
    }, "the new box's label", 120_000);
    await until(async () => (await shown("repack-print-sscc")) === sscc, "the printed box on the repack screen");
    const read = execFileSync(join(repo, "backoffice/node_modules/.bin/tsx"), ["scripts/demo/read-label.mts", join(labels, boxLabel)], { cwd: repo, encoding: "utf8" });
    console.log(`demo tasks: the new box ${sscc} printed ${boxLabel}, which reads ${read.trim().replace(/\n/g, " | ")}`);
    await picture(session, "demo-repack");

    // The printer tab, which lists the spooler's queues.
    await session.clickFound(() => session.button(R.leave), `the button ${R.leave}`);
    await session.waitFor(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`, 120_000);
    await session.clickFound(() => session.waitFor("[data-testid=printer-status]:not([disabled])"), "[data-testid=printer-status]:not([disabled])");
    await until(async () => (await session.execute<string>("return document.body.textContent ?? '';")).includes("Demo printer"), "the printer tab");
    const tab = await session.execute<string>("return document.body.textContent ?? '';");
    if (tab.includes("CUPS")) throw new Error(`the printer tab shows a spooler error: ${tab.slice(tab.indexOf("CUPS") - 80, tab.indexOf("CUPS") + 80)}`);
    await picture(session, "demo-printer-tab");
    // The spooler printer's settings list the scheduler's queues.
    await session.execute("[...document.querySelectorAll('button')].filter((b) => b.textContent === 'Настроить').at(-1).click();");
    await until(
      async () => session.execute<boolean>("return [...document.querySelectorAll('option')].some((o) => o.textContent.includes('demo-label'));"),
      "the spooler's queue demo-label among the printer's choices",
    );
    await picture(session, "demo-printer-spooler");
  }
  console.log("demo tasks: the printing shift printed and verified a label, and the server received the inventory's scan");
} catch (e) {
  await picture(session, "demo-failure").catch(() => undefined);
  if (existsSync(demoDir)) console.error(`demo tasks: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
} finally {
  await session.close().catch(() => undefined);
}
