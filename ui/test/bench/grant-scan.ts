// Benchmark (not a test): scan to verdict on the real database through the
// development host, a grant-guarded scan beside a plain one, with 100 000
// codes already accepted (in an earlier shift) and 100 000 grant decisions
// with their evidence rows already stored, each made by SQLite itself in one
// statement. The shift is
// entered from the real back-office test server: its bundle, then (for the
// guarded scans) its grants installed under strict mode and its admission.
//
// The plain scans run first, before the grants are installed, since the
// plain write is refused while offline grants are installed; both runs see
// the same stored codes and decisions. Each scan goes through the screen's
// scan processor (classification, the write and the plan check, with the
// plan set far away so its check runs every time): the plain one calls
// `recordScanWithoutGrants`, the guarded one `recordScanWithGrants` (lease,
// install state, roster, snapshot digest, the engine's decision and the one
// command row whose trigger stores, journals and queues the scan). Prints
// the median and 99th percentile of one scan of each kind, and the calls
// to the host per scan: all of them, and the sequential rounds (a round
// starts whenever a call goes out while none is under way). BENCH_TRACE=1
// also lists the calls of the last guarded scan. BENCH_KEEP_DB=<file>
// copies the database there at the end (for reading the command row's
// trigger plans in the SQLite shell: scripts/scan-trigger-plan.sh).
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/grant-scan.ts
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackoffice } from "../../../backoffice/src/index";
import { startDevhostAt } from "../devhost-process";
import { connectDevhost, disconnect, invoke } from "../../src/bridge";
import { GS } from "../../src/devices/codes";
import { createScanProcessor, readAcceptedCodeKeys, type ScanBox } from "../../src/floor/journal";
import { createStationApiClient } from "../../src/link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../src/link/credentialGeneration";
import { sampleGrantClock } from "../../src/link/grantClock";
import { API_KEY, DEVICE, grantWorldSeed, SHIFT, TENANT } from "../fixtures/link/grants/grantWorld.fixture";
import { runShiftGrantStep } from "../../src/link/grants/taskEntry";
import { applyMigrations } from "../../src/store/migrations";
import { readShiftContext } from "../../src/store/ingest";
import { downloadShiftBundle } from "../../src/link/shiftBundle";
import { createStationDb, type Invoke, type StationDb } from "../../src/store/station-db";
import { rerunInPrivateNetwork } from "../private-network";

const SHORT = process.env.BENCH_SHORT === "1";
const EXISTING = Number(process.env.BENCH_EXISTING ?? 100_000);
const SCANS = Number(process.env.BENCH_SCANS ?? (SHORT ? 50 : 1000));
const WARM_UP = Math.min(25, SCANS);
const OPERATOR = "op-1";
const TRACE = process.env.BENCH_TRACE === "1";

// Every call the scans make to the host goes through here.
const calls = { total: 0, rounds: 0, inFlight: 0, trace: [] as string[], scanStart: 0 };
const countedInvoke: Invoke = async (command, args) => {
  if (calls.inFlight === 0) calls.rounds += 1;
  calls.inFlight += 1;
  calls.total += 1;
  const start = performance.now();
  try {
    return await invoke(command, args);
  } finally {
    calls.inFlight -= 1;
    const what = `${command} ${String(args?.query ?? "").replace(/\s+/g, " ").slice(0, 80)}`;
    if (TRACE) calls.trace.push(`round ${calls.rounds}, ${(start - calls.scanStart).toFixed(1)} + ${(performance.now() - start).toFixed(1)} ms: ${what}`);
  }
};

const markingCode = (gtin: string, serial: string) => `01${gtin}21${serial}${GS}91EE10${GS}92benchcryptotail=`;

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

