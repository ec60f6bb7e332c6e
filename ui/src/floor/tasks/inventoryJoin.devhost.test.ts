// @vitest-environment node
// Joining an inventory on the real SQLite through the development host,
// against the real test server: the join is trusted only for the task that
// was chosen, the snapshot is published and the floor pointed at it under
// the credential's commit lease, a download cut short resumes where it
// stopped, and the pointer is read back only by its own credential.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, inventorySeed, KEY_A, LINE_B, OPERATOR, OTHER_LINE } from "../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient, StationApiError, type StationApiClient } from "../../link/api";
import { acquireCommitLease, createCredentialGeneration, generationOwnership, sealCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { clearInventory } from "../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import {
  ACTIVATION_RETIRED,
  ACTIVE_MANIFEST_INVALID,
  ACTIVE_MANIFEST_MISMATCH,
  activateInventoryFloorTask,
  clearInventoryFloorTask,
  POINTER_INVALID,
  POINTER_NOT_PUBLISHED,
  readActiveInventoryFloorTask,
} from "../inventory/join/floorTask";
import { FLOOR_TASK_POINTER_KEY } from "../inventory/delivery/receipts";
import type { InventoryTask } from "../inventory/protocol/records";
import { fetchInventoryTasks, INVENTORY_ACTIVATION_UNAVAILABLE, INVENTORY_JOIN_MISMATCH, joinInventoryTask, resolveInventoryBarcode } from "./inventoryJoin";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
const CODES_PATH = `/station/inventories/${CHECK}/bundle/codes`;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const pointerValue = async () => (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]))[0]?.value ?? null;
const setPointer = (value: string) =>
  db.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", [FLOOR_TASK_POINTER_KEY, value]);
const listed = async (id = CHECK): Promise<InventoryTask> => (await fetchInventoryTasks(client)).find((t) => t.inventoryId === id)!;
const join = (task: InventoryTask, over: Partial<Parameters<typeof joinInventoryTask>[0]> = {}) =>
  joinInventoryTask({ client, db, task, operatorId: OPERATOR, generation, isCurrent: () => true, activate: activateInventoryFloorTask, ...over });

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 700 }) });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(inventorySeed({ checkCodes: 700 }));
  await clearInventory(db);
  await db.run("DELETE FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]);
  generation = createCredentialGeneration(KEY_A);
});

describe("the warehouse list and the task barcode", () => {
  it("lists the line's tasks with one request for callers at the same moment", async () => {
    bo.control.clearRequests();
    const [a, b] = await Promise.all([fetchInventoryTasks(client), fetchInventoryTasks(client)]);
    expect(a).toBe(b);
    expect(a.map((t) => t.inventoryNumber)).toEqual(["INV-A-1", "INV-A-2"]);
    expect(bo.control.requests({ method: "GET", path: "/station/inventory-tasks" })).toHaveLength(1);
  });

  it("resolves another line's sheet with the confirmation it needs", async () => {
    const resolved = await resolveInventoryBarcode(client, "INV-B-1-SHEET");
    expect(resolved.task.inventoryId).toBe(OTHER_LINE);
    expect(resolved.requiresDifferentLineConfirmation).toBe(true);
    await expect(resolveInventoryBarcode(client, "NOT-A-SHEET")).rejects.toBeInstanceOf(StationApiError);
  });
});

describe("joining", () => {
  it("publishes the snapshot and points the floor at it under this credential", async () => {
    const joined = (await join(await listed()))!;
    expect(joined.inventory.snapshotId).toBe(CHECK_SNAPSHOT);
    const stored = (await pointerValue())!;
    expect(stored).toBe(joined.pointerValue);
    const pointer = JSON.parse(stored) as Record<string, string>;
    expect(Object.keys(pointer)).toEqual(["inventoryId", "snapshotId", "credentialOwnership", "activationId"]);
    expect(pointer.credentialOwnership).toBe(await generationOwnership(generation));
    expect(pointer.activationId).toMatch(UUID);
    expect(bo.control.inventories.view(CHECK).joins).toMatchObject([{ operatorId: OPERATOR, barcode: null, confirmDifferentLine: false }]);
    expect(await readActiveInventoryFloorTask(db, generation)).toEqual(joined);

    // A second join is a new activation of the same published snapshot.
    const again = (await join(await listed()))!;
    expect(JSON.parse(again.pointerValue).activationId).not.toBe(pointer.activationId);
  });

  it("refuses a join whose answer names another task, before anything is downloaded", async () => {
    const task = { ...(await listed()), productName: "Something else" };
    bo.control.clearRequests();
    await expect(join(task)).rejects.toThrow(INVENTORY_JOIN_MISMATCH);
    expect(bo.control.requests({ method: "GET", path: CODES_PATH })).toHaveLength(0);
    expect(await pointerValue()).toBeNull();
  });

  it("fails without an activation step or with a retired credential, leaving no pointer", async () => {
    await expect(join(await listed(), { activate: undefined })).rejects.toThrow(INVENTORY_ACTIVATION_UNAVAILABLE);
    await sealCredentialGeneration(generation);
    await expect(join(await listed())).rejects.toThrow(ACTIVATION_RETIRED);
    expect(await pointerValue()).toBeNull();
  });

  it("joins another line's task only with the confirmation", async () => {
    const resolved = await resolveInventoryBarcode(client, "INV-B-1-SHEET");
    await expect(join(resolved.task, { barcode: "INV-B-1-SHEET" })).rejects.toMatchObject({ status: 409 });
    const joined = (await join(resolved.task, { barcode: "INV-B-1-SHEET", confirmDifferentLine: true }))!;
    expect(joined.inventory.lineId).toBe(LINE_B);
    expect(bo.control.inventories.view(OTHER_LINE).joins).toMatchObject([{ barcode: "INV-B-1-SHEET", confirmDifferentLine: true }]);
  });

  it("after a 503 on the third page, joins again from that page", async () => {
    const task = await listed();
    // The first two pages go through; the third is refused once.
    let asked = 0;
    const first = await join(task, {
      isCurrent: () => true,
      activate: async (...args) => activateInventoryFloorTask(...args),
      client: {
        ...client,
        get: async (path: string, displayOnly?: boolean) => {
          if (path.startsWith(CODES_PATH) && ++asked === 3) throw new StationApiError(503, "busy");
          return client.get(path, displayOnly);
        },
      } as StationApiClient,
    }).catch((error: unknown) => error);
    expect(first).toMatchObject({ status: 503 });
    expect(await pointerValue()).toBeNull();
    bo.control.clearRequests();
    expect(await join(task)).not.toBeNull();
    const pages = bo.control.requests({ method: "GET", path: CODES_PATH });
    expect(new URLSearchParams(pages[0]!.search).get("cursor")).toMatch(/^[0-9a-f]{64}$/);
    expect(pages).toHaveLength(2);
  });

  it("stops quietly when the screen is no longer current", async () => {
    await expect(join(await listed(), { isCurrent: () => false })).resolves.toBeNull();
    expect(await pointerValue()).toBeNull();
  });
});

