// Benchmark (not a test): scan to verdict on the work screen in the real
// station window (WebKitGTK, driven through WebKitWebDriver in its
// test-only automation mode, on a private X server), paired with the
// back-office test server and signed in, with 100 000 codes already
// accepted on the station (in an earlier shift; BENCH_SAME_SHIFT=1 puts
// them into the scanned shift). Each code is written on a pseudo-terminal
// made by socat and read by the real reader thread.
//
// What is timed, inside the page by its own clock: from the moment the
// station hands the page the scan event (the page's delivery function,
// wrapped) to the moment the journal's first row shows that code's verdict
// (a mutation observer), and to the next animation frame after it. One scan
// at a time: the next is written when the verdict is shown. The plan is set
// far away so its check runs at every scan; the box never closes.
//
// Beside the scans, SQLite itself: after every BENCH_CHUNK (50) timed scans,
// as many bare commits (a one-row insert, autocommit, the default rollback
// journal and synchronous level, a file in the station's own folder) by
// the native sqlite-commit-bench, so disk and load fall on both alike. The
// goal is the station's p50 within 8 ms and its p99 within 15 ms of the
// bare commit's p50 and p99.
//
// After the run, the resident memory (RSS and PSS) of every process of the
// station: the program and the engine's web and network processes.
//
// The station pairs with the server its interface was built for, so the
// build must name a loopback address (as the test command's build does).
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/scan-to-verdict-window.ts
import { execFile } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { demoSeed, SHIFT_WORLD, type Backoffice } from "../../../backoffice/src/index";
import { GS } from "../../src/devices/codes";
import { startSocatScanner } from "../station-setup";
import { measuredAgainOnceIfLost, openStationWindow } from "../webdriver";
import { boxHolds, enterShiftByForm, pair, signInOperator, startServerForBuild, storeHardware, until } from "../window-setup";
import { rerunInPrivateNetwork } from "../private-network";

const EXISTING = Number(process.env.BENCH_EXISTING ?? 100_000);
const SCANS = Number(process.env.BENCH_SCANS ?? 1000);
const WARM_UP = Math.min(25, SCANS);
const SAME_SHIFT = process.env.BENCH_SAME_SHIFT === "1";
const CHUNK = Math.max(1, Number(process.env.BENCH_CHUNK ?? 50));
const GOAL = { p50Ms: 8, p99Ms: 15 };

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: SCANS + WARM_UP + 10, plannedQty: 10_000_000 });
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const markingCode = (serial: string) => `01${GTIN}21${serial}${GS}91EE10${GS}92benchcryptotail=`;
// A station that has just loaded a large accepted-key set takes its time.
const SET_UP_PATIENCE_MS = 120_000;

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

// Runs in the page once the work screen shows. The station delivers events
// by calling `window.__dorvane.deliver`; the wrapper notes when a scan
// event arrives, by the serial in its text.
const PAGE_HOOKS = `
  const bench = { arrived: {}, shown: {}, painted: {}, verdicts: {} };
  window.__bench = bench;
  const inner = window.__dorvane;
  window.__dorvane = Object.freeze({
    ...inner,
    deliver(handler, event) {
      const serial = /21(SV\\d{7})/.exec(JSON.stringify(event.payload ?? null))?.[1];
      if (serial) bench.arrived[serial] ??= performance.now();
      return inner.deliver(handler, event);
    },
  });
  const check = () => {
    const row = document.querySelector("[data-testid=journal-row]");
    const serial = /SV\\d+/.exec(row?.textContent ?? "")?.[0];
    if (!row || !serial || bench.shown[serial] !== undefined || bench.arrived[serial] === undefined) return;
    bench.shown[serial] = performance.now();
    bench.verdicts[serial] = row.getAttribute("data-verdict") ?? "";
    requestAnimationFrame(() => (bench.painted[serial] = performance.now()));
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
  // BENCH_TRACE=1: every native call the page makes, with its time.
  bench.calls = [];
  const handler = window.webkit?.messageHandlers?.dorvane;
  if (arguments[0] && handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      const start = performance.now();
      const body = message[2].slice(0, 160);
      return post(message).then((answer) => {
        bench.calls.push({ start, ms: performance.now() - start, command: message[1], body });
        return answer;
      });
    };
  }
  return true;
`;

