// @vitest-environment node
// A check-mode scan's write under observe-mode offline grants, on the real
// SQLite through a development host that the test can kill: a change that
// lands between the scan's reads and its write (another station's claim
// from a progress page, the device sequence taken) makes the batch write
// nothing and the scan answers on the facts as they are then; a kill while
// the write goes out leaves the whole scan or none of it, and nothing
// pending.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, GTIN, INV_TENANT, inventorySeed, KEY_A, OPERATOR } from "../../../../../backoffice/test/inventoryFixtures";
import { startDevhostAt, type KillableDevhost } from "../../../../test/killable-devhost";
import { emptyTables, GRANT_INSTALL_TABLES } from "../../../../test/fixtures/link/grants/grantWorld.fixture";
import { clearInventory, count, uuid } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { connectDevhost, disconnect, invoke } from "../../../bridge";
import { createStationApiClient, normalizeStationOrigin, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { installOfflineGrantConfiguration } from "../../../link/grants/install";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb, type AtomicStatementInput, type StationDb } from "../../../store/station-db";
import { downloadInventoryBundle } from "../join/bundle";
import { checkInventoryProgressPage } from "../protocol/checks";
import { recordInventoryScan, recoverInventoryEvents, setInventoryProductionDate, type InventoryScanAnswer, type InventoryScanInput } from "./engine";
import { parseInventoryProgressPage } from "../protocol/parsers";
import { storeProgressPage } from "../delivery/receipts";

const root = mkdtempSync(join(tmpdir(), "dorvane-inventory-check-scan-"));
const OWNERSHIP = "e".repeat(64);
const KEY = { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT };
const POINTER = JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: OWNERSHIP, activationId: "act-1" });
const OTHER_STATION = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const GRANT_TABLES = [...GRANT_INSTALL_TABLES, "offline_grant_event_commands", "offline_grant_decisions", "offline_grant_consumption", "operators_mirror"];
const seed = () => inventorySeed({ checkCodes: 60, checkBoxes: { count: 2, size: 10 } });

let host: KillableDevhost | undefined;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let db: StationDb;
let nextEvent = 1;
let clock = Date.parse("2026-03-01T09:00:00.000Z");

async function start(): Promise<StationDb> {
  disconnect();
  host = await startDevhostAt(root);
  connectDevhost({ url: host.url, token: host.token });
  const started = createStationDb();
  await applyMigrations(started);
  return started;
}

beforeAll(async () => {
  bo = await startBackoffice({ seed: seed() });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
  db = await start();
});
afterAll(async () => {
  disconnect();
  await host?.stop();
  await bo?.close();
  rmSync(root, { recursive: true, force: true });
});

interface Code {
  codeHash: string;
  canonicalRaw: string;
  date: string | null;
}
let loose: Code[] = [];

beforeEach(async () => {
  await bo.control.reset(seed());
  await clearInventory(db);
  await emptyTables(db, GRANT_TABLES);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Olga', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(KEY_A);
  await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
  await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [POINTER]);
  loose = (
    await db.all<{ code_hash: string; canonical_raw: string; source_production_date: string | null }>(
      `SELECT code_hash, canonical_raw, source_production_date FROM inventory_snapshot_codes_mirror
       WHERE snapshot_id = ? AND parent_sscc IS NULL AND expected = 1 AND protected = 0 ORDER BY code_hash`,
      [CHECK_SNAPSHOT],
    )
  ).map((r) => ({ codeHash: r.code_hash, canonicalRaw: r.canonical_raw, date: r.source_production_date }));
  await setInventoryProductionDate(db, KEY, DEVICE_A, OPERATOR, loose[0]!.date ?? "2026-03-01", new Date(clock).toISOString());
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
});

function input(raw: string): InventoryScanInput {
  clock += 1_000;
  return {
    inventoryId: CHECK,
    snapshotId: CHECK_SNAPSHOT,
    deviceId: DEVICE_A,
    operatorId: OPERATOR,
    taskGtin14: GTIN,
    raw,
    eventId: uuid(7000 + nextEvent++),
    scannedAt: new Date(clock).toISOString(),
    acceptSourceDateMismatch: true,
  };
}

const recorded = (answer: InventoryScanAnswer) => {
  if (answer.outcome !== "recorded") throw new Error(`not recorded: ${JSON.stringify(answer)}`);
  return answer;
};

// The scan's own write: the batch that queues its event for delivery.
const isScanWrite = (statements: readonly AtomicStatementInput[]) => statements.some((s) => s.sql.includes("INSERT INTO inventory_outbox"));

// The database as the scan sees it, with `before` run once just as the scan's write goes out.
function changedBeforeWrite(before: () => Promise<void>): StationDb {
  let done = false;
  return {
    run: (sql, values) => db.run(sql, values),
    all: (sql, values) => db.all(sql, values),
    async atomic(statements) {
      if (!done && isScanWrite(statements)) {
        done = true;
        await before();
      }
      return db.atomic(statements);
    },
  };
}

// Another station's claim of the code, as a progress page of the real server brings it.
async function claimedElsewhere(codeHash: string): Promise<string> {
  const winner = bo.control.inventories.claimElsewhere(CHECK, { codeHash, deviceId: OTHER_STATION, scannedAt: "2026-03-01T08:00:00.000Z" }).eventId;
  const page = checkInventoryProgressPage(parseInventoryProgressPage(await client.get(`/station/inventories/${CHECK}/progress?limit=200`)), CHECK, CHECK_SNAPSHOT, null, 0);
  const stored = await storeProgressPage(
    db,
    { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, deviceId: DEVICE_A, requestedCursor: null, priorResultRevision: 0, pointerValue: POINTER, credentialOwnership: OWNERSHIP },
    page,
  );
  expect(stored).toMatchObject({ ok: true });
  return winner;
}

