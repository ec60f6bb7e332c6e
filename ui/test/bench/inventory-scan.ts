// Benchmark (not a test): scan to answer on the inventory engine's
// grant-aware path, on the real database through the development host,
// beside SQLite's own commit on the same disk. The check inventory's
// snapshot of 20 000 codes is downloaded from the real back-office test
// server, its offline-grant configuration installed in observe mode from
// the server's configuration route (as pairing does), and 5000 item events
// of this station, each claiming one snapshot code, are stored with their
// claims and outbox rows by one SQL statement each. Each timed scan is
// `recordInventoryScan` with the credential generation (commit lease,
// install state, the engine's decision and the event's rows) of a code no
// stored event claims. Prints the median and 99th percentile of one scan
// and the calls to the host per scan with the sequential rounds they make
// (a round starts whenever a call goes out while none is under way);
// BENCH_TRACE=1 also prints the calls of a scan at the median and of the
// slowest timed scan, each with its start and end from the scan's start; BENCH_SHORT=1 makes the data
// small, BENCH_SCANS sets the scans.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/inventory-scan.ts
import { loadavg } from "node:os";
import { startBackoffice } from "../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, GTIN, INV_TENANT, inventorySeed, KEY_A, OPERATOR } from "../../../backoffice/test/inventoryFixtures";
import { startDevhost } from "../devhost-process";
import { nativeCommits } from "../native-sqlite";
import { rerunInPrivateNetwork } from "../private-network";
import { connectDevhost, disconnect, invoke } from "../../src/bridge";
import { downloadInventoryBundle } from "../../src/floor/inventory/join/bundle";
import { recordInventoryScan, setInventoryProductionDate } from "../../src/floor/inventory/check/engine";
import { createStationApiClient, normalizeStationOrigin } from "../../src/link/api";
import { createCredentialGeneration } from "../../src/link/credentialGeneration";
import { sampleGrantClock } from "../../src/link/grantClock";
import { installOfflineGrantConfiguration } from "../../src/link/grants/install";
import { count, uuid } from "../fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb, type Invoke, type StationDb } from "../../src/store/station-db";

const SHORT = process.env.BENCH_SHORT === "1";
const CODES = SHORT ? 400 : 20_000;
const EVENTS = SHORT ? 100 : 5000;
const SCANS = Math.min(Number(process.env.BENCH_SCANS ?? (SHORT ? 50 : 1000)), CODES - EVENTS - 25);
const WARM_UP = 25;
const OWNERSHIP = "e".repeat(64);
const KEY = { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT };
const POINTER = JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: OWNERSHIP, activationId: "act-1" });

// Every call the scans make to the host goes through here; a round starts
// whenever a call goes out while none is under way.
const calls = { total: 0, rounds: 0, inFlight: 0 };
interface TracedCall {
  round: number;
  what: string;
  start: number;
  end: number;
}
// The calls of the scan under way, with times from `traceStart`.
let trace: TracedCall[] = [];
let traceStart = 0;

function callName(command: string, args: Record<string, unknown> | undefined): string {
  const text = (sql: unknown) => String(sql).replace(/\s+/g, " ").trim().slice(0, 70);
  if (command === "grant_atomic_execute") {
    const statements = (args?.statements ?? []) as { sql: string }[];
    return `atomic batch of ${statements.length}: ${text(statements[0]?.sql)} …`;
  }
  if (args && "query" in args) return `${command.replace("plugin:sql|", "")}: ${text(args.query)}`;
  return command;
}

const countedInvoke: Invoke = async (command, args) => {
  if (calls.inFlight === 0) calls.rounds += 1;
  calls.inFlight += 1;
  calls.total += 1;
  const traced: TracedCall = { round: calls.rounds, what: callName(command, args), start: performance.now() - traceStart, end: 0 };
  try {
    return await invoke(command, args);
  } finally {
    calls.inFlight -= 1;
    traced.end = performance.now() - traceStart;
    trace.push(traced);
  }
};

