// Benchmark (not a test): what each commit of one sync run writes to the
// station's file. BENCH_SCANS (50) scans written under the server's grants
// (as a paired station writes them: evidence), then one run of the engine
// to the back-office test server on loopback. Every write of the engine is
// wrapped: the database file is read before and after it, and the 4 kB
// pages that differ are counted (what the rollback journal copies and the
// commit syncs, within a page or two), beside the bytes of the values the
// write bound and its first statement's words.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/sync-commit-pages.ts
import { readdirSync, readFileSync, statSync } from "node:fs";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackoffice } from "../../../backoffice/src/index";
import { startDevhostAt } from "../killable-devhost";
import { connectDevhost, disconnect } from "../../src/bridge";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb, type AtomicStatementInput, type SqlValue } from "../../src/store/station-db";
import { createStationApiClient } from "../../src/link/api";
import { createCredentialGeneration } from "../../src/link/credentialGeneration";
import { createSyncEngine } from "../../src/link/sync";
import { API_KEY, grantWorldSeed } from "../fixtures/link/grants/grantWorld.fixture";
import { enterStrictShift, guardedScan } from "../fixtures/link/sync/evidenceFixtures";
import { rerunInPrivateNetwork } from "../private-network";

const SCANS = Number(process.env.BENCH_SCANS ?? 50);
const PAGE = 4096;

function findFile(folder: string, name: string): string | null {
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

function changedPages(before: Buffer, after: Buffer): number {
  let n = 0;
  const pages = Math.ceil(Math.max(before.length, after.length) / PAGE);
  for (let p = 0; p < pages; p++) {
    const a = before.subarray(p * PAGE, (p + 1) * PAGE);
    const b = after.subarray(p * PAGE, (p + 1) * PAGE);
    if (!a.equals(b)) n++;
  }
  return n;
}

const valueBytes = (values: readonly SqlValue[] | undefined) => (values ?? []).reduce<number>((n, v) => n + (typeof v === "string" ? Buffer.byteLength(v) : 8), 0);
const words = (sql: string) => sql.replace(/\s+/g, " ").trim().slice(0, 70);

async function main(): Promise<void> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-pages-"));
  const host = await startDevhostAt(root);
  const bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    const file = findFile(root, "station-mirror.db");
    if (!file) throw new Error(`no station-mirror.db under ${root}`);
    const generation = createCredentialGeneration(API_KEY);
    const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url }, { credentialBoundary: { machineId: "m-1", generation } });
    const shift = await enterStrictShift(bo, db, client, generation);
    for (let n = 1; n <= SCANS; n++) if (!(await guardedScan(shift, n)).allow) throw new Error(`scan ${n} was not allowed`);

    const rows: Array<{ what: string; statements: number; bytes: number; pages: number }> = [];
    const measured = async <T>(what: string, statements: number, bytes: number, write: () => Promise<T>): Promise<T> => {
      const before = readFileSync(file);
      const result = await write();
      rows.push({ what, statements, bytes, pages: changedPages(before, readFileSync(file)) });
      return result;
    };
    const exec = {
      all: db.all.bind(db),
      run: (sql: string, values?: readonly SqlValue[]) => measured(words(sql), 1, valueBytes(values), () => db.run(sql, values)),
      atomic: (statements: readonly AtomicStatementInput[]) =>
        measured(
          statements.map((s) => words(s.sql)).find((w) => !w.includes("offline_grant_evidence_commit_guard")) ?? words(statements[0]!.sql),
          statements.length,
          statements.reduce((n, s) => n + valueBytes(s.values), 0),
          () => db.atomic(statements),
        ),
    };
    const engine = createSyncEngine({ exec, client, machineId: "m-1", onState: () => undefined, credentialGeneration: generation });
    engine.nudge();
    await engine.idle();
    const left = Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM outbox"))[0]!.n);
    if (left !== 0 || bo.control.sync.items().length !== SCANS) throw new Error(`${left} scans left, ${bo.control.sync.items().length} delivered`);
    console.log(`one sync run delivering ${SCANS} evidence scans: its writes`);
    console.log(`| write (first statement) | statements | bytes bound | pages changed |`);
    console.log(`|---|---|---|---|`);
    for (const r of rows) console.log(`| ${r.what} | ${r.statements} | ${r.bytes} | ${r.pages} |`);
    console.log(`total: ${rows.length} commits, ${rows.reduce((n, r) => n + r.pages, 0)} pages`);
    engine.stop();
  } finally {
    disconnect();
    await bo.close();
    await host.stop();
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
