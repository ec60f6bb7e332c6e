// Benchmark (not a test): a printing shift's validation history of 200 000
// codes (BENCH_HISTORY) downloaded from the real back-office test server in
// pages of 1000 and published into the real database through the
// development host, beside one of 20 000 in the same run. The codes are
// processed in a closed earlier shift of the product, added by the
// server's control. Prints, for each size, the time of the download and
// publication, how much the page's own heap grew while it ran (measured
// after a full collection at every page, against the heap after the first
// page, when the server's snapshot is already made), and the development
// host's peak resident memory during it. BENCH_SHORT=1 makes both small.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/history-download.ts
import { readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { LABEL_SHIFT_WORLD, SHIFT_WORLD, labelShiftWorld, shiftWorld, startBackoffice, type SeedData } from "../../../backoffice/src/index";
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { createStationApiClient, type StationApiClient } from "../../src/link/api";
import { downloadValidationHistory } from "../../src/link/validationHistory";
import { applyMigrations } from "../../src/store/migrations";
import { createStationDb } from "../../src/store/station-db";

setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as () => void;

const SHORT = process.env.BENCH_SHORT === "1";
const LARGE = Number(process.env.BENCH_HISTORY ?? (SHORT ? 4_000 : 200_000));
const REFERENCE = SHORT ? 400 : 20_000;
const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const KEY = "bench-device-key";
const SHIFT = SHIFT_WORLD.shifts.validation;
const PRODUCT = SHIFT_WORLD.products.kefir;

function seed(): SeedData {
  const data: SeedData = {
    tenants: [{ id: TENANT, organizationName: "Bench" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Bench", lineId: LINE, apiKey: KEY }],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, "2026-12-16"),
  };
  data.shifts!.push(...labelShiftWorld({ tenantId: TENANT, lineId: LINE }, "2026-12-16"));
  return data;
}

// The peak resident memory of a process since the last reset (Linux).
function resetPeak(pid: number): void {
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
}
function peakKiB(pid: number): number {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmHWM:"));
  return Number(line?.replace(/\D+/g, "") ?? NaN);
}

const mib = (bytes: number) => (bytes / 1024 / 1024).toFixed(1);

async function main(): Promise<void> {
  const load = loadavg()[0]!;
  const bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  const host = await startDevhost();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    const client = createStationApiClient({ machineId: "m-1", apiKey: KEY, serverUrl: bo.url });
    const rows: string[] = [];
    for (const size of [REFERENCE, LARGE]) {
      await bo.control.reset(seed());
      for (let i = 0; i < size; i++) {
        bo.control.validation.addProcessed({ codeHash: i.toString(16).padStart(64, "0"), shiftId: LABEL_SHIFT_WORLD.earlier, kind: "original", scannedAt: "2026-12-15T07:00:00Z" });
      }
      await db.run("DELETE FROM validation_history_publications; DELETE FROM validation_code_history");
      let base: number | null = null;
      let growth = 0;
      const sampling: Pick<StationApiClient, "get"> = {
        async get<T>(path: string) {
          const answer = await client.get<T>(path);
          gc();
          const used = process.memoryUsage().heapUsed;
          base ??= used;
          growth = Math.max(growth, used - base);
          return answer;
        },
      };
      gc();
      resetPeak(host.pid);
      const start = performance.now();
      const done = await downloadValidationHistory({ db, client: sampling, shiftId: SHIFT, productId: PRODUCT, isCurrent: () => true });
      const seconds = (performance.now() - start) / 1000;
      const peak = peakKiB(host.pid);
      if (!done) throw new Error("the download stopped");
      const [stored] = await db.all<{ n: number }>("SELECT count(*) AS n FROM validation_code_history WHERE shift_id = ?", [SHIFT]);
      if (Number(stored?.n) !== size + 3) throw new Error(`${stored?.n} history rows stored of ${size + 3}`);
      rows.push(`| ${size.toLocaleString("en")} codes | ${seconds.toFixed(2)} s | ${mib(growth)} MiB | ${(peak / 1024).toFixed(1)} MiB |`);
    }
    console.log(`load average ${load.toFixed(1)} at the start, ${loadavg()[0]!.toFixed(1)} at the end`);
    console.log("| history | download and publication | page heap growth, peak | development host resident, peak |");
    console.log("|---|---|---|---|");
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
