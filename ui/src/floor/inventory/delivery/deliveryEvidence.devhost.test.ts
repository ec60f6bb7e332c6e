// @vitest-environment node
// Inventory delivery of events decided under offline grants, on the real
// SQLite through the development host against the real test server: they
// go on the evidence route with their grants, and never share a batch with
// events recorded without grants.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, GTIN, INV_TENANT, inventorySeed, KEY_A, OPERATOR } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { invoke } from "../../../bridge";
import { createStationApiClient, normalizeStationOrigin, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { emptyTables, GRANT_INSTALL_TABLES } from "../../../../test/fixtures/link/grants/grantWorld.fixture";
import { installOfflineGrantConfiguration } from "../../../link/grants/install";
import { clearInventory, count, uuid } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { downloadInventoryBundle } from "../join/bundle";
import { createInventorySync, evidenceBatchKey, evidenceBatchPath, plainBatchPath, type InventorySyncState } from "./delivery";
import { inventoryFixtureEvents, queueEvents } from "../../../../test/fixtures/floor/inventory/deliveryFixtures";
import { recordInventoryScan, setInventoryProductionDate } from "../check/engine";
import { evidenceMetaKey } from "./syncPin";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
const OWNERSHIP = "e".repeat(64);
const POINTER = JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: OWNERSHIP, activationId: "act-1" });
const GRANT_TABLES = [...GRANT_INSTALL_TABLES, "offline_grant_event_commands", "offline_grant_decisions", "offline_grant_consumption", "operators_mirror"];
const seed = () => inventorySeed({ checkCodes: 60, checkBoxes: { count: 1, size: 20 } });

let raws: string[] = [];
let nextEvent = 1;
let clock = Date.parse("2026-03-01T09:00:00.000Z");

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed() });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  await clearInventory(db);
  await emptyTables(db, GRANT_TABLES);
  await db.run("DELETE FROM offline_grant_inventory_leave_intents").catch(() => undefined);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(KEY_A);
  await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
  await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [POINTER]);
  const loose = await db.all<{ canonical_raw: string; source_production_date: string }>(
    "SELECT canonical_raw, source_production_date FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? AND parent_sscc IS NULL AND expected = 1 ORDER BY code_hash",
    [CHECK_SNAPSHOT],
  );
  raws = loose.map((c) => c.canonical_raw);
  await setInventoryProductionDate(db, { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT }, DEVICE_A, OPERATOR, loose[0]!.source_production_date, new Date(clock).toISOString());
});

async function installObserve(): Promise<void> {
  bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
  await installOfflineGrantConfiguration({
    db,
    client,
    configuredOrigin: normalizeStationOrigin(bo.url),
    generation,
    expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
    sampleClock: () => sampleGrantClock(invoke),
  });
}

async function scan(raw: string, grants: boolean): Promise<string> {
  clock += 1_000;
  const eventId = uuid(nextEvent++);
  const answer = await recordInventoryScan(
    db,
    { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, deviceId: DEVICE_A, operatorId: OPERATOR, taskGtin14: GTIN, raw, eventId, scannedAt: new Date(clock).toISOString(), acceptSourceDateMismatch: true },
    grants ? generation : null,
  );
  expect(answer.outcome).toBe("recorded");
  return eventId;
}

const eventIdsOf = (body: { events: Array<{ eventId: string }> }) => body.events.map((e) => e.eventId);

describe("inventory delivery of events decided under offline grants", () => {
  it("sends them on the evidence route and cuts a batch before the first event of the other kind", async () => {
    const plainFirst = [await scan(raws[0]!, false), await scan(raws[1]!, false)];
    await installObserve();
    const guarded = [await scan(raws[2]!, true), await scan(raws[3]!, true)];
    const nextSequence = Number((await db.all<{ n: number }>("SELECT next_device_sequence AS n FROM inventory_terminal_state"))[0]!.n);
    const plainAfter = inventoryFixtureEvents(2, nextSequence);
    await queueEvents(db, plainAfter);

    const states: InventorySyncState[] = [];
    const sync = createInventorySync({
      db, client, inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, onState: (s) => states.push(s), credentialGeneration: generation,
      schedule: () => () => undefined,
    });
    sync.nudge();
    await sync.idle();
    expect(states.at(-1)).toMatchObject({ pendingEventCount: 0, lastError: null });

    const order = bo.control.requests({ method: "POST" }).filter((r) => r.path.includes("/event-batches"));
    expect(order.map((r) => r.path)).toEqual([plainBatchPath(CHECK), evidenceBatchPath(CHECK), plainBatchPath(CHECK)]);
    const [first, envelope, last] = order.map((r) => JSON.parse(r.body));
    expect(eventIdsOf(first)).toEqual(plainFirst);
    expect(envelope.protocol).toBe("offline-grants-v1");
    expect(envelope.batchId).toBe(envelope.payload.batchId);
    expect(eventIdsOf(envelope.payload)).toEqual(guarded);
    for (const pointer of Object.keys(envelope.eventGrants)) expect(pointer).toMatch(/^\/events\/[01]#inventory\.(scan|repack|box\.close)\.v1$/);
    expect(eventIdsOf(last)).toEqual(plainAfter.map((e) => e.eventId));

    // The evidence batch keeps its metadata, its evidence pin and receipt; every answer is stored once.
    const batchId = envelope.batchId as string;
    const meta = JSON.parse((await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [evidenceMetaKey(batchId)]))[0]!.value);
    expect(Object.keys(meta)).toEqual(["metadata", "digest"]);
    expect(meta.metadata.negotiated).toBe(true);
    // Observe mode names no grant for a scan: the events go as evidence without links.
    expect(meta.metadata.evidenceLinks).toEqual(Object.entries(envelope.eventGrants).map(([pointer, grantId]) => expect.objectContaining({ pointer, grantId })));
    const evidenceKey = evidenceBatchKey(CHECK, CHECK_SNAPSHOT, batchId);
    expect(await count(db, "station_meta", "key IN (?, ?)", [`offline_grant_evidence_pin:${evidenceKey}`, `offline_grant_evidence_receipt:${evidenceKey}`])).toBe(2);
    expect(await count(db, "inventory_sync_ack_receipts_v3")).toBe(3);
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict = 'applied'")).toBe(6);
  });
});
