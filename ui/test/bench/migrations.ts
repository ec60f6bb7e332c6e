// Benchmark (not a test): how long the schema runner takes at a start, on a
// fresh database file and on one that already holds the schema. Each round
// starts a new development host, as each program start opens the file anew.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/migrations.ts
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

async function main(): Promise<void> {
  const fresh: number[] = [];
  const existing: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const host = await startDevhost();
    try {
      connectDevhost({ url: host.url, token: host.token });
      let start = performance.now();
      await applyMigrations(createStationDb());
      fresh.push(performance.now() - start);
      start = performance.now();
      await applyMigrations(createStationDb());
      existing.push(performance.now() - start);
    } finally {
      disconnect();
      await host.stop();
    }
  }
  console.log(`applyMigrations on a fresh file:    median ${median(fresh).toFixed(0)} ms over ${ROUNDS} starts`);
  console.log(`applyMigrations on an existing file: median ${median(existing).toFixed(0)} ms over ${ROUNDS} starts`);
}

void main();
