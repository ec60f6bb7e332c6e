// @vitest-environment node
// Two operators taking turns on one station in one inventory, on the real
// SQLite of a development host that is stopped between the turns, against
// the real test server under offline grants in observation mode: the
// first operator's last scan is still queued when the station stops, the
// second signs in after the restart and the floor restores the inventory.
// Every event reaches the server once, with the operator who recorded it,
// and the second operator then leaves.
import { expect, it } from "vitest";
import { CHECK, DEVICE_A, INV_TENANT, inventorySeed, KEY_A, OPERATOR, SECOND_OPERATOR } from "../../../../../backoffice/test/inventoryFixtures";
import { restartableStation } from "../../../../test/fixtures/floor/inventory/restartableStation";
import { invoke } from "../../../bridge";
import { normalizeStationOrigin } from "../../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { installOfflineGrantConfiguration } from "../../../link/grants/install";
import type { StationDb } from "../../../store/station-db";
import { fetchInventoryTasks, joinInventoryTask } from "../../tasks/inventoryJoin";
import { createInventorySync, type InventorySync } from "../delivery/delivery";
import { enterInventoryTerminal, recordInventoryScan, setInventoryProductionDate } from "./engine";
import { activateInventoryFloorTask, readActiveInventoryFloorTask } from "../join/floorTask";
import { leaveInventory } from "../delivery/leave";

const station = restartableStation("dorvane-inventory-operators-", () => inventorySeed({ checkCodes: 40, checkBoxes: { count: 1, size: 20 } }));

const outbox = async (db: StationDb) => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_outbox"))[0]!.n);

function deliver(db: StationDb, snapshotId: string, generation: CredentialGeneration, pointerValue: string): InventorySync {
  return createInventorySync({ db, client: station.client(), inventoryId: CHECK, snapshotId, onState: () => undefined, credentialGeneration: generation, pointerValue, retries: false });
}

it("delivers every event of two operators once across a restart, each with its own operator, and lets the second leave", async () => {
  let db = await station.start();
  for (const [id, name] of [[OPERATOR, "Olga"], [SECOND_OPERATOR, "Irina"]] as const) {
    await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, ?, 'operator', 'h', 1)", [id, name]);
  }
  let generation = createCredentialGeneration(KEY_A);
  // Joined by the first operator, then grants installed in observation mode.
  const task = (await fetchInventoryTasks(station.client())).find((t) => t.inventoryId === CHECK)!;
  const joined = (await joinInventoryTask({ client: station.client(), db, task, operatorId: OPERATOR, generation, isCurrent: () => true, activate: activateInventoryFloorTask }))!;
  station.bo().control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
  await installOfflineGrantConfiguration({
    db, client: station.client(), configuredOrigin: normalizeStationOrigin(station.bo().url), generation,
    expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
    sampleClock: () => sampleGrantClock(invoke),
  });
  const key = { inventoryId: CHECK, snapshotId: joined.inventory.snapshotId };
  const codes = (await db.all<{ canonical_raw: string }>(
    "SELECT canonical_raw FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? AND parent_sscc IS NULL AND expected = 1 ORDER BY code_hash LIMIT 4",
    [key.snapshotId],
  )).map((r) => r.canonical_raw);
  expect(codes).toHaveLength(4);
  const scan = (operatorId: string, raw: string, n: number) =>
    recordInventoryScan(db, {
      ...key, deviceId: DEVICE_A, operatorId, taskGtin14: joined.inventory.gtin14, raw,
      eventId: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`, scannedAt: `2026-03-01T09:00:0${n}.000Z`, acceptSourceDateMismatch: true,
    }, generation);

  // The first operator's turn: one scan delivered, one still queued at the stop.
  await setInventoryProductionDate(db, key, DEVICE_A, OPERATOR, joined.inventory.productionDateFrom, "2026-03-01T09:00:00.000Z");
  await enterInventoryTerminal(db, key, DEVICE_A, OPERATOR, "2026-03-01T09:00:00.000Z");
  expect(await scan(OPERATOR, codes[0]!, 1)).toMatchObject({ outcome: "recorded", verdict: "expected" });
  let sync = deliver(db, key.snapshotId, generation, joined.pointerValue);
  sync.nudge();
  await sync.idle();
  expect(await outbox(db)).toBe(0);
  sync.stop();
  expect(await scan(OPERATOR, codes[1]!, 2)).toMatchObject({ outcome: "recorded", verdict: "expected" });
  await station.host().stop();

  // After the restart the second operator signs in and the floor restores the inventory.
  db = await station.start();
  generation = createCredentialGeneration(KEY_A);
  const restored = (await readActiveInventoryFloorTask(db, generation))!;
  expect(restored.inventory.inventoryId).toBe(CHECK);
  await enterInventoryTerminal(db, key, DEVICE_A, SECOND_OPERATOR, "2026-03-01T09:10:00.000Z");
  expect(await scan(SECOND_OPERATOR, codes[2]!, 3)).toMatchObject({ outcome: "recorded", verdict: "expected" });
  expect(await scan(SECOND_OPERATOR, codes[3]!, 4)).toMatchObject({ outcome: "recorded", verdict: "expected" });
  const states: Array<string | null> = [];
  sync = createInventorySync({
    db, client: station.client(), inventoryId: CHECK, snapshotId: key.snapshotId, credentialGeneration: generation, pointerValue: restored.pointerValue, retries: false,
    onState: (state) => states.push(state.lastError),
  });
  sync.nudge();
  await sync.idle();
  expect(states.filter((e) => e !== null)).toEqual([]);
  expect(await outbox(db)).toBe(0);

  // The server holds each event once, with the operator who recorded it.
  const received = station.bo().control.inventories.view(CHECK).events.map((e) => [e.event.deviceSequence, e.event.operatorId]);
  expect(received).toEqual([[1, OPERATOR], [2, OPERATOR], [3, SECOND_OPERATOR], [4, SECOND_OPERATOR]]);

  const left = await leaveInventory({
    db, client: station.client(), ...key, deviceId: DEVICE_A, operatorId: SECOND_OPERATOR, pointerValue: restored.pointerValue, generation,
    closeScanner: () => undefined, scanQueueIdle: async () => undefined, sync,
  });
  expect(left).toEqual({ ok: true, outcome: "left" });
  const decided = await db.all<{ operator_id: string }>("SELECT operator_id FROM offline_grant_inventory_leave_intents");
  expect(decided).toEqual([{ operator_id: SECOND_OPERATOR }]);
});
