// Benchmark (not a test): the SQL facility's round trip from the page through
// the development host. Prints the median latency of a select and of an
// execute, and how many inserts per second the page gets one execute at a
// time and in 32-statement atomic batches.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/sql-roundtrip.ts
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect, invoke } from "../../src/bridge";
import { createStationDb, STATION_DATABASE } from "../../src/store/station-db";
import { nativeSqlite } from "../native-sqlite";
import { rerunInPrivateNetwork } from "../private-network";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 400);
const WARM_UP = 25;

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

async function timeEach(rounds: number, call: (i: number) => Promise<unknown>): Promise<number[]> {
  for (let i = 0; i < WARM_UP; i++) await call(-1 - i);
  const samples: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await call(i);
    samples.push(performance.now() - start);
  }
  return samples;
}

async function main(): Promise<void> {
  const host = await startDevhost();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = STATION_DATABASE;
    await invoke("plugin:sql|load", { db });
    await invoke("plugin:sql|execute", {
      db,
      query: "CREATE TABLE bench(id INTEGER PRIMARY KEY, code TEXT NOT NULL, n INTEGER NOT NULL)",
      values: [],
    });
    for (let i = 0; i < 100; i++)
      await invoke("plugin:sql|execute", { db, query: "INSERT INTO bench(code, n) VALUES (?, ?)", values: [`seed-${i}`, i] });

    const select = await timeEach(ROUNDS, (i) =>
      invoke("plugin:sql|select", { db, query: "SELECT id, code, n FROM bench WHERE id = ?", values: [1 + (Math.abs(i) % 100)] }),
    );
    const execute = await timeEach(ROUNDS, (i) =>
      invoke("plugin:sql|execute", { db, query: "INSERT INTO bench(code, n) VALUES (?, ?)", values: [`row-${i}`, i] }),
    );

    const station = createStationDb();
    const batches = Math.max(1, Math.floor(ROUNDS / 32));
    const batchStart = performance.now();
    for (let b = 0; b < batches; b++)
      await station.atomic(
        Array.from({ length: 32 }, (_, k) => ({ sql: "INSERT INTO bench(code, n) VALUES (?, ?)", values: [`batch-${b}-${k}`, k] })),
      );
    const batchSeconds = (performance.now() - batchStart) / 1000;

    const version = await timeEach(ROUNDS, () => invoke("plugin:app|version"));
    // SQLite alone, on the same folder, right after.
    const sqlite = await nativeSqlite(host.dataDir, ROUNDS);

    const executeSeconds = execute.reduce((a, b) => a + b, 0) / 1000;
    console.log(`rounds: ${ROUNDS} (after ${WARM_UP} warm-up calls each)`);
    console.log(`| measure | value |`);
    console.log(`|---|---|`);
    console.log(`| median \`plugin:app|version\` round trip | ${median(version).toFixed(2)} ms |`);
    console.log(`| median select round trip (one row by key) | ${median(select).toFixed(2)} ms (SQLite itself ${sqlite.selectMs.toFixed(3)} ms) |`);
    console.log(`| median execute round trip (one-row insert, committed) | ${median(execute).toFixed(2)} ms (SQLite's own commit ${sqlite.commitMs.toFixed(2)} ms) |`);
    console.log(`| inserts per second, one execute each | ${Math.round(ROUNDS / executeSeconds)} |`);
    console.log(`| inserts per second, atomic batches of 32 | ${Math.round((batches * 32) / batchSeconds)} |`);
  } finally {
    disconnect();
    await host.stop();
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
