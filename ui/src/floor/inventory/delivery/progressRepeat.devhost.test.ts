// @vitest-environment node
// The same empty progress page polled again after a scan, on the real
// SQLite through the development host against the real test server: an
// empty page is dated by the terminal row, which the scan moved, and the
// stored receipt of that page stays as it is instead of refusing the poll.
import { afterAll, beforeAll, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, GTIN, inventorySeed, KEY_A, OPERATOR } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { clearInventory } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { createStationApiClient, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, generationOwnership } from "../../../link/credentialGeneration";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { downloadInventoryBundle } from "../join/bundle";
import { createInventorySync } from "./delivery";
import { recordInventoryScan, setInventoryProductionDate } from "../check/engine";
import { FLOOR_TASK_POINTER_KEY } from "./receipts";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 40, checkBoxes: { count: 1, size: 20 } }) });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});

it("keeps an empty page's receipt when the same empty page comes again after a scan", async () => {
  await clearInventory(db);
  const generation = createCredentialGeneration(KEY_A);
  const ownership = (await generationOwnership(generation))!;
  await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: ownership })).resolves.toBe(true);
  const pointerValue = JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: ownership, activationId: "act-1" });
  await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES (?, ?)", [FLOOR_TASK_POINTER_KEY, pointerValue]);
  const key = { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT };
  await setInventoryProductionDate(db, key, DEVICE_A, OPERATOR, "2026-02-25", "2026-03-01T09:00:00.000Z");
  const sync = createInventorySync({ db, client, ...key, onState: () => undefined, credentialGeneration: generation, pointerValue, retries: false });

  await expect(sync.pollProgress()).resolves.toMatchObject({ outcome: "stored", page: { items: [], nextCursor: null } });
  const [code] = await db.all<{ canonical_raw: string }>("SELECT canonical_raw FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? AND parent_sscc IS NULL AND expected = 1 LIMIT 1", [CHECK_SNAPSHOT]);
  await recordInventoryScan(db, {
    ...key, deviceId: DEVICE_A, operatorId: OPERATOR, taskGtin14: GTIN, raw: code!.canonical_raw,
    eventId: "00000000-0000-4000-8000-000000000001", scannedAt: "2026-03-01T09:05:00.000Z", acceptSourceDateMismatch: true,
  }, generation);
  const receipts = () => db.all<{ receipt_id: string; applied_at: string }>("SELECT receipt_id, applied_at FROM inventory_progress_receipts_v2");
  const before = await receipts();
  expect(before).toHaveLength(1);
  const [terminal] = await db.all<{ updated_at: string }>("SELECT updated_at FROM inventory_terminal_state");
  expect(terminal!.updated_at).not.toBe(before[0]!.applied_at);

  await expect(sync.pollProgress()).resolves.toMatchObject({ outcome: "stored", page: { items: [], nextCursor: null } });
  expect(await receipts()).toEqual(before);
  sync.stop();
});
