// Benchmark (not a test): the scan journal on the real database through the
// development host, with 100 000 codes already accepted on the station (in
// earlier shifts; BENCH_SAME_SHIFT=1 puts them into the shift being scanned,
// the worst case for the plan check's count). Prints how many scans per second the plain write takes, the
// median and 99th percentile of one scan's processing (classification,
// the atomic write and the plan check with the work screen's processed
// count), the same with the screen's reads after each answer, and how long
// loading the accepted-key set takes. Then the same processing in shifts
// that already hold none, a tenth and all of that many codes: a scan's
// cost should not grow with the shift.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/scan-journal.ts
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDevhostAt } from "../killable-devhost";
import { connectDevhost, disconnect } from "../../src/bridge";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";
import { gs1CheckDigit } from "../../src/devices/codes";
import {
  createProcessedCount,
  createScanProcessor,
  readAcceptedCodeKeys,
  readJournalAfterAnswer,
  writeScanRecords,
  type ScanBox,
} from "../../src/floor/journal";
import { rerunInPrivateNetwork } from "../private-network";

const EXISTING = Number(process.env.BENCH_EXISTING ?? 100_000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 1000);
const WARM_UP = 25;
const GTIN = "0460123456789" + String(gs1CheckDigit("0460123456789"));
const SHIFT = "bench-shift";
const EXISTING_SHIFT = process.env.BENCH_SAME_SHIFT === "1" ? SHIFT : "earlier-shift";

const km = (serial: string) => `01${GTIN}21${serial}\u001d91EE10\u001d92benchcryptotail=`;

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

async function main(): Promise<void> {
  const root = mkdtempSync(join(tmpdir(), "dorvane-bench-"));
  const host = await startDevhostAt(root);
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    // Codes accepted before, made by SQLite itself (their hashes need not be
    // real ones to weigh on the indexes and the processed-codes count).
    await db.run(
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id)
SELECT printf('%064x', i), ?, ?, 'OLD' || i, '2026-01-01T00:00:00.000Z', NULL FROM n`,
      [EXISTING, EXISTING_SHIFT, GTIN],
    );

    const loadStart = performance.now();
    const acceptedKeys = await readAcceptedCodeKeys(db);
    const loadMs = performance.now() - loadStart;

    // The plain write, one scan after the other.
    let serial = 0;
    const writes = async (count: number) => {
      for (let i = 0; i < count; i++) {
        serial += 1;
        const scannedAt = new Date().toISOString();
        await writeScanRecords(
          db,
          { eventId: crypto.randomUUID(), shiftId: SHIFT, terminalId: "t-1", raw: km(`W${serial}`), verdict: "ok", scannedAt, operatorId: "op-1" },
          { codeHash: `w${serial}`.padStart(64, "0"), shiftId: SHIFT, gtin14: GTIN, serial: `W${serial}`, scannedAt, boxId: null },
        );
      }
    };
    await writes(WARM_UP);
    const writeStart = performance.now();
    await writes(ROUNDS);
    const writeSeconds = (performance.now() - writeStart) / 1000;

    // The whole processing of one scan, with a plan set so its check runs.
    const box: ScanBox = { openBoxId: () => null, rememberLastScan: () => undefined, refresh: async () => undefined };
    // As the work screen makes it: the plan check keeps its count along.
    const processorFor = (shiftId: string, countEveryScan = false) => {
      const processed = createProcessedCount(db, shiftId);
      return createScanProcessor({
        db,
        shift: { shiftId, gtin14: GTIN, plannedQty: 10_000_000 },
        terminalId: "t-1",
        currentOperatorId: () => "op-1",
        acceptedKeys,
        ready: Promise.resolve(),
        box,
        productLabels: null,
        ...(countEveryScan ? {} : { countProcessed: () => processed.afterAccepted() }),
      });
    };
    const timed = async (shiftId: string, processor: ReturnType<typeof processorFor>, rounds: number, withReads: boolean) => {
      const samples: number[] = [];
      for (let i = 0; i < rounds; i++) {
        serial += 1;
        const start = performance.now();
        const answer = await processor.processScan(km(`P${serial}`));
        if (withReads) await readJournalAfterAnswer(db, shiftId, answer.verdict === "ok");
        samples.push(performance.now() - start);
      }
      return samples;
    };
    const processor = processorFor(SHIFT);
    await timed(SHIFT, processor, WARM_UP, false);
    const process = await timed(SHIFT, processor, ROUNDS, false);
    const processWithReads = await timed(SHIFT, processor, ROUNDS, true);

    // The same processing in shifts that already hold some of their own codes.
    const sizes = [0, Math.floor(EXISTING / 10), EXISTING];
    const growth: { size: number; samples: number[] }[] = [];
    for (const [n, size] of sizes.entries()) {
      const shiftId = `grown-shift-${n}`;
      await db.run(
        `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id)
SELECT printf('%064x', ? + i), ?, ?, 'OLD' || ? || '-' || i, '2026-01-01T00:00:00.000Z', NULL FROM n WHERE ? > 0`,
        [Math.max(size, 1), (n + 1) * 10_000_000, shiftId, GTIN, n, size],
      );
      const grown = processorFor(shiftId);
      await timed(shiftId, grown, WARM_UP, false);
      growth.push({ size, samples: await timed(shiftId, grown, ROUNDS, false) });
    }
    // For comparison: the largest shift with the view counted at every scan.
    const everyScan = processorFor(`grown-shift-${sizes.length - 1}`, true);
    await timed(`grown-shift-${sizes.length - 1}`, everyScan, WARM_UP, false);
    const countedEveryScan = await timed(`grown-shift-${sizes.length - 1}`, everyScan, ROUNDS, false);

    console.log(`codes already accepted: ${EXISTING} (${EXISTING_SHIFT === SHIFT ? "in the scanned shift" : "in an earlier shift"}); rounds: ${ROUNDS} (after ${WARM_UP} warm-up scans)`);
    console.log(`| measure | value |`);
    console.log(`|---|---|`);
    console.log(`| scans per second, plain write (one atomic batch each) | ${Math.round(ROUNDS / writeSeconds)} |`);
    console.log(`| one scan's processing, p50 / p99 | ${percentile(process, 50).toFixed(2)} / ${percentile(process, 99).toFixed(2)} ms |`);
    console.log(
      `| the same with the screen's reads after the answer, p50 / p99 | ${percentile(processWithReads, 50).toFixed(2)} / ${percentile(processWithReads, 99).toFixed(2)} ms |`,
    );
    console.log(`| loading the accepted-key set (${EXISTING} codes) | ${loadMs.toFixed(0)} ms |`);
    console.log("");
    console.log(`| codes the scanned shift already holds | one scan's processing, p50 / p99 |`);
    console.log(`|---|---|`);
    for (const { size, samples } of growth) {
      console.log(`| ${size} | ${percentile(samples, 50).toFixed(2)} / ${percentile(samples, 99).toFixed(2)} ms |`);
    }
    console.log(
      `| ${sizes[sizes.length - 1]}, the view counted at every scan | ${percentile(countedEveryScan, 50).toFixed(2)} / ${percentile(countedEveryScan, 99).toFixed(2)} ms |`,
    );
  } finally {
    disconnect();
    await host.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
