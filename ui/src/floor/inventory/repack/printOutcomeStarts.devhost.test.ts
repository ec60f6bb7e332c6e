// @vitest-environment node
// A repack box's print outcome on the real SQLite of a development host
// that is started three times over the same files: the outcome's event is
// committed when it is written and stays committed at every later start,
// and its outbox row waits for delivery. A profile whose schema still
// wrote outcomes unaudited has them repaired at its next start.
import { expect, it } from "vitest";
import { sscc } from "../../../../../backoffice/src/index";
import { BOX_PREFIX, DEVICE_A, inventorySeed, OPERATOR, REPACK } from "../../../../../backoffice/test/inventoryFixtures";
import { restartableStation } from "../../../../test/fixtures/floor/inventory/restartableStation";
import { readHardwareConfig } from "../../../devices/hardware/hardwareConfig";
import { migrationStatements } from "../../../store/schema/statement-list";
import type { StationDb } from "../../../store/station-db";
import { downloadInventoryBundle } from "../join/bundle";
import { readPublishedInventoryTask } from "../join/floorTask";
import { createRepackPort } from "./repackPort";

const station = restartableStation("dorvane-inventory-print-outcome-", () =>
  inventorySeed({ repackCodes: 40, repackBoxes: { count: 2, size: 20 }, boxCapacity: 2 }),
);

// The schema as stations had it before outcomes were written audited.
const earlierSchema = migrationStatements.filter((s) => s.position < 324);

const outcomeEvents = (db: StationDb) =>
  db.all<{ commit_state: string; legacy_audit_version: number; queued: number }>(
    `SELECT e.commit_state, e.legacy_audit_version,
       (SELECT COUNT(*) FROM inventory_outbox o WHERE o.inventory_id = e.inventory_id AND o.event_id = e.event_id) AS queued
     FROM inventory_scan_events_mirror e WHERE e.normalized_identity LIKE 'repack_action:print-outcome:%'`,
  );

async function printFailedOutcome(db: StationDb): Promise<void> {
  await expect(downloadInventoryBundle(station.client(), db, REPACK, { credentialOwnership: "e".repeat(64) })).resolves.toBe(true);
  const manifest = await readPublishedInventoryTask(db, REPACK);
  // No printer configured: the label fails, and its outcome is journalled all the same.
  const port = createRepackPort({ db, manifest, deviceId: DEVICE_A, operatorId: OPERATOR, generation: null, printing: { db, settings: () => readHardwareConfig(db), print: null } });
  await port.setDate(manifest.productionDateFrom);
  const old = sscc(0, BOX_PREFIX, 910_000);
  const bottles = await db.all<{ canonical_raw: string }>(
    "SELECT canonical_raw FROM inventory_snapshot_codes_mirror WHERE parent_sscc = ? AND expected = 1 AND protected = 0 ORDER BY code_hash LIMIT 2",
    [old],
  );
  const opened = await port.scan(old);
  await port.scan(bottles[0]!.canonical_raw, true);
  expect(await port.scan(bottles[1]!.canonical_raw, true)).toMatchObject({ verdict: "capacity-closed" });
  expect(await port.print(opened.boxId!, "initial")).toMatchObject({ state: "failed" });
}

const committed = [{ commit_state: "committed", legacy_audit_version: 1, queued: 1 }];

it.each([
  ["written by the current schema", migrationStatements],
  ["written by the earlier schema", earlierSchema],
])("keeps a print outcome's event %s committed across two further starts", async (_name, firstSchema) => {
  await station.wipe();
  let db = await station.start(firstSchema);
  await printFailedOutcome(db);
  if (firstSchema === migrationStatements) expect(await outcomeEvents(db)).toEqual(committed);
  db = await station.start();
  expect(await outcomeEvents(db)).toEqual(committed);
  db = await station.start();
  expect(await outcomeEvents(db)).toEqual(committed);
});