// Resolves with the scan's times once its frame is painted.
const WAIT_FOR_SCAN = `
  const [serial] = args;
  const b = window.__bench;
  while (b.painted[serial] === undefined) await new Promise((r) => setTimeout(r, 2));
  return { arrived: b.arrived[serial], shown: b.shown[serial], painted: b.painted[serial], verdict: b.verdicts[serial] };
`;

interface Memory {
  rssKb: number;
  pssKb: number;
  count: number;
}

// The station's processes: those started with its private profile folder
// (the engine's processes inherit it).
function stationMemory(configHome: string): Memory {
  const out: Memory = { rssKb: 0, pssKb: 0, count: 0 };
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // The program and the engine's processes; the session bus and the
      // accessibility bus an X session without a desktop starts for it
      // belong to the desktop, and the driver to the test.
      const comm = readFileSync(`/proc/${name}/comm`, "utf8");
      if (!comm.startsWith("dorvane-station") && !/^WebKit(WebProces|NetworkPr)/.test(comm)) continue;
      const env = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (!env.includes(`XDG_CONFIG_HOME=${configHome}`)) continue;
      const text = readFileSync(`/proc/${name}/smaps_rollup`, "utf8");
      const field = (f: string) => Number(new RegExp(`^${f}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
      out.rssKb += field("Rss");
      out.pssKb += field("Pss");
      out.count += 1;
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return out;
}

const commitBench = join(process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../../build"), "tests", "native", "sqlite-commit-bench");

// `count` bare commits in `folder`, each one's time in milliseconds.
async function bareCommits(folder: string, count: number): Promise<number[]> {
  const { stdout } = await promisify(execFile)(commitBench, [folder, String(count), "each"]);
  return (JSON.parse(stdout) as { commitsMs: number[] }).commitsMs;
}

async function main(): Promise<void> {
  const pty = await startSocatScanner({ prefix: "dorvane-verdict-window-", stderr: "inherit" });
  const scanner = pty.scan;
  if (!existsSync(commitBench)) throw new Error(`no ${commitBench}; build the native tests`);
  const station = await openStationWindow();
  const session = station.session;
  const loadAtStart = loadavg()[0]!;
  let bo: Backoffice | undefined;
  try {
    bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });

    await storeHardware(session, { port: pty.port, baud: 115200 });
    await pair(session, secrets.pairingCode);
    await signInOperator(session, secrets.operator);
    await session.waitFor(`[data-shift-id="${SHIFT}"]`);

    // Codes accepted before, made by SQLite itself in one statement, before
    // the screen loads its accepted-key set.
    await session.executeAsync(
      `const [count, shiftId, gtin] = args;
       const db = 'sqlite:station-mirror.db';
       await window.__dorvane.invoke('plugin:sql|execute', { db,
         query: "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) " +
           "INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) " +
           "SELECT printf('%064x', i), ?, ?, 'OLD' || i, '2026-01-01T00:00:00.000Z', NULL FROM n",
         values: [count, shiftId, gtin] });`,
      EXISTING,
      SAME_SHIFT ? SHIFT : "earlier-shift",
      GTIN,
    );

    await enterShiftByForm(session, scanner, SHIFT);
    await until(() => boxHolds(session, 0, shift.boxCapacity!), "the open, empty box", SET_UP_PATIENCE_MS);
    const trace = process.env.BENCH_TRACE === "1";
    await session.execute(PAGE_HOOKS, trace);

    type Call = { start: number; ms: number; command: string; body: string };
    const traced: Array<{ serial: string; arrived: number; ms: number; calls: Call[] }> = [];
    const toVerdict: number[] = [];
    const toPaint: number[] = [];
    const bare: number[] = [];
    const stationFolder = join(station.configHome, "app.dorvane.station");
    const verdicts = new Map<string, number>();
    for (let i = -WARM_UP; i < SCANS; i++) {
      const serial = `SV${String(i + WARM_UP).padStart(7, "0")}`;
      scanner(markingCode(serial));
      const t = await session.executeAsync<{ arrived: number; shown: number; painted: number; verdict: string }>(WAIT_FOR_SCAN, serial);
      verdicts.set(t.verdict, (verdicts.get(t.verdict) ?? 0) + 1);
      if (i < 0) continue;
      toVerdict.push(t.shown - t.arrived);
      if (trace) {
        const calls = await session.execute<Call[]>("const c = window.__bench.calls; window.__bench.calls = []; return c;");
        traced.push({ serial, arrived: t.arrived, ms: t.shown - t.arrived, calls });
      }
      toPaint.push(t.painted - t.arrived);
      if (toVerdict.length % CHUNK === 0 || i === SCANS - 1) bare.push(...(await bareCommits(stationFolder, CHUNK)));
    }
    // The calls around the last three scans and the three slowest.
    const slowest = [...traced].sort((a, b) => b.ms - a.ms).slice(0, 3);
    for (const scan of [...traced.slice(-3), ...slowest]) {
      console.log(`scan ${scan.serial}: arrived ${scan.arrived.toFixed(0)}, shown +${scan.ms.toFixed(0)} ms`);
      for (const c of scan.calls) console.log(`  +${(c.start - scan.arrived).toFixed(0)} ${c.ms.toFixed(1)} ms ${c.command} ${c.body}`);
    }
    const memory = stationMemory(station.configHome);

    const fmt = (s: number[]) => `${percentile(s, 50).toFixed(1)} / ${percentile(s, 99).toFixed(1)} ms`;
    console.log(
      `codes already accepted: ${EXISTING} (${SAME_SHIFT ? "in the scanned shift" : "in an earlier shift"}); scans: ${SCANS} (after ${WARM_UP} warm-up scans); verdicts: ${[...verdicts].map(([v, n]) => `${v} ${n}`).join(", ")}`,
    );
    console.log(`| measure | station window |`);
    console.log(`|---|---|`);
    console.log(`| scan event in the page to its verdict in the journal, p50 / p99 | ${fmt(toVerdict)} |`);
    console.log(`| the same to the next frame (painted), p50 / p99 | ${fmt(toPaint)} |`);
    const mb = (m: Memory) => `${(m.rssKb / 1024).toFixed(0)} / ${(m.pssKb / 1024).toFixed(0)} MB (${m.count} processes)`;
    console.log(`| the station after ${SCANS + WARM_UP} scans, all its processes, RSS / PSS | ${mb(memory)} |`);
    const [p50, p99, b50, b99] = [percentile(toVerdict, 50), percentile(toVerdict, 99), percentile(bare, 50), percentile(bare, 99)];
    const met = (d: number, limit: number) => (d <= limit ? "met" : "not met");
    console.log(`| bare SQLite commit, taking turns (${bare.length} commits in chunks of ${CHUNK}), p50 / p99 | ${fmt(bare)} |`);
    console.log(
      `| scan to verdict against the bare commit, p50 / p99 | +${(p50 - b50).toFixed(1)} ms (goal 8: ${met(p50 - b50, GOAL.p50Ms)}), ×${(p50 / b50).toFixed(1)} / ` +
        `+${(p99 - b99).toFixed(1)} ms (goal 15: ${met(p99 - b99, GOAL.p99Ms)}), ×${(p99 / b99).toFixed(1)} |`,
    );
    console.log(`| load average, start → end | ${loadAtStart.toFixed(1)} → ${loadavg()[0]!.toFixed(1)} |`);
    if ((verdicts.get("ok") ?? 0) !== SCANS + WARM_UP) throw new Error("not every scan was accepted");
  } finally {
    pty.stop();
    await station.close();
    await bo?.close();
  }
}

rerunInPrivateNetwork(__filename);
measuredAgainOnceIfLost(main).catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
