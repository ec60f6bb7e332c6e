// Benchmark (not a test): scan to label bytes at the printer on a printing
// shift, on the real database through the development host, with the grants
// of the real back-office test server installed (its default policy, the
// observe mode a paired station holds), so every code is accepted the
// grant-aware way the running station uses. Each scan goes through the
// screen's scan processor into the station's label work: the acceptance
// (label prepared, its Data Matrix rendered as a raster, the code, the
// journal, the queue, the job and its first attempt's printer stored as one
// grant-decided batch), the attempt's `sending` stored and its bytes sent to
// a loopback TCP listener through the host's `print_bytes`, then its `sent`.
// The time runs from the scan until the label's last byte arrives at the
// listener; each label is then scanned back (untimed) so the next unit may
// be accepted, as the shift requires. The label's text lines
// use a fixed raster (no canvas here), so the figure is the station's own
// work, not a font's.
//
// Beside it, in the same run and on the same listener, the reference: the
// same label bytes sent by the host alone (`print_bytes`, the transport's
// floor). Prints the median and 99th percentile of each, at 203 and 300 dpi.
// BENCH_LABEL_UNITS sets the units at each resolution (200). BENCH_TRACE=1
// also prints, at each resolution, every database call and the send of the
// slowest and of the median timed scan, from the scan to the label's last
// byte, and the calls and writes of a whole scan.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/product-label-scan.ts
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SHIFT_WORLD, startBackoffice } from "../../../backoffice/src/index";
import { startDevhostAt } from "../devhost-process";
import { startTcpPrinter, type TcpPrinter } from "../tcp-printer";
import { connectDevhost, disconnect } from "../../src/bridge";
import { GS } from "../../src/devices/codes";
import { createHardwareBridge } from "../../src/devices/hardware/hardwareBridge";
import type { PrinterProfile } from "../../src/devices/hardware/printTarget";
import type { RasterizeText } from "../../src/devices/labels";
import { createScanProcessor, type ScanBox } from "../../src/floor/journal";
import { createProductLabelWork } from "../../src/floor/work/productLabelWork";
import { createStationApiClient, apiPath } from "../../src/link/api";
import { createCredentialGeneration } from "../../src/link/credentialGeneration";
import { sampleGrantClock } from "../../src/link/grantClock";
import { API_KEY, DEVICE, grantWorldSeed, TENANT } from "../fixtures/link/grants/grantWorld.fixture";
import { runShiftGrantStep } from "../../src/link/grants/taskEntry";
import { applyMigrations } from "../../src/store/migrations";
import { readShiftContext } from "../../src/store/ingest";
import { downloadShiftBundle } from "../../src/link/shiftBundle";
import { createStationDb, type SqlValue, type StationDb } from "../../src/store/station-db";
import { invoke } from "../../src/bridge";
import { rerunInPrivateNetwork } from "../private-network";

const SHORT = process.env.BENCH_SHORT === "1";
const TRACE = process.env.BENCH_TRACE === "1";
// Units at each resolution; BENCH_SHORT=1 (the test command's check) takes a few.
const SCANS = Number(process.env.BENCH_LABEL_UNITS ?? (SHORT ? 10 : 200));
const WARM_UP = Math.min(10, SCANS);
const SHIFT = SHIFT_WORLD.shifts.validation;
const OPERATOR = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// A label job names its terminal and device by UUID.
const TERMINAL = "5d6e7f80-91a2-4b3c-8d4e-5f60718293a4";

// A fixed raster for the label's text lines; the Data Matrix is the renderer's own.
const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

interface Run {
  label: number[];
  transport: number[];
  bytes: number;
  /** Each timed scan's calls, when traced. */
  traces: Step[][];
}

// One call a scan waited for: a database call or the send, from and to
// milliseconds after the scan.
interface Step {
  from: number;
  to: number;
  what: string;
}

