// Benchmark (not a test): the station's window against a bare engine
// program (`bare-engine-window`: one GTK 3 window with one WebKitGTK 4.1
// view on a small page of its own, made with the station's engine
// settings), in the same run, so that the load and the disk fall on both.
// No automation where it is measured: the station is started as an
// operator's machine starts it and everything it is given is scanned from
// a socat pseudo-terminal (only its pairing, before, goes through the
// automation, whose session then ends).
//
// Start-up: BENCH_ROUNDS (3) rounds, each the bare program then the
// station on an existing, unpaired profile, each alone on its own private
// X server whose screen image the server keeps in a file. The screen is
// read every few milliseconds from the program's start. A first start of
// each, watched until its screen has not changed for 10 s (at least 20 s,
// BENCH_WATCH_MS), gives its final image (the text caret's blinking is
// turned off for both); each round's figure is the time its screen first
// shows that image: the first image that stays. The goal: the station's
// pairing screen within 0.5 s of the bare program's page.
//
// Memory: the station, paired before, is started, signed in by a badge
// scan, enters the shift by its code and scans BENCH_SCANS (3000) codes in
// bursts of BENCH_BURST (10), the next burst once the station's database
// holds the last; the bare program runs beside it, on an X server of its own.
// Every BENCH_SAMPLE_EVERY (1000) codes both are sampled: each one's
// processes (the program, the engine's web and network processes), RSS /
// PSS and the pages counted once (pagemap, which needs root). The goals:
// the station after 1000 codes within 100 MB of the bare program, and its
// growth from the first thousand on under 2 MB per 1000 codes.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/engine-reference-window.ts
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";
import { demoSeed, SHIFT_WORLD, type Backoffice } from "../../../backoffice/src/index";
import { startBackofficeOnBuildPort } from "../build-port";
import { GS } from "../../src/devices/codes";
import { describeMemory, mb, memoryTotals, stationProcesses, type MemoryTotals } from "../process-memory";
import { rerunInPrivateNetwork } from "../private-network";
import { ENTER, startDriver, stationBinary, startXvfb, windowFolders, type WindowFolders } from "../webdriver";

const SHORT = process.env.BENCH_SHORT === "1";
// BENCH_ROUNDS=0 leaves the start-up rounds out.
const ROUNDS = SHORT ? 1 : Math.max(0, Number(process.env.BENCH_ROUNDS ?? 3));
const SCANS = Number(process.env.BENCH_SCANS ?? 3000);
const SAMPLE_EVERY = Number(process.env.BENCH_SAMPLE_EVERY ?? 1000);
const BURST = Math.max(1, Number(process.env.BENCH_BURST ?? 10));
// A program's final image: the one its screen shows once nothing has
// changed for STAYS_MS (a first start, watched for at least WATCH_MS).
// Under load an empty window or the loading screen can hold for seconds,
// so a round does not guess: its figure is the moment its screen first
// shows the final image of the same program's watched start.
const WATCH_MS = Number(process.env.BENCH_WATCH_MS ?? (SHORT ? 10_000 : 20_000));
const STAYS_MS = SHORT ? 5000 : 10_000;
// A folder for the settled screens (XWD images), to see what was measured.
const SCREENS = process.env.BENCH_SCREENS ?? "";
let screensKept = 0;
const PATIENCE_MS = 120_000;

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: SCANS + 10, plannedQty: null });
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const serialOf = (n: number) => `SR${String(n).padStart(7, "0")}`;
const markingCode = (serial: string) => `01${GTIN}21${serial}${GS}91EE10${GS}92benchcryptotail=`;

const buildDir = () => resolve(process.env.STATION_BUILD_DIR ?? join(__dirname, "../../../build"));
const load = () => loadavg()[0]!.toFixed(1);
const signed = (n: number, digits: number) => `${n >= 0 ? "+" : "−"}${Math.abs(n).toFixed(digits)}`;
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

