// Benchmark (not a test): an inventory snapshot of 20 000 codes downloaded
// from the real back-office test server into the real database through the
// development host, as the station joins an inventory: the manifest staged,
// every page of 200 codes fetched, checked code by code and accepted, the
// whole verified against the manifest's digests and published. The
// inventory is added by the server's control with codes made by
// `inventoryCodes`. Each round starts from an empty inventory store. Prints
// the median of BENCH_ROUNDS downloads; BENCH_SHORT=1 makes the snapshot
// small.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/inventory-download.ts
import { loadavg } from "node:os";
import { inventoryCodes, startBackoffice } from "../../../backoffice/src/index";
import { FIXED_AT, FROM, GTIN, INV_TENANT, inventorySeed, KEY_A, LINE_A, PRODUCT, TO } from "../../../backoffice/test/inventoryFixtures";
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { downloadInventoryBundle } from "../../src/floor/inventory/join/bundle";
import { createStationApiClient } from "../../src/link/api";
import { applyMigrations } from "../../src/store/migrations";
import { clearInventory, count } from "../fixtures/store/inventoryStoreFixtures";
import { createStationDb } from "../../src/store/station-db";

const SHORT = process.env.BENCH_SHORT === "1";
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const CODES = SHORT ? 400 : 20_000;
const BOXES = SHORT ? { count: 2, size: 20 } : { count: 100, size: 20 };
const BENCH_INVENTORY = "6d7e8f9a-0b1c-4dce-9fd0-f708192a3b4c";
const BENCH_SNAPSHOT = "7e8f9a0b-1c2d-4edf-80e1-08192a3b4c5d";

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

async function main(): Promise<void> {
  const load = loadavg()[0]!;
  const bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 10, checkBoxes: { count: 0, size: 0 }, repackCodes: 10, repackBoxes: { count: 0, size: 0 } }) });
  const host = await startDevhost();
  try {
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await applyMigrations(db);
    bo.control.inventories.add({
      id: BENCH_INVENTORY, tenantId: INV_TENANT, lineId: LINE_A, productId: PRODUCT, number: "INV-BENCH", mode: "check",
      productionDateFrom: FROM, productionDateTo: TO, barcode: "INV-BENCH-SHEET",
      snapshot: {
        id: BENCH_SNAPSHOT, fixedAt: FIXED_AT,
        codes: inventoryCodes({ gtin14: GTIN, count: CODES, productionDateFrom: FROM, productionDateTo: TO, boxes: BOXES, boxPrefix: "4601235", firstBoxSerial: 930_000, salt: "bench" }),
      },
    });
    const client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
    const times: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      await clearInventory(db);
      const start = performance.now();
      const done = await downloadInventoryBundle(client, db, BENCH_INVENTORY, { credentialOwnership: "e".repeat(64) });
      times.push(performance.now() - start);
      if (!done) throw new Error("the download stopped");
      const stored = await count(db, "inventory_snapshot_codes_mirror", "snapshot_id = ?", [BENCH_SNAPSHOT]);
      if (stored !== CODES) throw new Error(`${stored} codes stored of ${CODES}`);
    }
    console.log(`load average ${load.toFixed(1)} at the start, ${loadavg()[0]!.toFixed(1)} at the end`);
    console.log(`| measure | value |`);
    console.log(`|---|---|`);
    console.log(`| ${CODES} codes of a snapshot downloaded (\`downloadInventoryBundle\`), median of ${ROUNDS} | ${(median(times) / 1000).toFixed(2)} s (${times.map((t) => (t / 1000).toFixed(2)).join(", ")}) |`);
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