// The database with every call timed into the scan under way.
function tracedDb(db: StationDb, steps: () => { start: number; list: Step[] } | null): StationDb {
  const timed =
    <T>(what: string, call: () => Promise<T>): Promise<T> => {
      const scan = steps();
      if (scan === null) return call();
      const from = performance.now() - scan.start;
      return call().finally(() => scan.list.push({ from, to: performance.now() - scan.start, what }));
    };
  const text = (sql: string) => sql.replace(/\s+/g, " ").trim().slice(0, 90);
  return {
    run: (sql, values) => timed(`run    ${text(sql)}`, () => db.run(sql, values)),
    // A write that answers rows (INSERT … RETURNING) is a write all the same.
    all: <Row>(sql: string, values?: readonly SqlValue[]) =>
      timed(`${/^\s*(INSERT|UPDATE|DELETE)\b/i.test(sql) ? "write " : "select"} ${text(sql)}`, () => db.all<Row>(sql, values)),
    atomic: (statements) => timed(`atomic ${statements.length} statements: ${text(statements[0]?.sql ?? "")}`, () => db.atomic(statements)),
  };
}

const isWrite = (s: Step) => s.what.startsWith("run") || s.what.startsWith("write") || s.what.startsWith("atomic");

function printScan(title: string, total: number, trace: Step[]): void {
  const steps = [...trace].sort((a, b) => a.from - b.from).filter((s) => s.from < total);
  console.log(`\n${title}: ${total.toFixed(1)} ms to the label's last byte, ${steps.length} calls started before it (${steps.filter(isWrite).length} writes)`);
  for (const s of steps) console.log(`  ${s.from.toFixed(1).padStart(7)} → ${s.to.toFixed(1).padStart(7)} ms  ${(s.to - s.from).toFixed(1).padStart(6)}  ${s.what}`);
}

// The slowest timed scan and the one at the median, call by call.
function printTrace(dpi: number, label: number[], traces: Step[][]): void {
  const slowest = label.indexOf(Math.max(...label));
  const median = label.indexOf(percentile(label, 50));
  printScan(`the slowest scan at ${dpi} dpi`, label[slowest]!, traces[slowest]!);
  printScan(`the median scan at ${dpi} dpi`, label[median]!, traces[median]!);
  const calls = traces.map((t) => t.filter((s) => s.what !== "send").length);
  const writes = traces.map((t) => t.filter(isWrite).length);
  console.log(`calls of a whole scan, its answer included (median): ${percentile(calls, 50)}, of them writes: ${percentile(writes, 50)}\n`);
}