function bareBinary(): string {
  const binary = join(buildDir(), "tests", "native", "bare-engine-window");
  if (!existsSync(binary)) throw new Error(`no bare engine program at ${binary}; build the window (STATION_BUILD_SHELL)`);
  return binary;
}

/** The back-office origin the station's interface was built for (VITE_DEFAULT_SERVER_ORIGIN). */
function builtServerPort(): number {
  const cache = readFileSync(join(buildDir(), "CMakeCache.txt"), "utf8");
  const dist = /^STATION_UI_DIST:PATH=(.*)$/m.exec(cache)?.[1];
  if (!dist) throw new Error("the build names no interface folder");
  for (const name of readdirSync(join(dist, "assets"))) {
    if (!name.endsWith(".js")) continue;
    const found = /http:\/\/127\.0\.0\.1:(\d+)/.exec(readFileSync(join(dist, "assets", name), "utf8"));
    if (found) return Number(found[1]);
  }
  throw new Error("the station was not built for a loopback server; build it with VITE_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:<port>");
}

// Both programs' text carets stay still, so a settled screen stays the same.
function profile(folders: WindowFolders): NodeJS.ProcessEnv {
  mkdirSync(join(folders.configHome, "gtk-3.0"), { recursive: true });
  writeFileSync(join(folders.configHome, "gtk-3.0", "settings.ini"), "[Settings]\ngtk-cursor-blink=false\n");
  return { ...process.env, XDG_CONFIG_HOME: folders.configHome, XDG_RUNTIME_DIR: folders.runtimeDir, HOME: folders.root, WAYLAND_DISPLAY: "" };
}

