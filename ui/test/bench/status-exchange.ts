// Benchmark (not a test): the sync engine's status exchange of printing-
// shift occurrences (its validation-occurrence follow-up, as the engine
// runs it after each delivery) against the real back-office test server and
// the real database through the development host, with 1 000 and then
// 50 000 settled occurrences (BENCH_SETTLED) of this station's ownership
// stored, beside 10 that the server keeps pending. The settled ones are
// first acceptances, the kind a manager may still release, so the exchange
// keeps going round them. Prints the status requests each run sends and the
// time of a run, for five runs at each size in the same process.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/status-exchange.ts
import { loadavg } from "node:os";
import { startBackoffice, type SeedData } from "../../../backoffice/src/index";
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { createStationApiClient } from "../../src/link/api";
import { createCredentialGeneration, ownershipDigest } from "../../src/link/credentialGeneration";
import { STATION_FOLLOW_UPS, type FollowUpContext } from "../../src/link/sync/followUps";
import { OCCURRENCE_STATUS_PATH } from "../../src/link/validationHistory";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";

const SHORT = process.env.BENCH_SHORT === "1";
const SIZES = [1_000, Number(process.env.BENCH_SETTLED ?? (SHORT ? 5_000 : 50_000))];
const RUNS = Number(process.env.BENCH_ROUNDS ?? 5);
const PENDING = 10;
const KEY = "bench-device-key";
const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const SHIFT = "3c9e4b1a-6d2f-4e8a-9b7c-5a1d0e2f3b4c";
const ACCEPTED_AT = "2026-12-16T10:00:00.000Z";

const seed = (): SeedData => ({
  tenants: [{ id: TENANT, organizationName: "Bench" }],
  devices: [{ id: "d-1", tenantId: TENANT, name: "Bench", lineId: null, apiKey: KEY }],
  products: [{ id: "p-1", tenantId: TENANT, name: "Juice", printName: null, gtin14: "04601234000017" }],
  shifts: [{ id: SHIFT, tenantId: TENANT, lineId: null, productId: "p-1", status: "active", mode: "validation", validationPrint: { mode: "duplicate_dm", allowPreviouslyAcceptedCodes: false } }],
});

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1]!;

async function main(): Promise<void> {
  const load = loadavg()[0]!;
  const bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  const host = await startDevhost();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    const owner = await ownershipDigest(KEY);
    const context: FollowUpContext = {
      db,
      client: createStationApiClient({ machineId: "m-1", apiKey: KEY, serverUrl: bo.url }),
      generation: createCredentialGeneration(KEY),
      now: () => Date.now(),
      ok: () => true,
      ownerWrite: () => Promise.reject(new Error("not used")),
      leasedWrite: (write) => write(),
    };
    const rows: string[] = [];
    for (const settled of SIZES) {
      await bo.control.reset(seed());
      await db.run("DELETE FROM validation_occurrences");
      // Settled first acceptances, then the pending ones, made by SQLite itself.
      await db.run(
        `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 + ?2)
INSERT INTO validation_occurrences (shift_id, code_hash, scanned_at, credential_ownership, terminal_id, canonical_raw, outcome, receipt_outcome)
SELECT ?3, printf('%064x', i), ?4, ?5, 'T1', 'raw', CASE WHEN i <= ?1 THEN 'first_accepted' ELSE 'pending' END, CASE WHEN i <= ?1 THEN 'first_accepted' END FROM n`,
        [settled, PENDING, SHIFT, ACCEPTED_AT, owner],
      );
      for (let i = settled + 1; i <= settled + PENDING; i++) bo.control.validation.holdOccurrence(SHIFT, i.toString(16).padStart(64, "0"));
      const requests: number[] = [];
      const times: number[] = [];
      for (let run = 0; run < RUNS; run++) {
        bo.control.clearRequests();
        const start = performance.now();
        await STATION_FOLLOW_UPS.validationOccurrences!(context);
        times.push(performance.now() - start);
        requests.push(bo.control.requests({ method: "POST", path: OCCURRENCE_STATUS_PATH }).length);
      }
      rows.push(`| ${settled.toLocaleString("en")} settled + ${PENDING} pending | ${requests.join(", ")} | ${median(times).toFixed(0)} ms |`);
    }
    console.log(`load average ${load.toFixed(1)} at the start, ${loadavg()[0]!.toFixed(1)} at the end`);
    console.log(`| occurrences stored | status requests per run (${RUNS} runs) | run, median |`);
    console.log("|---|---|---|");
    for (const row of rows) console.log(row);
  } finally {
    disconnect();
    await host.stop();
    await bo.close();
  }
}

main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
