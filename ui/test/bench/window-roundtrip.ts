// Benchmark (not a test): the SQL facility's round trip in the real station
// window, over its `ipc:` scheme, timed by a loop inside the page (the
// window is driven through WebKitWebDriver in its test-only automation
// mode, on a private X server). Calls are timed in runs of 20, as the
// engine's clock only counts whole milliseconds; a sample is one run's time
// per call. SQLite's own select and commit run right
// after on the same folder, for the figures to be set side by side.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/window-roundtrip.ts
import { join } from "node:path";
import { openStationWindow } from "../webdriver";
import { nativeSqlite } from "../native-sqlite";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 400);

// Runs in the page: the same fetch as the page's own bridge.
const PAGE_LOOP = `
  const [rounds] = args;
  const call = async (command, body) => {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST", headers: { "Content-Type": "text/plain" }, body: JSON.stringify(body),
    });
    const envelope = await response.json();
    if (!envelope.ok) throw new Error(command + ": " + envelope.error);
    return envelope.value;
  };
  const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
  // The engine's clock ticks in whole milliseconds, so calls are timed in
  // runs of BATCH and each run gives one sample: its time per call.
  const time = async (n, f) => {
    for (let i = 0; i < 25; i++) await f(-1 - i);
    const out = [];
    for (let i = 0; i < n; i += BATCH) {
      const t = performance.now();
      for (let k = 0; k < BATCH; k++) await f(i + k);
      out.push((performance.now() - t) / BATCH);
    }
    return out;
  };
  const BATCH = 20;
  const db = await call("plugin:sql|load", { db: "sqlite:station-mirror.db" });
  await call("plugin:sql|execute", { db, query: "CREATE TABLE IF NOT EXISTS bench(id INTEGER PRIMARY KEY, code TEXT NOT NULL, n INTEGER NOT NULL)", values: [] });
  for (let i = 0; i < 100; i++) await call("plugin:sql|execute", { db, query: "INSERT INTO bench(code, n) VALUES (?, ?)", values: ["seed-" + i, i] });
  const version = await time(rounds, () => call("plugin:app|version", {}));
  const asset = await time(rounds, () => fetch("/index.html").then((r) => r.arrayBuffer()));
  const select = await time(rounds, (i) => call("plugin:sql|select", { db, query: "SELECT id, code, n FROM bench WHERE id = ?", values: [1 + (Math.abs(i) % 100)] }));
  const execute = await time(rounds, (i) => call("plugin:sql|execute", { db, query: "INSERT INTO bench(code, n) VALUES (?, ?)", values: ["row-" + i, i] }));
  return { version: median(version), asset: median(asset), select: median(select), execute: median(execute) };
`;

async function main(): Promise<void> {
  const window = await openStationWindow();
  try {
    const page = await window.session.executeAsync<{ version: number; asset: number; select: number; execute: number }>(PAGE_LOOP, ROUNDS);
    const sqlite = await nativeSqlite(join(window.configHome, "app.dorvane.station"), ROUNDS);
    console.log(`rounds: ${ROUNDS} (after 25 warm-up calls each), timed inside the station window`);
    console.log(`| measure | station window (ipc:) | SQLite itself |`);
    console.log(`|---|---|---|`);
    console.log(`| median fetch of the page's own file (no command) | ${page.asset.toFixed(2)} ms | |`);
    console.log(`| median \`plugin:app|version\` round trip | ${page.version.toFixed(2)} ms | |`);
    console.log(`| median select round trip (one row by key) | ${page.select.toFixed(2)} ms | ${sqlite.selectMs.toFixed(3)} ms |`);
    console.log(`| median execute round trip (one-row insert, committed) | ${page.execute.toFixed(2)} ms | ${sqlite.commitMs.toFixed(2)} ms |`);
    console.log(`| committed insert against SQLite's own commit | ×${(page.execute / sqlite.commitMs).toFixed(2)} | |`);
  } finally {
    await window.close();
  }
}

main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