function printTrace(which: string, ms: number, calls: readonly TracedCall[]): void {
  const first = Math.min(...calls.map((c) => c.round));
  console.log(`\n${which}, ${ms.toFixed(2)} ms: its calls by start (round, start – end in ms from the scan's start)`);
  for (const c of [...calls].sort((a, b) => a.start - b.start)) {
    console.log(`  ${String(c.round - first + 1).padStart(2)}  ${c.start.toFixed(2).padStart(6)} – ${c.end.toFixed(2).padStart(6)}  ${c.what}`);
  }
}

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

// This station's earlier item events, each claiming one snapshot code (the
// first ones by hash), committed and queued, as the engine leaves them.
async function storeEvents(db: StationDb): Promise<void> {
  await db.run(
    `INSERT INTO inventory_scan_events_mirror (inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind,
  normalized_identity, code_hash, raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version)
SELECT ?, snapshot_id, printf('00000000-0000-4000-8000-%012d', 500000 + n), ?, n, ?, '2026-03-01T08:00:00.000Z', 'item',
  'item:' || code_hash, code_hash, canonical_raw, '2026-03-01', 'expected', 'committed', 1
FROM (SELECT *, ROW_NUMBER() OVER (ORDER BY code_hash) AS n FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ?) WHERE n <= ?`,
    [CHECK, DEVICE_A, OPERATOR, CHECK_SNAPSHOT, EVENTS],
  );
  await db.run(
    `INSERT INTO inventory_code_results_mirror (inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
  observed_production_date, classification, origin_classification, updated_at)
SELECT inventory_id, snapshot_id, code_hash, event_id, device_id, scanned_at, '2026-03-01', 'expected', 'expected', scanned_at
FROM inventory_scan_events_mirror`,
  );
  await db.run(
    `INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at)
SELECT inventory_id, snapshot_id, event_id, device_sequence, json_object('eventId', event_id, 'deviceSequence', device_sequence), scanned_at
FROM inventory_scan_events_mirror ORDER BY device_sequence`,
  );
  await db.run("UPDATE inventory_terminal_state SET next_device_sequence = ? WHERE inventory_id = ? AND snapshot_id = ? AND device_id = ?", [
    EVENTS + 1, CHECK, CHECK_SNAPSHOT, DEVICE_A,
  ]);
}

