// @vitest-environment node
// The repack workflow on the real SQLite through the development host, with
// the repack inventory downloaded from the real test server and labels sent
// to a loopback TCP printer: the inventory's own SSCC block in the pool
// beside a production block, boxes opened, filled, closed and printed, the
// corrections and dates, the print failures, and the same three ways: no
// credential generation, a generation with nothing installed, and
// observe-mode offline grants.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { sscc, startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { BOX_PREFIX, DEVICE_A, GTIN, INV_TENANT, inventorySeed, ISSUER_PREFIX, KEY_A, OPERATOR, REPACK, REPACK_SNAPSHOT } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { startTcpPrinter, type TcpPrinter } from "../../../../test/tcp-printer";
import { invoke } from "../../../bridge";
import { buildSscc } from "../../../devices/codes/gs1";
import { createHardwareBridge } from "../../../devices/hardware/hardwareBridge";
import type { RasterizeText } from "../../../devices/labels";
import { readHardwareConfig, writeHardwareConfig } from "../../../devices/hardware/hardwareConfig";
import { createStationApiClient, normalizeStationOrigin, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, generationOwnership, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { emptyTables, GRANT_INSTALL_TABLES } from "../../../../test/fixtures/link/grants/grantWorld.fixture";
import { installOfflineGrantConfiguration } from "../../../link/grants/install";
import { EVIDENCE_RECOVERY_KEY, publishEvidenceRecovery } from "../../../link/replacement";
import { operator } from "../../../../test/fixtures/store/roster/rosterFixtures";
import { clearInventory, count, uuid } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { insertSsccBlock } from "../../../store/sscc/pool";
import { downloadInventoryBundle } from "../join/bundle";
import { createInventorySync } from "../delivery/delivery";
import { setInventoryProductionDate } from "../check/engine";
import { parseInventoryManifest } from "../protocol/parsers";
import type { InventoryManifest } from "../protocol/records";
import { applyRepackAction, REPACK_TEXT, resolveRepackConflict, scanRepack, type RepackInput } from "./repack";
import { removeInventorySsccBlock } from "./repackPool";
import { failStuckRepackPrint, printRemoteReprint, printRepackBox, type RepackPrintInput } from "./repackPrint";
import { findReprintBoxes, readRepackView } from "../store/repackStore";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let printer: TcpPrinter;
const OWNERSHIP = "e".repeat(64);
const KEY = { inventoryId: REPACK, snapshotId: REPACK_SNAPSHOT };
const GRANT_TABLES = [...GRANT_INSTALL_TABLES, "offline_grant_event_commands", "offline_grant_decisions", "offline_grant_consumption", "operators_mirror"];
const seed = () => inventorySeed({ repackCodes: 100, repackBoxes: { count: 5, size: 20 }, boxCapacity: 3 });

let manifest: InventoryManifest;
// The old boxes of the repack inventory's snapshot.
const oldBox = (n: number) => sscc(0, BOX_PREFIX, 910_000 + n);
let nextId = 1;
let clock = Date.parse("2026-03-01T09:00:00.000Z");
const at = () => new Date((clock += 1_000)).toISOString();
const newId = () => uuid(10_000 + nextId++);

const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

beforeAll(async () => {
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed() });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});

async function poolRows() {
  return db.all<{ from_serial: number; to_serial: number; next_serial: number }>(
    "SELECT from_serial, to_serial, next_serial FROM sscc_pool WHERE issuer_prefix = ? AND extension_digit = 0 ORDER BY from_serial",
    [ISSUER_PREFIX],
  );
}

