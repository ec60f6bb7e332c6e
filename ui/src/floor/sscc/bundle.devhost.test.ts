// @vitest-environment node
// The SSCC step of a full shift bundle download: the test server's shift
// world, the station's download and the pool on the real database.
import { afterAll, beforeAll, beforeEach, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { awaitShiftBundleDownloads, downloadShiftBundle } from "../../link/shiftBundle/download";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { countSsccSerialsLeft, takeNextSsccSerial } from "../../store/sscc/pool";
import { createSsccTopUp } from "./topUp";

connectedDevhost();

const W = SHIFT_WORLD;
const KEY = "device-key-1";
const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  lines: [{ id: "line-1", tenantId: "t-1", name: "Line 1" }],
  devices: [{ id: "device-1", tenantId: "t-1", name: "Station", lineId: "line-1", apiKey: KEY }],
  ...shiftWorld({ tenantId: "t-1", lineId: "line-1" }, "2026-12-16"),
});

let bo: Backoffice;
let db: StationDb;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await db.run("DELETE FROM sscc_pool");
  await db.run("DELETE FROM shift_mirror");
  await bo.control.reset(seed());
});

const client = () => createStationApiClient({ machineId: "m-1", serverUrl: bo.url, apiKey: KEY });
const download = (shiftId: string) => downloadShiftBundle(client(), db, shiftId, createCredentialGeneration(KEY));

it("stores the bundle's box and pallet blocks, each from the serial after the last one used", async () => {
  expect(await download(W.shifts.aggregationWithPallets)).toBe(true);
  expect(await download(W.shifts.aggregation)).toBe(true);
  expect(await takeNextSsccSerial(db, W.issuerPrefix, 0)).toBe(100000);
  expect(await takeNextSsccSerial(db, W.issuerPrefix, 1)).toBe(5000);
  expect(await countSsccSerialsLeft(db, W.issuerPrefix, 0)).toBe(999 + 988);
});

it("refuses a bundle whose block does not fit the issuer prefix: nothing of it is stored", async () => {
  expect(await download(W.shifts.aggregation)).toBe(true);
  const before = await db.all("SELECT * FROM sscc_pool ORDER BY from_serial");
  // A seven-digit prefix leaves nine digits for the serial.
  bo.control.shifts.addSsccBlock({
    tenantId: "t-1",
    shiftId: W.shifts.aggregationWithPallets,
    issuerPrefix: W.issuerPrefix,
    extensionDigit: 0,
    fromSerial: 999_999_990,
    toSerial: 1_000_000_009,
  });
  expect(await download(W.shifts.aggregationWithPallets)).toBe(false);
  expect(await db.all("SELECT * FROM sscc_pool ORDER BY from_serial")).toEqual(before);
  expect(await db.all("SELECT id FROM shift_mirror WHERE id = ?", [W.shifts.aggregationWithPallets])).toEqual([]);
});

it("lets a top-up write the pool only once a running bundle download is done", async () => {
  bo.control.sscc.offer(W.shifts.aggregation, { issuerPrefix: W.issuerPrefix, blockSize: 500 });
  // The bundle answer is held back a little so that the download is still
  // running when the top-up has its answer; the order holds whatever the timing.
  bo.control.fault({ method: "GET", path: "/shifts/:id/bundle", delayMs: 200, times: 1 });
  const order: string[] = [];
  const watched: StationDb = {
    ...db,
    run: async (sql, values) => {
      await db.run(sql, values);
      if (sql.startsWith("INSERT INTO sscc_pool")) order.push("top-up stored");
    },
  };
  const generation = createCredentialGeneration(KEY);
  const downloaded = downloadShiftBundle(client(), db, W.shifts.aggregation, generation).then((ok) => {
    order.push("download done");
    return ok;
  });
  const topUp = createSsccTopUp(client(), watched, W.shifts.aggregation, W.issuerPrefix, generation, awaitShiftBundleDownloads, () => true);
  topUp.nudge();
  await topUp.idle();
  expect(await downloaded).toBe(true);
  // The answer carries the shift's bundle block again and the new one.
  expect(order).toEqual(["download done", "top-up stored", "top-up stored"]);
  expect(await countSsccSerialsLeft(db, W.issuerPrefix, 0)).toBe(988 + 500);
  topUp.stop();
});
