// Benchmark (not a test): how long the schema runner takes at a start, on a
// fresh database file and on one that already holds the schema. Each round
// starts a new development host, as each program start opens the file anew.
// The first two lines run the order as built: every slot the built stores
// fill. The last two fill the slots still empty with stand-ins of the same
// kind and name (a small table, an index, a trigger, a column, a data
// statement that matches no row), an estimate of the whole order's cost
// that gives way to the real figure as stores land.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/migrations.ts
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { applyMigrations } from "../../src/store/migrations";
import { migrationStatements, type MigrationStatement } from "../../src/store/schema/statement-list";
import { createStationDb } from "../../src/store/station-db";
import { rerunInPrivateNetwork } from "../private-network";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

// The order with every empty slot given a stand-in. Indexes and triggers of
// a stand-in go to the latest table of the order, a built one or a stand-in;
// data statements go to their own table and match no row.
function withStandIns(): MigrationStatement[] {
  let table = "";
  return migrationStatements.map((s) => {
    if (s.kind === "table") table = s.object;
    if (s.sql !== null) return s;
    const on = () => {
      if (table === "") throw new Error(`${s.id}: no stand-in table before it`);
      return table;
    };
    const [owner, column] = s.object.split(".");
    const sql = ((): string => {
      switch (s.kind) {
        case "table":
          return `CREATE TABLE IF NOT EXISTS ${s.object} (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)`;
        case "index":
        case "uniqueIndex":
          return `CREATE INDEX IF NOT EXISTS ${s.object} ON ${on()} (a, b)`;
        case "view":
          return `CREATE VIEW IF NOT EXISTS ${s.object} AS SELECT id, a FROM ${on()}`;
        case "trigger":
          return `CREATE TRIGGER IF NOT EXISTS ${s.object} AFTER INSERT ON ${on()} BEGIN SELECT 1; END`;
        case "plainTrigger":
          return `CREATE TRIGGER ${s.object} AFTER INSERT ON ${on()} BEGIN SELECT 1; END`;
        case "dropTrigger":
          return `DROP TRIGGER IF EXISTS ${s.object}`;
        case "plainDropTrigger":
          return `DROP TRIGGER ${s.object}`;
        case "plainDropView":
          return `DROP VIEW ${s.object}`;
        case "column":
          return `ALTER TABLE ${owner} ADD COLUMN ${column} TEXT`;
        case "dataUpdate":
          return `UPDATE ${s.object} SET rowid = rowid WHERE 0`;
        case "dataDelete":
          return `DELETE FROM ${s.object} WHERE 0`;
        case "dataInsert":
          return `INSERT INTO ${s.object} SELECT * FROM ${s.object} WHERE 0`;
      }
    })();
    return { ...s, sql };
  });
}

async function timeStarts(list: readonly MigrationStatement[]): Promise<{ fresh: number; existing: number }> {
  const fresh: number[] = [];
  const existing: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const host = await startDevhost();
    try {
      connectDevhost({ url: host.url, token: host.token });
      let start = performance.now();
      await applyMigrations(createStationDb(), list);
      fresh.push(performance.now() - start);
      start = performance.now();
      await applyMigrations(createStationDb(), list);
      existing.push(performance.now() - start);
    } finally {
      disconnect();
      await host.stop();
    }
  }
  return { fresh: median(fresh), existing: median(existing) };
}

async function main(): Promise<void> {
  const built = migrationStatements.filter((s) => s.sql !== null).length;
  const asBuilt = await timeStarts(migrationStatements);
  const whole = await timeStarts(withStandIns());
  const n = migrationStatements.length;
  console.log(`applyMigrations, ${built} of ${n} slots filled, fresh file:    median ${asBuilt.fresh.toFixed(0)} ms over ${ROUNDS} starts`);
  console.log(`applyMigrations, ${built} of ${n} slots filled, existing file: median ${asBuilt.existing.toFixed(0)} ms over ${ROUNDS} starts`);
  console.log(`applyMigrations, all ${n} slots (stand-ins), fresh file:      median ${whole.fresh.toFixed(0)} ms over ${ROUNDS} starts`);
  console.log(`applyMigrations, all ${n} slots (stand-ins), existing file:   median ${whole.existing.toFixed(0)} ms over ${ROUNDS} starts`);
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