beforeEach(async () => {
  await bo.control.reset(seed());
  await clearInventory(db);
  await emptyTables(db, GRANT_TABLES);
  await db.run("DELETE FROM sscc_pool");
  await db.run("DELETE FROM printer_destinations");
  await db.run("DELETE FROM offline_grant_inventory_leave_intents").catch(() => undefined);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
  // A production block of the same prefix with lower serials.
  await insertSsccBlock(db, { issuerPrefix: ISSUER_PREFIX, extensionDigit: 0, fromSerial: 100, toSerial: 4999, consumedThroughSerial: null });
  bo.control.inventories.setSsccBlock(REPACK, DEVICE_A, { fromSerial: 5000, toSerial: 5099, consumedThroughSerial: 5009 });
  await expect(downloadInventoryBundle(client, db, REPACK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
  manifest = parseInventoryManifest(JSON.parse(String((await db.all<{ j: string }>("SELECT active_manifest_json AS j FROM inventory_task_mirror WHERE inventory_id = ?", [REPACK]))[0]!.j)));
  await setInventoryProductionDate(db, KEY, DEVICE_A, OPERATOR, "2026-02-20", at());
  printer = await startTcpPrinter();
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, {
    ...config,
    printerRouting: {
      printers: [{ id: "boxes", name: "Boxes", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: "boxes", duplicate: null, pallet: null },
    },
  });
});
afterEach(async () => {
  await printer.close();
});

const base = (): RepackInput => ({
  inventoryId: REPACK,
  snapshotId: REPACK_SNAPSHOT,
  deviceId: DEVICE_A,
  operatorId: OPERATOR,
  taskGtin14: GTIN,
  issuerPrefix: manifest.sscc!.issuerPrefix,
  boxCapacity: manifest.boxCapacity,
  ssccBlock: manifest.sscc,
});

// The expected, unprotected codes of an old box with the box's one date.
async function bottlesOf(sscc: string) {
  return db.all<{ canonical_raw: string; source_production_date: string | null; code_hash: string }>(
    `SELECT canonical_raw, source_production_date, code_hash FROM inventory_snapshot_codes_mirror
     WHERE snapshot_id = ? AND parent_sscc = ? AND expected = 1 AND protected = 0 ORDER BY code_hash`,
    [REPACK_SNAPSHOT, sscc],
  );
}

async function installObserve(generation: CredentialGeneration): Promise<void> {
  bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
  await installOfflineGrantConfiguration({
    db,
    client,
    configuredOrigin: normalizeStationOrigin(bo.url),
    generation,
    expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
    sampleClock: () => sampleGrantClock(invoke),
  });
  expect(await count(db, "offline_grant_install_state")).toBe(1);
}

const printInput = (boxId: string, attemptId = newId()): RepackPrintInput => ({
  inventoryId: REPACK,
  snapshotId: REPACK_SNAPSHOT,
  deviceId: DEVICE_A,
  operatorId: OPERATOR,
  boxId,
  attemptId,
  manifest,
  printing: { db, settings: () => readHardwareConfig(db), print: createHardwareBridge().print, rasterizeText: blockRasterizer },
  now: at,
});

describe("the inventory's SSCC block in the pool", () => {
  it("is stored from the server's cursor beside the production block, and leaves with the inventory", async () => {
    expect(await poolRows()).toEqual([
      { from_serial: 100, to_serial: 4999, next_serial: 100 },
      { from_serial: 5000, to_serial: 5099, next_serial: 5010 },
    ]);
    await removeInventorySsccBlock(db, manifest);
    expect(await poolRows()).toEqual([{ from_serial: 100, to_serial: 4999, next_serial: 100 }]);
  });

  it("takes a refreshed manifest's new block once the old one is revoked, and drops the revoked row", async () => {
    bo.control.inventories.nextSsccBlock(REPACK, DEVICE_A, { fromSerial: 7000, size: 50 });
    await expect(downloadInventoryBundle(client, db, REPACK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
    const refreshed = parseInventoryManifest(JSON.parse(String((await db.all<{ j: string }>("SELECT active_manifest_json AS j FROM inventory_task_mirror WHERE inventory_id = ?", [REPACK]))[0]!.j)));
    expect(refreshed.sscc).toMatchObject({ fromSerial: 7000, toSerial: 7049 });
    expect(await poolRows()).toEqual([
      { from_serial: 100, to_serial: 4999, next_serial: 100 },
      { from_serial: 7000, to_serial: 7049, next_serial: 7000 },
    ]);
  });
});

describe.each([
  ["without a credential generation", "plain"],
  ["with a credential generation and nothing installed", "uninstalled"],
  ["under observe-mode offline grants", "observe"],
] as const)("a repack %s", (_name, way) => {
  let generation: CredentialGeneration | null = null;
  beforeEach(async () => {
    generation = way === "plain" ? null : createCredentialGeneration(KEY_A);
    if (way === "observe") await installObserve(generation!);
  });
  const scan = (raw: string, over: { acceptSourceDateMismatch?: boolean } = {}) =>
    scanRepack(db, { ...base(), raw, eventId: newId(), scannedAt: at(), ...over }, generation, { newId });
  const action = (a: Parameters<typeof applyRepackAction>[2]) => applyRepackAction(db, { ...base(), eventId: newId(), changedAt: at() }, a, generation, { newId });

  it("opens a box from the live block, closes it at capacity, prints it, and opens the next from the next serial", async () => {
    const old = oldBox(0);
    const bottles = (await bottlesOf(old)).slice(0, 3);
    expect(bottles).toHaveLength(3);
    expect((await scan(bottles[0]!.canonical_raw)).verdict).toBe("invalid");
    const opened = await scan(old);
    expect(opened).toMatchObject({ verdict: "old-box-selected", newSscc: buildSscc(0, ISSUER_PREFIX, 5010), itemCount: 0, printState: "not_ready" });
    expect((await poolRows())[0]).toEqual({ from_serial: 100, to_serial: 4999, next_serial: 100 });
    expect((await scan(bottles[0]!.canonical_raw)).verdict).toBe("expected");
    expect((await scan(bottles[1]!.canonical_raw)).verdict).toBe("expected");
    expect(await scan(bottles[2]!.canonical_raw)).toMatchObject({ verdict: "capacity-closed", itemCount: 3, printState: "pending" });
    await expect(scan(bottles[0]!.canonical_raw)).rejects.toThrow(REPACK_TEXT.printingPending);
    expect((await readRepackView(db, KEY, DEVICE_A)).phase).toBe("closed-pending-print");

    const printed = await printRepackBox(printInput(opened.boxId!), "initial");
    expect(printed).toMatchObject({ state: "printed", sscc: opened.newSscc, quantity: 3, attemptNumber: 1, errorCode: null });
    await printer.received(1);
    expect(printer.labels[0]).toContain(opened.newSscc!);
    expect((await readRepackView(db, KEY, DEVICE_A)).phase).toBe("awaiting-old-box");

    const second = await scan(oldBox(1));
    expect(second.newSscc).toBe(buildSscc(0, ISSUER_PREFIX, 5011));
    const outbox = await db.all<{ device_sequence: number }>("SELECT device_sequence FROM inventory_outbox WHERE inventory_id = ? ORDER BY id", [REPACK]);
    expect(outbox.map((r) => Number(r.device_sequence))).toEqual([1, 2, 3, 4, 5, 6]);
    const decisions = await db.all<{ event_id: string }>("SELECT event_id FROM offline_grant_decisions WHERE event_id LIKE '%#inventory.%' ORDER BY event_id");
    if (way === "observe") {
      expect(decisions.filter((d) => d.event_id.endsWith("#inventory.repack.v1"))).toHaveLength(3);
      expect(decisions.filter((d) => d.event_id.endsWith("#inventory.box.close.v1"))).toHaveLength(1);
    } else {
      expect(decisions).toHaveLength(0);
    }
  });

  it("keeps a non-empty box's date, takes a removed bottle back, and holds a bottle of another date", async () => {
    const old = oldBox(0);
    const bottles = await bottlesOf(old);
    await scan(old);
    await scan(bottles[0]!.canonical_raw);
    await expect(action({ action: "change-date", productionDate: "2026-02-25" })).rejects.toThrow(REPACK_TEXT.dateFrozen);
    expect((await action({ action: "remove-last" })).itemCount).toBe(0);
    expect(await scan(bottles[0]!.canonical_raw)).toMatchObject({ verdict: "expected", itemCount: 1 });
    const otherDate = (await db.all<{ canonical_raw: string; source_production_date: string }>(
      `SELECT canonical_raw, source_production_date FROM inventory_snapshot_codes_mirror
       WHERE snapshot_id = ? AND expected = 1 AND protected = 0 AND source_production_date IS NOT NULL AND source_production_date <> ? LIMIT 1`,
      [REPACK_SNAPSHOT, "2026-02-20"],
    ))[0]!;
    const held = await scan(otherDate.canonical_raw);
    expect(held).toMatchObject({ verdict: "source-date-mismatch", sourceProductionDate: otherDate.source_production_date, itemCount: 1 });
    expect((await scan(otherDate.canonical_raw, { acceptSourceDateMismatch: true })).itemCount).toBe(2);
    expect((await action({ action: "clear-box" })).itemCount).toBe(0);
    expect((await action({ action: "change-date", productionDate: "2026-02-25" })).itemCount).toBe(0);
    expect((await readRepackView(db, KEY, DEVICE_A)).box?.productionDate).toBe("2026-02-25");
  });

  it("records a failed label and prints the same SSCC on the retry; a crash's attempt is finished as failed", async () => {
    const old = oldBox(2);
    const bottles = await bottlesOf(old);
    const opened = await scan(old);
    for (const b of bottles.slice(0, 3)) await scan(b.canonical_raw);
    await printer.down();
    const failed = await printRepackBox(printInput(opened.boxId!), "initial");
    expect(failed).toMatchObject({ state: "failed", errorCode: "transport_failed", sscc: opened.newSscc });
    expect((await readRepackView(db, KEY, DEVICE_A)).phase).toBe("closed-pending-print");
    // A crash left an attempt printing.
    await db.run(
      "INSERT INTO inventory_repack_print_attempts (inventory_id, snapshot_id, attempt_id, box_id, kind, attempt_number, state, attempted_at) VALUES (?, ?, ?, ?, 'initial', 2, 'printing', ?)",
      [REPACK, REPACK_SNAPSHOT, newId(), opened.boxId!, at()],
    );
    expect(await failStuckRepackPrint({ db, inventoryId: REPACK, snapshotId: REPACK_SNAPSHOT, deviceId: DEVICE_A, operatorId: OPERATOR, boxId: opened.boxId!, now: at })).toMatchObject({
      state: "failed",
      errorCode: "persistence_failed",
    });
    await printer.up();
    const retried = await printRepackBox(printInput(opened.boxId!), "initial");
    expect(retried).toMatchObject({ state: "printed", sscc: opened.newSscc, attemptNumber: 3 });
    expect(await findReprintBoxes(db, KEY, DEVICE_A, opened.newSscc!.slice(-3))).not.toHaveLength(0);
    expect(await findReprintBoxes(db, KEY, DEVICE_A, "12a4")).toEqual([]);
    const reprint = await printRepackBox(printInput(opened.boxId!), "reprint");
    expect(reprint).toMatchObject({ state: "printed", kind: "reprint", attemptNumber: 4 });
    await printer.received(2);
  });
});

describe("with offline grants installed", () => {
  it("refuses a station without a credential generation, and writes nothing", async () => {
    const generation = createCredentialGeneration(KEY_A);
    await installObserve(generation);
    await expect(scanRepack(db, { ...base(), raw: oldBox(0), eventId: newId(), scannedAt: at() }, null)).rejects.toThrow(
      "offline grant denied: grant_aware_owner_required",
    );
    expect(await count(db, "inventory_repack_journal")).toBe(0);
    expect((await poolRows())[1]!.next_serial).toBe(5010);
  });
});

describe("the server's corrections of a station's boxes", () => {
  const syncGeneration = createCredentialGeneration(KEY_A);
  beforeEach(async () => {
    const ownership = (await generationOwnership(syncGeneration))!;
    await db.run("UPDATE inventory_task_mirror SET credential_ownership = ? WHERE inventory_id = ?", [ownership, REPACK]);
    await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [
      JSON.stringify({ inventoryId: REPACK, snapshotId: REPACK_SNAPSHOT, credentialOwnership: ownership, activationId: "act-1" }),
    ]);
  });
  afterEach(async () => {
    await db.run("DELETE FROM station_meta WHERE key = 'active_inventory_floor_task_v1'");
  });
  const scan = (raw: string) => scanRepack(db, { ...base(), raw, eventId: newId(), scannedAt: at() }, null, { newId });
  const resolve = () => resolveRepackConflict(db, { ...base(), eventId: newId(), changedAt: at(), reason: "claim-lost" }, null);
  async function deliverAndPoll(): Promise<void> {
    const sync = createInventorySync({ db, client, inventoryId: REPACK, snapshotId: REPACK_SNAPSHOT, onState: () => undefined, retries: false, credentialGeneration: syncGeneration });
    sync.nudge();
    await sync.idle();
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect((await sync.pollProgress()).outcome).toBe("stored");
    await sync.idle();
    sync.stop();
  }

  it("a lost claim blocks the box until it is cleared and reopened empty; an administrator's invalidation cannot be cleared", async () => {
    const opened = await scan(oldBox(0));
    const bottles = await bottlesOf(oldBox(0));
    await scan(bottles[0]!.canonical_raw);
    await deliverAndPoll();
    bo.control.inventories.claimBoxItem(REPACK, opened.boxId!);
    await deliverAndPoll();
    const lost = await readRepackView(db, KEY, DEVICE_A);
    expect(lost).toMatchObject({ phase: "invalidated", box: { invalidationSource: "claim_lost" } });
    await expect(scan(bottles[1]!.canonical_raw)).rejects.toThrow(REPACK_TEXT.boxInvalidated);
    expect(await resolve()).toMatchObject({ itemCount: 0 });
    expect((await readRepackView(db, KEY, DEVICE_A)).phase).toBe("scanning");

    await deliverAndPoll();
    bo.control.inventories.invalidateBox(REPACK, opened.boxId!);
    await deliverAndPoll();
    expect(await readRepackView(db, KEY, DEVICE_A)).toMatchObject({ phase: "invalidated", box: { invalidationSource: "admin" } });
    await expect(resolve()).rejects.toThrow(REPACK_TEXT.notClaimLost);
  });

  it("prints a remote reprint request once", async () => {
    const opened = await scan(oldBox(1));
    for (const b of (await bottlesOf(oldBox(1))).slice(0, 3)) await scan(b.canonical_raw);
    expect((await printRepackBox(printInput(opened.boxId!), "initial")).state).toBe("printed");
    await deliverAndPoll();
    bo.control.inventories.reprint(REPACK, opened.boxId!);
    await deliverAndPoll();
    const reprint = await printRemoteReprint({ ...printInput(opened.boxId!) });
    expect(reprint).toMatchObject({ kind: "reprint", state: "printed", sscc: opened.newSscc });
    expect(await printRemoteReprint({ ...printInput(opened.boxId!) })).toBeNull();
    await printer.received(2);
    expect(printer.labels).toHaveLength(2);
  });
});

describe("closing an incomplete box under observe-mode offline grants", () => {
  it("is decided as a box close, and a refused decision writes nothing", async () => {
    const generation = createCredentialGeneration(KEY_A);
    await installObserve(generation);
    const opened = await scanRepack(db, { ...base(), raw: oldBox(0), eventId: newId(), scannedAt: at() }, generation, { newId });
    const bottle = (await bottlesOf(oldBox(0)))[0]!;
    await scanRepack(db, { ...base(), raw: bottle.canonical_raw, eventId: newId(), scannedAt: at() }, generation, { newId });
    const closeId = newId();
    const closed = await applyRepackAction(db, { ...base(), eventId: closeId, changedAt: at() }, { action: "close-incomplete" }, generation);
    expect(closed).toMatchObject({ boxId: opened.boxId, itemCount: 1, printState: "pending" });
    expect(await count(db, "offline_grant_decisions", "event_id = ?", [`${closeId}#inventory.box.close.v1`])).toBe(1);
    const denied = await scanRepack(db, { ...base(), raw: oldBox(1), eventId: newId(), scannedAt: at() }, generation, { newId }).catch((e: Error) => e.message);
    expect(denied).toBe(REPACK_TEXT.printingPending);
  });
});

describe("a repack under observe-mode offline grants while an evidence recovery is pending", () => {
  const clearRecovery = () => db.run("DELETE FROM station_meta WHERE key = ?", [EVIDENCE_RECOVERY_KEY]);
  afterEach(clearRecovery);

  it("fences the bottle that would fill the box: its add and the box's close are not decided, and nothing of them is written", async () => {
    const generation = createCredentialGeneration(KEY_A);
    await installObserve(generation);
    const scan = (raw: string) => scanRepack(db, { ...base(), raw, eventId: newId(), scannedAt: at() }, generation, { newId });
    const opened = await scan(oldBox(0));
    const bottles = (await bottlesOf(oldBox(0))).slice(0, 3);
    for (const bottle of bottles.slice(0, 2)) expect((await scan(bottle.canonical_raw)).verdict).toBe("expected");
    await publishEvidenceRecovery(db, {
      deviceId: DEVICE_A, deviceName: "Station", tenantId: INV_TENANT, organizationName: "Dairy", apiKey: KEY_A, serverUrl: bo.url,
      operators: [operator(OPERATOR)], recovery: bo.control.replacement.issueEvidenceRecovery(DEVICE_A, 1),
    });
    const before = { decisions: await count(db, "offline_grant_decisions"), outbox: await count(db, "inventory_outbox") };
    await expect(scan(bottles[2]!.canonical_raw)).rejects.toThrow("offline grant denied: missing_grant");
    expect({ decisions: await count(db, "offline_grant_decisions"), outbox: await count(db, "inventory_outbox") }).toEqual(before);
    expect((await readRepackView(db, KEY, DEVICE_A)).box).toMatchObject({ boxId: opened.boxId, itemCount: 2, state: "open" });
  });
});