async function main(): Promise<void> {
  const loadStart = loadavg()[0]!;
  const bo = await startBackoffice({ seed: inventorySeed({ checkCodes: CODES, checkBoxes: { count: SHORT ? 2 : 100, size: 20 } }) });
  const host = await startDevhost();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb(countedInvoke);
    await applyMigrations(db);
    const client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
    const generation = createCredentialGeneration(KEY_A);
    await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
    if (!(await downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP }))) throw new Error("the download stopped");
    await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [POINTER]);
    await setInventoryProductionDate(db, KEY, DEVICE_A, OPERATOR, "2026-03-01", "2026-03-01T08:00:00.000Z");
    await storeEvents(db);

    bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
    await installOfflineGrantConfiguration({
      db, client, configuredOrigin: normalizeStationOrigin(bo.url), generation,
      expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
      sampleClock: () => sampleGrantClock(invoke),
    });
    if ((await count(db, "offline_grant_install_state")) !== 1) throw new Error("the grants were not installed");

    const unclaimed = await db.all<{ raw: string }>(
      "SELECT canonical_raw AS raw FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? ORDER BY code_hash LIMIT ? OFFSET ?",
      [CHECK_SNAPSHOT, SCANS + WARM_UP, EVENTS],
    );
    const samples: number[] = [];
    let before = { total: 0, rounds: 0 };
    const traces: { ms: number; calls: TracedCall[] }[] = [];
    let clock = Date.parse("2026-03-01T09:00:00.000Z");
    for (let i = -WARM_UP; i < SCANS; i++) {
      clock += 1000;
      if (i === 0) before = { total: calls.total, rounds: calls.rounds };
      const input = {
        inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, deviceId: DEVICE_A, operatorId: OPERATOR, taskGtin14: GTIN,
        raw: unclaimed[i + WARM_UP]!.raw, eventId: uuid(1_000_000 + i + WARM_UP), scannedAt: new Date(clock).toISOString(), acceptSourceDateMismatch: true,
      };
      trace = [];
      const start = performance.now();
      traceStart = start;
      const answer = await recordInventoryScan(db, input, generation, { sampleClock: () => sampleGrantClock(countedInvoke) });
      const ms = performance.now() - start;
      if (answer.outcome !== "recorded") throw new Error(`a scan was answered ${JSON.stringify(answer)}`);
      if (i >= 0) {
        samples.push(ms);
        traces.push({ ms, calls: trace });
      }
    }
    const perScan = { total: (calls.total - before.total) / SCANS, rounds: (calls.rounds - before.rounds) / SCANS };
    const decisions = await count(db, "offline_grant_decisions");
    if (decisions !== SCANS + WARM_UP) throw new Error(`${decisions} grant decisions for ${SCANS + WARM_UP} scans`);
    const events = await count(db, "inventory_scan_events_mirror");
    // The native executor's own one-row batch through the host, as a
    // reference for the scan's batch: it opens its connection for each.
    const executor: number[] = [];
    for (let i = 0; i < Math.max(SCANS, 200) / 5; i++) {
      const start = performance.now();
      await db.atomic([{ sql: "INSERT OR REPLACE INTO station_meta (key, value) VALUES ('bench_atomic_row', ?)", values: [String(i)], expectedChanges: 1 }]);
      executor.push(performance.now() - start);
    }
    // SQLite alone, on the same folder, right after.
    const bare = await nativeCommits(host.dataDir, Math.max(SCANS, 200));
    const scan = { p50: percentile(samples, 50), p99: percentile(samples, 99) };
    const commit = { p50: percentile(bare, 50), p99: percentile(bare, 99) };
    console.log(`snapshot codes: ${CODES}; events stored: ${EVENTS} before, ${events} after; scans: ${SCANS} after ${WARM_UP} warm-up scans`);
    console.log(`load average ${loadStart.toFixed(1)} at the start, ${loadavg()[0]!.toFixed(1)} at the end`);
    console.log(`| measure | value |`);
    console.log(`|---|---|`);
    console.log(`| scan to answer (\`recordInventoryScan\`, observe-mode grants), p50 / p99 | ${scan.p50.toFixed(2)} / ${scan.p99.toFixed(2)} ms |`);
    console.log(`| SQLite's own one-row commit on the same disk, p50 / p99 | ${commit.p50.toFixed(2)} / ${commit.p99.toFixed(2)} ms |`);
    console.log(`| the native executor's one-row batch through the host, p50 / p99 | ${percentile(executor, 50).toFixed(2)} / ${percentile(executor, 99).toFixed(2)} ms |`);
    console.log(`| scan beyond the bare commit, p50 / p99 | ${(scan.p50 - commit.p50).toFixed(2)} / ${(scan.p99 - commit.p99).toFixed(2)} ms |`);
    console.log(`| calls to the host per scan (sequential rounds) | ${perScan.total.toFixed(1)} (${perScan.rounds.toFixed(1)}) |`);
    if (process.env.BENCH_TRACE === "1") {
      const byTime = [...traces].sort((a, b) => a.ms - b.ms);
      const median = byTime[Math.floor(byTime.length / 2)]!;
      const slowest = byTime[byTime.length - 1]!;
      printTrace("a scan at the median", median.ms, median.calls);
      printTrace("the slowest timed scan", slowest.ms, slowest.calls);
    }
  } finally {
    disconnect();
    await host.stop();
    await bo.close();
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
