// Benchmark (not a test): the SQL facility's round trip in the real station
// window, as script messages and over its `ipc:` scheme, timed by a loop inside the page (the
// window is driven through WebKitWebDriver in its test-only automation
// mode, on a private X server). Calls are timed in runs of 20, as the
// engine's clock only counts whole milliseconds; a sample is one run's time
// per call. SQLite's own select and commit run on the same folder in turns
// with the page's calls.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/window-roundtrip.ts
import { join } from "node:path";
import { measuredAgainOnceIfLost, openStationWindow } from "../webdriver";
import { nativeSqlite } from "../native-sqlite";
import { rerunInPrivateNetwork } from "../private-network";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 400);

// Runs in the page: the same fetch as the page's own bridge. Sets up once,
// then each call times one chunk of one kind of call.
const PAGE_SETUP = `
  const unwrap = (command, envelope) => {
    if (!envelope.ok) throw new Error(command + ": " + envelope.error);
    return envelope.value;
  };
  // The two routes of the page's own bridge: script messages with a reply,
  // and the ipc: scheme.
  const viaScheme = async (command, body) => {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST", headers: { "Content-Type": "text/plain" }, body: JSON.stringify(body),
    });
    return unwrap(command, await response.json());
  };
  const key = await viaScheme(".call-key", {});
  const viaMessage = async (command, body) =>
    unwrap(command, JSON.parse(await window.webkit.messageHandlers.dorvane.postMessage([key, command, JSON.stringify(body)])));
  const db = await viaMessage("plugin:sql|load", { db: "sqlite:station-mirror.db" });
  await viaMessage("plugin:sql|execute", { db, query: "CREATE TABLE IF NOT EXISTS bench(id INTEGER PRIMARY KEY, code TEXT NOT NULL, n INTEGER NOT NULL)", values: [] });
  for (let i = 0; i < 100; i++) await viaMessage("plugin:sql|execute", { db, query: "INSERT INTO bench(code, n) VALUES (?, ?)", values: ["seed-" + i, i] });
  const select = (call) => (i) => call("plugin:sql|select", { db, query: "SELECT id, code, n FROM bench WHERE id = ?", values: [1 + (Math.abs(i) % 100)] });
  const execute = (call) => (i) => call("plugin:sql|execute", { db, query: "INSERT INTO bench(code, n) VALUES (?, ?)", values: ["row-" + i, i] });
  const calls = {
    asset: () => fetch("/index.html").then((r) => r.arrayBuffer()),
    version: () => viaMessage("plugin:app|version", {}),
    select: select(viaMessage),
    execute: execute(viaMessage),
    schemeVersion: () => viaScheme("plugin:app|version", {}),
    schemeSelect: select(viaScheme),
    schemeExecute: execute(viaScheme),
  };
  // The engine's clock ticks in whole milliseconds, so calls are timed in
  // runs of BATCH and each run gives one sample: its time per call.
  window.__benchChunk = async (kind, n) => {
    const f = calls[kind];
    const out = [];
    for (let i = 0; i < n; i += BATCH) {
      const t = performance.now();
      for (let k = 0; k < BATCH; k++) await f(i + k);
      out.push((performance.now() - t) / BATCH);
    }
    return out;
  };
  const BATCH = 20;
  for (const kind of Object.keys(calls)) await window.__benchChunk(kind, 40);
  return true;
`;

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

async function main(): Promise<void> {
  const window = await openStationWindow();
  try {
    const session = window.session;
    await session.executeAsync<boolean>(PAGE_SETUP);
    const folder = join(window.configHome, "app.dorvane.station");
    const chunk = Math.min(ROUNDS, 40);
    const page: Record<string, number[]> = {
      asset: [], version: [], select: [], execute: [], schemeVersion: [], schemeSelect: [], schemeExecute: [],
    };
    const sqliteSelect: number[] = [];
    const sqliteCommit: number[] = [];
    // Chunks of the page's calls and of SQLite's own take turns, so both
    // meet the disk in the same state.
    for (let done = 0; done < ROUNDS; done += chunk) {
      for (const kind of Object.keys(page)) {
        page[kind]!.push(...(await session.executeAsync<number[]>(`return window.__benchChunk(args[0], args[1]);`, kind, chunk)));
      }
      const sqlite = await nativeSqlite(folder, chunk);
      sqliteSelect.push(sqlite.selectMs);
      sqliteCommit.push(sqlite.commitMs);
    }
    const select = median(page.select!);
    const execute = median(page.execute!);
    const commit = median(sqliteCommit);
    console.log(`rounds: ${ROUNDS} of each, in chunks of ${chunk} taking turns with SQLite's own, timed inside the station window`);
    const m = (kind: string): string => `${median(page[kind]!).toFixed(2)} ms`;
    console.log(`| measure | station window, script message | station window, \`ipc:\` scheme | SQLite itself |`);
    console.log(`|---|---|---|---|`);
    console.log(`| median fetch of the page's own file (no command) | | ${m("asset")} | |`);
    console.log(`| median \`plugin:app|version\` round trip | ${m("version")} | ${m("schemeVersion")} | |`);
    console.log(`| median select round trip (one row by key) | ${select.toFixed(3)} ms | ${m("schemeSelect")} | ${median(sqliteSelect).toFixed(3)} ms |`);
    console.log(`| median execute round trip (one-row insert, committed) | ${execute.toFixed(2)} ms | ${m("schemeExecute")} | ${commit.toFixed(2)} ms |`);
    console.log(`| committed insert against SQLite's own commit | ×${(execute / commit).toFixed(2)} | ×${(median(page.schemeExecute!) / commit).toFixed(2)} | |`);
  } finally {
    await window.close();
  }
}

rerunInPrivateNetwork(__filename);
measuredAgainOnceIfLost(main).catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