describe("the floor-task pointer", () => {
  it("is activated only under a live lease", async () => {
    await join(await listed());
    const lease = acquireCommitLease(generation)!;
    lease.release();
    await expect(activateInventoryFloorTask(db, CHECK, lease, "a-1")).rejects.toThrow(ACTIVATION_RETIRED);
  });

  it("reads the older forms, and another owner's pointer as none", async () => {
    const joined = (await join(await listed()))!;
    const ids = { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT };
    const mine = await generationOwnership(generation);
    const forms: Array<[string, Record<string, string>, "task" | "none"]> = [
      ["the current form", { ...ids, credentialOwnership: mine!, activationId: "a-1" }, "task"],
      ["without the activation", { ...ids, credentialOwnership: mine! }, "task"],
      ["with an activation token", { ...ids, credentialOwnership: mine!, activationToken: "tok" }, "task"],
      ["without the owner", { ...ids, activationId: "a-1" }, "none"],
      ["the two ids alone", ids, "none"],
      ["another owner's", { ...ids, credentialOwnership: "f".repeat(64), activationId: "a-1" }, "none"],
    ];
    for (const [name, pointer, expected] of forms) {
      await setPointer(JSON.stringify(pointer));
      const found = await readActiveInventoryFloorTask(db, generation);
      expect({ name, found: found === null ? "none" : "task" }).toEqual({ name, found: expected });
      // Without a credential every form names its task.
      expect({ name, plain: (await readActiveInventoryFloorTask(db, null))?.inventory.inventoryId }).toEqual({ name, plain: CHECK });
    }
    expect(joined.inventory.inventoryId).toBe(CHECK);
  });

  it.each([
    ["not JSON", "{", POINTER_INVALID],
    ["an array", "[]", POINTER_INVALID],
    ["an unknown key", JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, extra: 1 }), POINTER_INVALID],
    ["both activations", JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, activationId: "a", activationToken: "b" }), POINTER_INVALID],
    ["another snapshot", JSON.stringify({ inventoryId: CHECK, snapshotId: OTHER_LINE }), POINTER_NOT_PUBLISHED],
    ["an inventory never joined", JSON.stringify({ inventoryId: OTHER_LINE, snapshotId: CHECK_SNAPSHOT }), POINTER_NOT_PUBLISHED],
  ])("refuses a pointer that is %s", async (_name, value, error) => {
    await join(await listed());
    await setPointer(value);
    await expect(readActiveInventoryFloorTask(db, null)).rejects.toThrow(error);
  });

  it.each([
    ["unreadable", "{", ACTIVE_MANIFEST_INVALID],
    ["of another number", null, ACTIVE_MANIFEST_MISMATCH],
  ])("refuses a published manifest that is %s", async (_name, json, error) => {
    await join(await listed());
    if (json === null) await db.run("UPDATE inventory_task_mirror SET inventory_number = 'INV-OTHER' WHERE inventory_id = ?", [CHECK]);
    else await db.run("UPDATE inventory_task_mirror SET active_manifest_json = ? WHERE inventory_id = ?", [json, CHECK]);
    await expect(readActiveInventoryFloorTask(db, generation)).rejects.toThrow(error);
  });

  it("is none without a commit lease, and cleared only while it holds the value", async () => {
    const joined = (await join(await listed()))!;
    await clearInventoryFloorTask(db, joined.pointerValue.replace("activationId", "activationToken"));
    expect(await pointerValue()).toBe(joined.pointerValue);
    await sealCredentialGeneration(generation);
    await expect(readActiveInventoryFloorTask(db, generation)).resolves.toBeNull();
    await clearInventoryFloorTask(db, joined.pointerValue);
    expect(await pointerValue()).toBeNull();
  });
});