const eventsOf = (eventId: string) =>
  db.all<{ commit_state: string; local_verdict: string; device_sequence: number }>(
    "SELECT commit_state, local_verdict, device_sequence FROM inventory_scan_events_mirror WHERE event_id = ?",
    [eventId],
  );
const nextSequence = async () =>
  Number((await db.all<{ n: number }>("SELECT next_device_sequence AS n FROM inventory_terminal_state WHERE device_id = ?", [DEVICE_A]))[0]!.n);

describe("a change between a scan's reads and its write", () => {
  it("answers duplicate of the other station when its claim of the code landed meanwhile, and writes the scan once", async () => {
    const code = loose[0]!;
    let winner = "";
    const scan = input(code.canonicalRaw);
    const answer = recorded(await recordInventoryScan(changedBeforeWrite(async () => void (winner = await claimedElsewhere(code.codeHash))), scan, generation));
    expect(answer).toMatchObject({ verdict: "duplicate", claimedCount: 0 });
    expect(answer.firstWinning).toMatchObject({ eventId: winner, deviceId: OTHER_STATION, codeHash: code.codeHash });
    expect(await eventsOf(scan.eventId)).toEqual([expect.objectContaining({ commit_state: "committed", local_verdict: "duplicate" })]);
    expect(await db.all("SELECT first_accepted_event_id AS id FROM inventory_code_results_mirror WHERE code_hash = ?", [code.codeHash])).toEqual([{ id: winner }]);
    const [outbox] = await db.all<{ payload_json: string }>("SELECT payload_json FROM inventory_outbox WHERE event_id = ?", [scan.eventId]);
    expect(JSON.parse(outbox!.payload_json)).toMatchObject({ localVerdict: "duplicate" });
    expect(await count(db, "offline_grant_decisions", "event_id = ?", [scan.eventId])).toBe(1);
  });

  it("takes the next free sequence when another writer of the terminal row took the one it read", async () => {
    const scan = input(loose[1]!.canonicalRaw);
    const read = await nextSequence();
    const changed = changedBeforeWrite(() =>
      db.run("UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1 WHERE device_id = ?", [DEVICE_A]),
    );
    expect(recorded(await recordInventoryScan(changed, scan, generation))).toMatchObject({ verdict: "expected", claimedCount: 1 });
    expect(await eventsOf(scan.eventId)).toEqual([{ commit_state: "committed", local_verdict: "expected", device_sequence: read + 1 }]);
    expect(await db.all("SELECT device_sequence AS s FROM inventory_outbox WHERE event_id = ?", [scan.eventId])).toEqual([{ s: read + 1 }]);
    expect(await nextSequence()).toBe(read + 2);
  });
});

describe("a kill while a scan's write goes out", () => {
  // The rows a scan leaves, counted for its event.
  const rowsOf = async (eventId: string) => ({
    events: await count(db, "inventory_scan_events_mirror", "event_id = ?", [eventId]),
    claims: await count(db, "inventory_code_results_mirror", "first_accepted_event_id = ?", [eventId]),
    outbox: await count(db, "inventory_outbox", "event_id = ?", [eventId]),
    decisions: await count(db, "offline_grant_decisions", "event_id = ?", [eventId]),
  });

  it.each([
    ["before the write reaches the host", false],
    ["as the write is on its way", true],
  ])("leaves the whole scan or none of it, and nothing pending, %s", async (_when, sendFirst) => {
    const code = loose[2]!;
    const scan = input(code.canonicalRaw);
    const killing: StationDb = {
      run: (sql, values) => db.run(sql, values),
      all: (sql, values) => db.all(sql, values),
      async atomic(statements) {
        if (!isScanWrite(statements)) return db.atomic(statements);
        const sent = sendFirst ? db.atomic(statements).catch(() => undefined) : null;
        await host!.kill();
        await sent;
        throw new Error("the station stopped");
      },
    };
    await expect(recordInventoryScan(killing, scan, generation)).rejects.toThrow();

    db = await start();
    expect(await count(db, "inventory_scan_events_mirror", "commit_state = 'pending'")).toBe(0);
    const rows = await rowsOf(scan.eventId);
    expect([
      { events: 0, claims: 0, outbox: 0, decisions: 0 },
      { events: 1, claims: 1, outbox: 1, decisions: 1 },
    ]).toContainEqual(rows);
    await expect(recoverInventoryEvents(db, CHECK, CHECK_SNAPSHOT)).resolves.toEqual({ requiresRescan: false, recoveredCommitted: 0, failed: 0 });
    // The operator's retry of the same scan answers as the first try would have.
    expect(recorded(await recordInventoryScan(db, scan, generation))).toMatchObject({ verdict: "expected", claimedCount: 1 });
    expect(await rowsOf(scan.eventId)).toEqual({ events: 1, claims: 1, outbox: 1, decisions: 1 });
    expect(await count(db, "inventory_scan_events_mirror", "event_id = ? AND commit_state = 'committed'", [scan.eventId])).toBe(1);
  });
});
