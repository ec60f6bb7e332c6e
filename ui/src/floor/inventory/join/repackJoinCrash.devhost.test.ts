// @vitest-environment node
// Joining a repack inventory when the process that holds the database is
// killed outright between the two writes that make the join usable: the
// floor-task pointer and the inventory's SSCC block in the pool. Whichever
// comes second is never written; after the restart the floor either
// restores the inventory or the operator joins again, and the first box
// opens from the inventory's own block.
import { expect, it } from "vitest";
import { sscc } from "../../../../../backoffice/src/index";
import { BOX_PREFIX, DEVICE_A, inventorySeed, ISSUER_PREFIX, KEY_A, OPERATOR, REPACK } from "../../../../../backoffice/test/inventoryFixtures";
import { restartableStation } from "../../../../test/fixtures/floor/inventory/restartableStation";
import { buildSscc } from "../../../devices/codes/gs1";
import { readHardwareConfig } from "../../../devices/hardware/hardwareConfig";
import { createCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { clearInventory } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import type { StationDb } from "../../../store/station-db";
import { fetchInventoryTasks, joinInventoryTask } from "../../tasks/inventoryJoin";
import { activateInventoryFloorTask, readActiveInventoryFloorTask, type ActiveInventoryFloorTask } from "./floorTask";
import { FLOOR_TASK_POINTER_KEY } from "../delivery/receipts";
import { createRepackPort } from "../repack/repackPort";

const seed = () => inventorySeed({ repackCodes: 40, repackBoxes: { count: 2, size: 20 } });
const station = restartableStation("dorvane-inventory-repack-join-", seed);

const writesPointer = (sql: string, values: readonly unknown[] | undefined) => sql.includes("INTO station_meta") && values?.[0] === FLOOR_TASK_POINTER_KEY;
const writesBlock = (sql: string) => sql.includes("INTO sscc_pool");

// The database as the join sees it, killed at the second of the two writes.
function killedAtSecondWrite(db: StationDb, seen: string[]): StationDb {
  const guard = async (sql: string, values?: readonly unknown[]) => {
    const kind = writesPointer(sql, values) ? "pointer" : writesBlock(sql) ? "block" : null;
    if (kind === null) return;
    seen.push(kind);
    if (seen.length === 2) {
      await station.host().kill();
      throw new Error(`killed before the ${kind} was written`);
    }
  };
  return {
    run: async (sql, values) => {
      await guard(sql, values);
      return db.run(sql, values);
    },
    all: async (sql, values) => {
      await guard(sql, values);
      return db.all(sql, values);
    },
    atomic: async (statements) => {
      for (const s of statements) await guard(s.sql, s.values);
      return db.atomic(statements);
    },
  };
}

const join_ = async (db: StationDb, generation: CredentialGeneration): Promise<ActiveInventoryFloorTask | null> => {
  const task = (await fetchInventoryTasks(station.client())).find((t) => t.inventoryId === REPACK)!;
  return joinInventoryTask({ client: station.client(), db, task, operatorId: OPERATOR, generation, isCurrent: () => true, activate: activateInventoryFloorTask });
};

it("opens the first box from the inventory's own block after a kill between the join's pointer and its SSCC block", async () => {
  station.bo().control.inventories.setSsccBlock(REPACK, DEVICE_A, { fromSerial: 5000, toSerial: 5099, consumedThroughSerial: null });
  let db = await station.start();
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
  const seen: string[] = [];
  await expect(join_(killedAtSecondWrite(db, seen), createCredentialGeneration(KEY_A))).rejects.toThrow(/killed before the/);
  expect(seen.sort()).toEqual(["block", "pointer"]);

  db = await station.start();
  const generation = createCredentialGeneration(KEY_A);
  // The floor restores the inventory when its pointer stands; else the operator joins it again.
  const active = (await readActiveInventoryFloorTask(db, generation)) ?? (await join_(db, generation));
  expect(active?.inventory.inventoryId).toBe(REPACK);
  const port = createRepackPort({
    db, manifest: active!.inventory, deviceId: DEVICE_A, operatorId: OPERATOR, generation,
    printing: { db, settings: () => readHardwareConfig(db), print: null },
  });
  await port.setDate(active!.inventory.productionDateFrom);
  await expect(port.scan(sscc(0, BOX_PREFIX, 910_000))).resolves.toMatchObject({ verdict: "old-box-selected", newSscc: buildSscc(0, ISSUER_PREFIX, 5000) });
});

it("stores the block again when the floor restores a repack whose pointer stands without it", async () => {
  let db = await station.start();
  const generation = createCredentialGeneration(KEY_A);
  await station.bo().control.reset(seed());
  await clearInventory(db);
  await db.run("DELETE FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]);
  station.bo().control.inventories.setSsccBlock(REPACK, DEVICE_A, { fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5004 });
  await join_(db, generation);
  // As a station that joined before the block went in with the publication, and was cut short after the pointer.
  await db.run("DELETE FROM sscc_pool");
  await station.host().kill();

  db = await station.start();
  const active = (await readActiveInventoryFloorTask(db, createCredentialGeneration(KEY_A)))!;
  const port = createRepackPort({
    db, manifest: active.inventory, deviceId: DEVICE_A, operatorId: OPERATOR, generation: createCredentialGeneration(KEY_A),
    printing: { db, settings: () => readHardwareConfig(db), print: null },
  });
  await port.setDate(active.inventory.productionDateFrom);
  await expect(port.scan(sscc(0, BOX_PREFIX, 910_000))).resolves.toMatchObject({ verdict: "old-box-selected", newSscc: buildSscc(0, ISSUER_PREFIX, 5005) });
});
