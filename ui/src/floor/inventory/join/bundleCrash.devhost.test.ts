// @vitest-environment node
// The inventory snapshot download when the process that holds the database
// is killed outright while the third of five pages is on its way: the next
// start asks for the third page again, and no code is stored twice.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, inventorySeed, KEY_A } from "../../../../../backoffice/test/inventoryFixtures";
import { startDevhostAt, type KillableDevhost } from "../../../../test/killable-devhost";
import { connectDevhost, disconnect } from "../../../bridge";
import { createStationApiClient, type StationApiClient } from "../../../link/api";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb, type StationDb } from "../../../store/station-db";
import { downloadInventoryBundle, readInventoryStagingStatus } from "./bundle";

const root = mkdtempSync(join(tmpdir(), "dorvane-inventory-bundle-"));
const OWNERSHIP = "f".repeat(63) + "0";
const CODES_PATH = `/station/inventories/${CHECK}/bundle/codes`;
let host: KillableDevhost | undefined;
let bo: Backoffice;
let client: StationApiClient;

beforeAll(async () => {
  bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 1000 }) });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  disconnect();
  await host?.stop();
  await bo?.close();
  rmSync(root, { recursive: true, force: true });
});

async function start(): Promise<StationDb> {
  disconnect();
  host = await startDevhostAt(root);
  connectDevhost({ url: host.url, token: host.token });
  const db = createStationDb();
  await applyMigrations(db);
  return db;
}

const cursorOf = (search: string) => new URLSearchParams(search).get("cursor");

it("resumes at the third page after a kill while it was on its way, without a code stored twice", async () => {
  // Where the third page starts, as the server pages its codes.
  const first = (await client.get<{ nextCursor: string }>(`${CODES_PATH}?limit=200`))!;
  const second = (await client.get<{ nextCursor: string }>(`${CODES_PATH}?limit=200&cursor=${first.nextCursor}`))!;
  bo.control.clearRequests();
  bo.control.fault({ method: "GET", path: CODES_PATH, query: `?limit=200&cursor=${second.nextCursor}`, hang: true, times: 1 });

  let db = await start();
  // Joined with an owner: the store drops an unowned staged snapshot at start.
  const download = downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP }).catch((error: unknown) => error);
  await bo.control.waitForRequest({ method: "GET", path: CODES_PATH, outcome: "hung" });
  await host!.kill();
  bo.control.dropHung();
  await download;

  db = await start();
  const status = (await readInventoryStagingStatus(db, CHECK))!;
  expect(status).toMatchObject({ stagedSnapshotId: CHECK_SNAPSHOT, nextCursor: second.nextCursor, stagedCodeCount: 400 });
  bo.control.clearRequests();
  await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
  const asked = bo.control.requests({ method: "GET", path: CODES_PATH }).map((r) => cursorOf(r.search));
  expect(asked).toHaveLength(3);
  expect(asked[0]).toBe(second.nextCursor);
  const [stored] = await db.all<{ n: number; distinct_codes: number }>(
    "SELECT COUNT(*) AS n, COUNT(DISTINCT code_hash) AS distinct_codes FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ?",
    [CHECK_SNAPSHOT],
  );
  expect(stored).toEqual({ n: 1000, distinct_codes: 1000 });
  const [task] = await db.all<{ active_snapshot_id: string }>("SELECT active_snapshot_id FROM inventory_task_mirror WHERE inventory_id = ?", [CHECK]);
  expect(task!.active_snapshot_id).toBe(CHECK_SNAPSHOT);
});