function start(binary: string, args: string[], env: NodeJS.ProcessEnv, display: string): ChildProcess {
  const child = spawn(binary, args, { env: { ...env, DISPLAY: display }, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout!.resume();
  child.stderr!.resume();
  return child;
}

async function stop(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise<void>((done) => child.once("exit", () => done()));
  child.kill("SIGTERM");
  const late = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await ended;
  clearTimeout(late);
}

interface Screen {
  /** Milliseconds from the start to the first image that stays, or to the final image given. */
  ms: number;
  /** Different images shown until then. */
  images: number;
  image: string;
}

/**
 * Starts the program on a private X server and watches its screen until it
 * shows `final` (a digest of the screen's image), or without one until
 * its image stays.
 */
async function watchedStart(binary: string, env: NodeJS.ProcessEnv, final?: string): Promise<Screen> {
  const folder = mkdtempSync(join(tmpdir(), "dorvane-screen-"));
  const x = await startXvfb(folder);
  const file = join(folder, "Xvfb_screen0");
  const look = () => createHash("md5").update(readFileSync(file)).digest("hex");
  const startedAt = performance.now();
  const child = start(binary, [], env, x.display);
  try {
    let last = look();
    let changedAt = -1;
    let images = 0;
    for (;;) {
      const now = performance.now();
      const image = look();
      if (image !== last) {
        last = image;
        changedAt = now;
        images++;
      }
      const done = final ? image === final : changedAt >= 0 && now - startedAt >= WATCH_MS && now - changedAt >= STAYS_MS;
      if (done) {
        if (SCREENS) copyFileSync(file, join(SCREENS, `${basename(binary)}-${++screensKept}.xwd`));
        return { ms: changedAt - startedAt, images, image };
      }
      if (now - startedAt > PATIENCE_MS) throw new Error(`${binary}: ${final ? "its final image never showed" : "the screen never settled"}`);
      if (child.exitCode !== null) throw new Error(`${binary} ended (${child.exitCode}) before its screen settled`);
      await pause(5);
    }
  } finally {
    await stop(child);
    await x.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

function stationDatabase(folders: WindowFolders): string {
  const found = spawnSync("find", [folders.root, "-name", "station-mirror.db"], { encoding: "utf8" }).stdout.trim().split("\n")[0];
  if (!found) throw new Error("the station made no database in its profile");
  return found;
}

function sql(file: string, statement: string, readonly = true): string {
  const run = spawnSync("sqlite3", [...(readonly ? ["-readonly"] : []), "-cmd", ".timeout 10000", file, statement], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`sqlite3: ${run.stderr.trim()}`);
  return run.stdout.trim();
}

// The roster is written into one of two tables and then switched to.
function rosterRows(file: string): number {
  let rows = 0;
  for (const table of ["operators_mirror", "operators_mirror_b"]) {
    try {
      rows += Number(sql(file, `SELECT count(*) FROM ${table}`));
    } catch {
      // Not made (yet).
    }
  }
  return rows;
}

const storedCodes = (file: string) => Number(sql(file, `SELECT count(*) FROM codes_mirror WHERE shift_id = '${SHIFT}'`));

// Each look at the database starts the SQLite shell: not too often.
async function until(done: () => boolean, what: string, patienceMs = PATIENCE_MS, everyMs = 50): Promise<void> {
  const giveUpAt = Date.now() + patienceMs;
  while (!done()) {
    if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
    await pause(everyMs);
  }
}

interface Side {
  line: string;
  total: MemoryTotals;
}

function side(configHome: string): Side {
  const processes = stationProcesses(configHome);
  const total = memoryTotals(processes);
  return { line: describeMemory(processes, total), total };
}

const measured = (t: MemoryTotals) => t.onceKb ?? t.pssKb;

async function startUp(station: WindowFolders, bare: WindowFolders): Promise<void> {
  const stationEnv = profile(station);
  const bareEnv = profile(bare);
  // The station's first start makes its profile; both first starts give
  // the final images the rounds wait for.
  const pairingScreen = (await watchedStart(stationBinary(), stationEnv)).image;
  const page = (await watchedStart(bareBinary(), bareEnv)).image;
  const rows: string[] = [];
  const differences: number[] = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const before = load();
    const reference = await watchedStart(bareBinary(), bareEnv, page);
    const pairing = await watchedStart(stationBinary(), stationEnv, pairingScreen);
    const difference = pairing.ms - reference.ms;
    differences.push(difference);
    rows.push(`| ${round} | ${reference.ms.toFixed(0)} ms (${reference.images} images) | ${pairing.ms.toFixed(0)} ms (${pairing.images} images) | ${signed(difference / 1000, 2)} s (×${(pairing.ms / reference.ms).toFixed(2)}) | ${before} → ${load()} |`);
  }
  if (ROUNDS === 0) return;
  console.log("start-up, from the program's start to the first image that stays");
  console.log("| round | bare engine program, its page | station, pairing screen (existing profile) | difference (ratio) | load |");
  console.log("|---|---|---|---|---|");
  for (const row of rows) console.log(row);
  const sorted = [...differences].sort((a, b) => a - b);
  console.log(`median difference ${signed(sorted[Math.floor(sorted.length / 2)]! / 1000, 2)} s; goal within 0.5 s`);
}

async function memory(station: WindowFolders, bare: WindowFolders): Promise<void> {
  const folder = mkdtempSync(join(tmpdir(), "dorvane-reference-"));
  const port = join(folder, "scanner0");
  const device = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "inherit"] });
  const scanner = (line: string) => void device.stdin!.write(`${line}\r\n`);
  // Each on its own screen, as both fill theirs.
  const x = await startXvfb();
  const bareX = await startXvfb();
  let bo: Backoffice | undefined;
  const children: ChildProcess[] = [];
  try {
    await until(() => existsSync(port), "the pseudo-terminal");
    const database = stationDatabase(station);
    const hardware = JSON.stringify({ scanners: [{ port, baud: 115200 }], printer: null, printerLanguage: "zpl", printerDpi: 203 });
    sql(database, `INSERT INTO station_meta (key, value) VALUES ('hardware_config', '${hardware}') ON CONFLICT(key) DO UPDATE SET value = excluded.value`, false);
    // The build's port, waiting its turn beside the window tests of another run.
    bo = await startBackofficeOnBuildPort({ seed, port: builtServerPort(), pinIterations: 10_000 });

    // Paired once through the automation (the code typed into its field),
    // then ended: the station measured is started anew as on the line.
    const driver = await startDriver({ ...profile(station), DISPLAY: x.display });
    try {
      const session = await driver.newSession(stationBinary(), ["--test-automation"]);
      await session.type(await session.waitFor("[data-screen=pairing] input"), secrets.pairingCode + ENTER);
      await session.waitFor("[data-screen=login][data-online=true]");
      // The login screen is online before the roster that pairing fetches
      // is stored; the station started next signs in from that roster.
      await until(() => rosterRows(database) > 0, "the roster pairing fetches");
      await session.close();
    } finally {
      await driver.stop();
    }

    children.push(start(bareBinary(), [], profile(bare), bareX.display));
    const program = start(stationBinary(), [], profile(station), x.display);
    children.push(program);
    const startedAt = Date.now();

    // Signed in by the badge, then the shift by its code; again until the first code is stored.
    let first = false;
    for (let attempt = 0; attempt < 20 && !first; attempt++) {
      scanner("BADGE-ANNA");
      await pause(2000);
      scanner(`dorvane:shift:v1:${SHIFT}`);
      await pause(3000);
      scanner(markingCode("SRWARMUP"));
      const giveUpAt = Date.now() + 5000;
      while (!first && Date.now() < giveUpAt) {
        first = storedCodes(database) > 0;
        await pause(250);
      }
    }
    if (!first) throw new Error("the station never took a code: not signed in or not in the shift");

    const samples: Array<{ codes: number; station: Side; bare: Side }> = [];
    const take = (codes: number) => {
      const s = { codes, bare: side(bare.configHome), station: side(station.configHome) };
      samples.push(s);
      console.log(`${String(codes).padStart(5)} codes [${((Date.now() - startedAt) / 60_000).toFixed(1)} min, load ${load()}]\n  bare    ${s.bare.line}\n  station ${s.station.line}`);
    };
    take(0);
    for (let done = 0; done < SCANS; ) {
      const burst = Math.min(BURST, SCANS - done);
      for (let i = 0; i < burst; i++) scanner(markingCode(serialOf(done + i)));
      done += burst;
      await until(() => storedCodes(database) >= done + 1, `${done} codes stored`, PATIENCE_MS, 200);
      if (done % SAMPLE_EVERY === 0 || done === SCANS) take(done);
    }

    console.log("| codes scanned | bare engine program, counted once | station, counted once | difference | growth since the sample before, per 1000 codes |");
    console.log("|---|---|---|---|---|");
    samples.forEach((s, i) => {
      const before = samples[i - 1];
      const growth = before && before.codes > 0 ? (((measured(s.station.total) - measured(before.station.total)) / 1024) * (1000 / (s.codes - before.codes))).toFixed(1) + " MB" : "";
      const difference = measured(s.station.total) - measured(s.bare.total);
      console.log(`| ${s.codes} | ${mb(measured(s.bare.total))} MB | ${mb(measured(s.station.total))} MB | ${signed(difference / 1024, 0)} MB | ${growth} |`);
    });
    const from = samples.find((s) => s.codes >= SAMPLE_EVERY);
    const last = samples[samples.length - 1]!;
    if (from && last !== from) {
      const per = ((measured(last.station.total) - measured(from.station.total)) / 1024) * (1000 / (last.codes - from.codes));
      console.log(`growth from ${from.codes} to ${last.codes} codes: ${per.toFixed(1)} MB per 1000 codes; goal under 2`);
    }
    if (from) console.log(`after ${from.codes} codes the station is ${mb(measured(from.station.total) - measured(from.bare.total))} MB above the bare program; goal within 100 MB`);
  } finally {
    for (const child of children) await stop(child);
    device.kill();
    await x.stop();
    await bareX.stop();
    await bo?.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

async function main(): Promise<void> {
  const station = windowFolders();
  const bare = windowFolders();
  try {
    await startUp(station, bare);
    if (SCANS > 0) await memory(station, bare);
  } finally {
    rmSync(station.root, { recursive: true, force: true });
    rmSync(bare.root, { recursive: true, force: true });
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