async function run(plainDb: StationDb, printer: TcpPrinter, gtin: string, dpi: 203 | 300): Promise<Run> {
  let scan: { start: number; list: Step[] } | null = null;
  const db = TRACE ? tracedDb(plainDb, () => scan) : plainDb;
  const generation = createCredentialGeneration(API_KEY);
  const profile: PrinterProfile = { id: `dup-${dpi}`, name: `Duplicate ${dpi}`, target: printer.target, language: "zpl", dpi };
  const bridgePrint = createHardwareBridge().print;
  const print: typeof bridgePrint = (target, bytes) => {
    const traced = scan;
    const from = traced === null ? 0 : performance.now() - traced.start;
    return bridgePrint(target, bytes).finally(() => traced?.list.push({ from, to: performance.now() - traced.start, what: "send" }));
  };
  const work = createProductLabelWork({
    db,
    shiftId: SHIFT,
    generation,
    deviceId: TERMINAL,
    operatorId: OPERATOR,
    operatorName: "Op",
    settings: async () => ({ printerRouting: { printers: [profile], assignments: { box: null, pallet: null, duplicate: profile.id } } }) as never,
    print,
    rasterizeText: blockRasterizer,
    grantOptions: { sampleClock: () => sampleGrantClock(invoke) },
  });
  await work.open();
  const box: ScanBox = { openBoxId: () => null, rememberLastScan: () => undefined, refresh: async () => undefined };
  const processor = createScanProcessor({
    db,
    shift: { shiftId: SHIFT, gtin14: gtin, plannedQty: null },
    terminalId: TERMINAL,
    currentOperatorId: () => OPERATOR,
    acceptedKeys: new Set(),
    ready: Promise.resolve(),
    box,
    productLabels: work,
    generation,
    grantOptions: { sampleClock: () => sampleGrantClock(invoke) },
  });
  const out: Run = { label: [], transport: [], bytes: 0, traces: [] };
  const decisions = () => db.all<{ n: number }>("SELECT COUNT(*) AS n FROM offline_grant_decisions").then((rows) => Number(rows[0]!.n));
  const decidedBefore = await decisions();
  for (let i = -WARM_UP; i < SCANS; i++) {
    const raw = `01${gtin}21B${dpi}${String(i + WARM_UP).padStart(6, "0")}${GS}93Ab1c`;
    const n = printer.labels.length;
    const start = performance.now();
    const steps: Step[] = [];
    if (TRACE) scan = { start, list: steps };
    const answer = await processor.processScan(raw);
    await printer.received(n + 1);
    scan = null;
    const label = printer.arrivals[n]! - start;
    if (answer.verdict !== "ok" || !answer.productLabel) throw new Error(`scan ${i} was answered ${answer.verdict}`);
    if ((await work.verify(raw)) !== "match") throw new Error(`the label of scan ${i} did not verify`);
    // The reference: the same bytes through the host alone, to the same listener.
    const bytes = new TextEncoder().encode(printer.labels[n]!);
    const sent = performance.now();
    await bridgePrint(printer.target, Uint8Array.from(printer.labels[n]!, (c) => c.charCodeAt(0)));
    await printer.received(n + 2);
    const transport = printer.arrivals[n + 1]! - sent;
    if (printer.labels[n + 1] !== printer.labels[n]) throw new Error("the reference sent other bytes");
    if (i >= 0) {
      out.label.push(label);
      out.transport.push(transport);
      out.bytes = bytes.length;
      out.traces.push(steps);
    }
  }
  await work.close();
  // Each unit was decided by the grant engine (its scan and its label), not written plainly.
  if ((await decisions()) - decidedBefore < SCANS + WARM_UP) throw new Error("the labels were not accepted under grants");
  return out;
}

async function main(): Promise<void> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-product-label-bench-"));
  const bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  const host = await startDevhostAt(root);
  const printer = await startTcpPrinter();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
    const generation = createCredentialGeneration(API_KEY);
    await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
    await client.post(apiPath`/shifts/${SHIFT}/open`, { entryMethod: "list" });
    await downloadShiftBundle(client, db, SHIFT, generation);
    await runShiftGrantStep(
      { db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, sampleClock: () => sampleGrantClock(invoke) },
      SHIFT,
    );
    const [state] = await db.all<{ mode: string }>("SELECT mode FROM offline_grant_install_state");
    if (!state) throw new Error("the grants were not installed");
    const gtin = (await readShiftContext(db, SHIFT))!.gtin14!;

    const fmt = (s: number[]) => `${percentile(s, 50).toFixed(1)} / ${percentile(s, 99).toFixed(1)} ms`;
    console.log(`grants installed (mode ${state.mode}); ${SCANS} units at each resolution (after ${WARM_UP} warm-up units), each label scanned back before the next`);
    console.log(`| resolution | label bytes | scan to label bytes at the listener, p50 / p99 | the same bytes sent by the host alone, p50 / p99 |`);
    console.log(`|---|---|---|---|`);
    for (const dpi of [203, 300] as const) {
      const r = await run(db, printer, gtin, dpi);
      console.log(`| ${dpi} dpi | ${r.bytes} | ${fmt(r.label)} | ${fmt(r.transport)} |`);
      if (TRACE) printTrace(dpi, r.label, r.traces);
    }
  } finally {
    disconnect();
    await printer.close();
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
