// Benchmark (not a test): the sync engine delivering a backlog of 10 000
// scans (BENCH_SCANS) from the real database through the development host
// to the back-office test server on loopback. Prints the items delivered
// per second, the batches sent and the time of the whole drain.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/sync-delivery.ts
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackoffice } from "../../../backoffice/src/index";
import { startDevhostAt } from "../killable-devhost";
import { connectDevhost, disconnect } from "../../src/bridge";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";
import { createStationApiClient } from "../../src/link/api";
import { createCredentialGeneration } from "../../src/link/credentialGeneration";
import { createSyncEngine, type SyncState } from "../../src/link/sync";
import { rerunInPrivateNetwork } from "../private-network";

const SCANS = Number(process.env.BENCH_SCANS ?? 10_000);
const KEY = "bench-device-key";

async function main(): Promise<void> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-bench-"));
  const host = await startDevhostAt(root);
  const bo = await startBackoffice({
    seed: { tenants: [{ id: "t-1", organizationName: "Bench" }], devices: [{ id: "d-1", tenantId: "t-1", name: "Bench", lineId: null, apiKey: KEY }] },
    pinIterations: 10_000,
    maxBodyBytes: 4 * 1024 * 1024,
  });
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    // The backlog, made by SQLite itself: accepted scans with their codes.
    await db.run(
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, box_id, operator_id)
SELECT 'bench-shift', 't-1', '010460123456789621B' || i || char(29) || '91EE10' || char(29) || '92benchcryptotail=', 'ok',
  strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-01T08:00:00', '+' || i || ' seconds'), printf('%064x', i), '04601234567896', 'B' || i, NULL, 'op-1'
FROM n`,
      [SCANS],
    );

    const generation = createCredentialGeneration(KEY);
    const client = createStationApiClient({ machineId: "bench", serverUrl: bo.url, apiKey: KEY }, { credentialBoundary: { machineId: "bench", generation } });
    let last: SyncState | undefined;
    const engine = createSyncEngine({ exec: db, client, machineId: "bench", onState: (s) => (last = s), credentialGeneration: generation });

    const start = performance.now();
    engine.nudge();
    await engine.idle();
    const seconds = (performance.now() - start) / 1000;
    const delivered = bo.control.sync.items().length;
    if (delivered !== SCANS || last?.pending !== 0) throw new Error(`delivered ${delivered} of ${SCANS}, ${last?.pending} pending`);
    const batches = bo.control.sync.batches().length;
    console.log(`backlog: ${SCANS} scans`);
    console.log(`batches sent: ${batches}`);
    console.log(`drain: ${seconds.toFixed(2)} s`);
    console.log(`items delivered per second: ${Math.round(SCANS / seconds)}`);
    console.log(`one batch of 100, mean: ${((seconds * 1000) / batches).toFixed(1)} ms`);
    engine.stop();
  } finally {
    disconnect();
    await host.stop();
    await bo.close();
    rmSync(root, { recursive: true, force: true });
  }
}

rerunInPrivateNetwork(__filename);
main().catch((err) => {
  console.error(err);
  process.exit(1);
});