// The stored history, one statement each: codes of an earlier shift (their
// hashes need not be real ones to weigh on the indexes and the counts) and
// allowed decisions of earlier events.
async function storeHistory(db: StationDb, gtin: string): Promise<void> {
  await db.run(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id)
SELECT printf('%064x', i), 'earlier-shift', ?, 'OLD' || i, '2026-01-01T00:00:00.000Z', NULL FROM n`,
    [EXISTING, gtin],
  );
  await db.run(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO offline_grant_decisions (event_id, event_digest, decision_json, result_json)
SELECT 'earlier-event-' || i, printf('%064x', i), json_object('allow', json('true'), 'reason', NULL, 'mode', 'strict'),
  json_object('storedCode', json('true'), 'alreadyPresent', json('false')) FROM n`,
    [EXISTING],
  );
  // Each earlier event left its evidence row, delivered long ago.
  await db.run(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO offline_grant_event_evidence (event_id, grant_id, compact, scan_pending)
SELECT 'earlier-event-' || i, 'earlier-grant', 'earlier-compact', 0 FROM n`,
    [EXISTING],
  );
}

async function timedScans(db: StationDb, gtin: string, prefix: string, generation: CredentialGeneration | null): Promise<{ samples: number[]; calls: number; rounds: number; trace: string[] }> {
  const box: ScanBox = { openBoxId: () => null, rememberLastScan: () => undefined, refresh: async () => undefined };
  const processor = createScanProcessor({
    db,
    shift: { shiftId: SHIFT, gtin14: gtin, plannedQty: 10_000_000 },
    terminalId: DEVICE,
    currentOperatorId: () => OPERATOR,
    acceptedKeys: await readAcceptedCodeKeys(db),
    ready: Promise.resolve(),
    box,
    productLabels: null,
    generation,
    grantOptions: { sampleClock: () => sampleGrantClock(countedInvoke) },
  });
  const samples: number[] = [];
  let before = { total: 0, rounds: 0 };
  for (let i = -WARM_UP; i < SCANS; i++) {
    if (i === 0) before = { total: calls.total, rounds: calls.rounds };
    if (i < SCANS - 5) calls.trace = [];
    else calls.trace.push("--");
    const start = performance.now();
    calls.scanStart = start;
    const answer = await processor.processScan(markingCode(gtin, `${prefix}${String(i + WARM_UP).padStart(7, "0")}`));
    const ms = performance.now() - start;
    if (answer.verdict !== "ok") throw new Error(`a ${prefix} scan was answered ${answer.verdict}`);
    if (i >= 0) samples.push(ms);
  }
  return { samples, calls: (calls.total - before.total) / SCANS, rounds: (calls.rounds - before.rounds) / SCANS, trace: [...calls.trace] };
}

const count = async (db: StationDb, sql: string) => Number((await db.all<{ n: number }>(sql))[0]!.n);

function findFile(folder: string, name: string): string | null {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

async function main(): Promise<void> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-grant-scan-bench-"));
  const bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  const host = await startDevhostAt(root);
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb(countedInvoke);
    await applyMigrations(db);
    const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
    const generation = createCredentialGeneration(API_KEY);
    // Strict grants whose budget no run can use up.
    bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
    bo.control.grantIssuer.setBudget(
      ["shift.scan.v1", "shift.box.close.v1", "shift.pallet.close.v1"].flatMap((type) => [
        { id: `${type}:events`, unit: "event" as const, maximum: 10_000_000 },
        { id: `${type}:${type === "shift.scan.v1" ? "units" : "containers"}`, unit: (type === "shift.scan.v1" ? "unit" : "container") as "unit" | "container", maximum: 10_000_000 },
      ]),
    );
    await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
    await downloadShiftBundle(client, db, SHIFT, generation);
    const gtin = (await readShiftContext(db, SHIFT))!.gtin14!;
    await storeHistory(db, gtin);

    const plain = await timedScans(db, gtin, "PL", null);
    await runShiftGrantStep(
      { db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, sampleClock: () => sampleGrantClock(invoke) },
      SHIFT,
    );
    if ((await count(db, "SELECT COUNT(*) AS n FROM offline_grant_install_state")) !== 1) throw new Error("the grants were not installed");
    const guarded = await timedScans(db, gtin, "GR", generation);
    const commands = await count(db, "SELECT COUNT(*) AS n FROM offline_grant_scan_commands");
    if (commands !== SCANS + WARM_UP) throw new Error(`${commands} scan commands for ${SCANS + WARM_UP} guarded scans`);

    const fmt = (s: number[]) => `${percentile(s, 50).toFixed(2)} / ${percentile(s, 99).toFixed(2)} ms`;
    const decisions = await count(db, "SELECT COUNT(*) AS n FROM offline_grant_decisions");
    console.log(`codes already accepted: ${EXISTING} (in an earlier shift); decisions stored: ${decisions} at the end; scans: ${SCANS} of each kind (after ${WARM_UP} warm-up scans)`);
    console.log(`| measure | value |`);
    console.log(`|---|---|`);
    console.log(`| plain scan to verdict (\`recordScanWithoutGrants\`), p50 / p99 | ${fmt(plain.samples)} |`);
    console.log(`| grant-guarded scan to verdict (\`recordScanWithGrants\`, strict), p50 / p99 | ${fmt(guarded.samples)} |`);
    console.log(`| host calls per scan (sequential rounds), plain / guarded | ${plain.calls} (${plain.rounds}) / ${guarded.calls} (${guarded.rounds}) |`);
    if (TRACE) console.log(guarded.trace.join("\n"));
    const keep = process.env.BENCH_KEEP_DB;
    if (keep) {
      const file = findFile(root, "station-mirror.db");
      if (!file) throw new Error("no database to keep");
      copyFileSync(file, keep);
      console.log(`database kept at ${keep}`);
    }
  } finally {
    disconnect();
    await host.stop();
    await bo.close();
    rmSync(root, { recursive: true, force: true });
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
