// @vitest-environment node
// The check-mode inventory engine on the real SQLite through the
// development host, with a snapshot downloaded from the real test server:
// verdicts and claims of items, boxes and unknown codes, the production
// date, the recovery of events a crash cut short, the same under an
// observe-mode offline-grant install, and results another station won.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { markingCode } from "../../../../../backoffice/src/inventorySeed";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, GTIN, INACTIVE_OPERATOR, INV_TENANT, inventorySeed, KEY_A, OPERATOR } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import { invoke } from "../../../bridge";
import { apiPath, createStationApiClient, normalizeStationOrigin, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, sealCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { sampleGrantClock } from "../../../link/grantClock";
import { emptyTables, GRANT_INSTALL_TABLES } from "../../../../test/fixtures/link/grants/grantWorld.fixture";
import { installOfflineGrantConfiguration, type GrantInstallContext } from "../../../link/grants/install";
import { runInventoryGrantStep } from "../../../link/grants/taskEntry";
import { clearInventory, count, uuid } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { downloadInventoryBundle } from "../join/bundle";
import { checkInventoryProgressPage } from "../protocol/checks";
import {
  GRANT_OPERATOR_UNAUTHORIZED,
  GRANT_OWNER_REQUIRED,
  GRANT_STALE_CREDENTIAL,
  LEAVE_PENDING,
  readInventoryProductionDate,
  recordInventoryScan,
  recoverInventoryEvents,
  setInventoryProductionDate,
  type InventoryScanAnswer,
  type InventoryScanInput,
} from "./engine";
import { readInventoryProgressCounts, readRecentInventoryEvents } from "./progress";
import { parseInventoryProgressPage } from "../protocol/parsers";
import { storeProgressPage } from "../delivery/receipts";
import type { InventorySnapshotCode } from "../protocol/records";
import { originClassification } from "../protocol/sourceFacts";
import { createInventorySync } from "../delivery/delivery";

connectedDevhost();
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
const OWNERSHIP = "e".repeat(64);
const KEY = { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT };
const POINTER = JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: OWNERSHIP, activationId: "act-1" });
const OTHER_STATION = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const GRANT_TABLES = [...GRANT_INSTALL_TABLES, "offline_grant_event_commands", "offline_grant_decisions", "offline_grant_consumption", "operators_mirror"];
const seed = () => inventorySeed({ checkCodes: 120, checkBoxes: { count: 3, size: 20 } });

let codes: InventorySnapshotCode[] = [];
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
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Pavel', 'operator', 'h', 0)", [INACTIVE_OPERATOR]);
  generation = createCredentialGeneration(KEY_A);
  await expect(downloadInventoryBundle(client, db, CHECK, { credentialOwnership: OWNERSHIP })).resolves.toBe(true);
  await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', ?)", [POINTER]);
  codes = (
    await db.all<Record<string, unknown>>("SELECT * FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? ORDER BY code_hash", [CHECK_SNAPSHOT])
  ).map((r) => ({
    codeHash: String(r.code_hash),
    canonicalRaw: String(r.canonical_raw),
    gtin14: String(r.gtin14),
    serial: String(r.serial),
    sourceStatus: r.source_status as InventorySnapshotCode["sourceStatus"],
    sourceState: (r.source_state as string | null) ?? null,
    sourceProductionDate: (r.source_production_date as string | null) ?? null,
    parentSscc: (r.parent_sscc as string | null) ?? null,
    expected: Number(r.expected) === 1,
    protected: Number(r.protected) === 1,
  }));
});

const loose = (origin: string) => codes.filter((c) => c.parentSscc === null && originClassification(c) === origin);
const boxes = () => [...new Set(codes.map((c) => c.parentSscc).filter((s): s is string => s !== null))].sort();
const childrenOf = (sscc: string) => codes.filter((c) => c.parentSscc === sscc);

async function useDate(date: string): Promise<void> {
  await setInventoryProductionDate(db, KEY, DEVICE_A, OPERATOR, date, new Date(clock).toISOString());
}

function input(raw: string, over: Partial<InventoryScanInput> = {}): InventoryScanInput {
  clock += 1_000;
  return {
    inventoryId: CHECK,
    snapshotId: CHECK_SNAPSHOT,
    deviceId: DEVICE_A,
    operatorId: OPERATOR,
    taskGtin14: GTIN,
    raw,
    eventId: uuid(nextEvent++),
    scannedAt: new Date(clock).toISOString(),
    ...over,
  };
}

const recorded = (answer: InventoryScanAnswer) => {
  if (answer.outcome !== "recorded") throw new Error(`not recorded: ${JSON.stringify(answer)}`);
  return answer;
};

const eventState = async (eventId: string) =>
  (await db.all<{ commit_state: string }>("SELECT commit_state FROM inventory_scan_events_mirror WHERE event_id = ?", [eventId]))[0]?.commit_state;

// Observe mode: the real server's configuration installed, as pairing does.
async function installObserve(): Promise<void> {
  bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "observe", revision: "policy-1" });
  const ctx: GrantInstallContext = {
    db,
    client,
    configuredOrigin: normalizeStationOrigin(bo.url),
    generation,
    expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
    sampleClock: () => sampleGrantClock(invoke),
  };
  await installOfflineGrantConfiguration(ctx);
  expect(await count(db, "offline_grant_install_state")).toBe(1);
}

describe.each([
  ["without offline grants", false],
  ["under observe-mode offline grants", true],
])("recordInventoryScan %s", (_name, grants) => {
  const scan = (raw: string, over: Partial<InventoryScanInput> = {}) =>
    recordInventoryScan(db, input(raw, over), grants ? generation : null);

  beforeEach(async () => {
    const first = loose("expected")[0]!;
    await useDate(first.sourceProductionDate!);
    if (grants) await installObserve();
  });

  it("answers expected for an item, then duplicate with the first scan as winner", async () => {
    const code = loose("expected")[0]!;
    const first = input(code.canonicalRaw);
    const a = recorded(await recordInventoryScan(db, first, grants ? generation : null));
    expect(a).toMatchObject({ verdict: "expected", claimedCount: 1, scanKind: "item", firstWinning: null });
    expect(a.serialSuffix).toBe(`…${code.serial.replace(/[^\p{L}\p{N}]/gu, "").slice(-4)}`);
    const b = recorded(await scan(code.canonicalRaw));
    expect(b).toMatchObject({ verdict: "duplicate", claimedCount: 0 });
    expect(b.firstWinning).toEqual({ codeHash: code.codeHash, eventId: first.eventId, deviceId: DEVICE_A, scannedAt: first.scannedAt });
    expect(await count(db, "inventory_outbox")).toBe(2);
    expect(await count(db, "inventory_scan_events_mirror", "commit_state = 'committed'")).toBe(2);
    expect(await count(db, "offline_grant_decisions")).toBe(grants ? 2 : 0);
    expect(await readInventoryProgressCounts(db, KEY, DEVICE_A)).toEqual({
      verified: 1, discrepancies: 0, protected: 0, claimedByDevice: 1, acceptedBoxes: 0, acceptedItems: 1,
    });
    const recent = await readRecentInventoryEvents(db, KEY);
    expect(recent.map((e) => [e.verdict, e.claimedCount, e.firstWinning?.eventId ?? null])).toEqual([
      ["duplicate", 0, first.eventId],
      ["expected", 1, null],
    ]);
    // A retry of a committed event answers as stored and writes nothing.
    expect(recorded(await recordInventoryScan(db, first, grants ? generation : null)).verdict).toBe("expected");
    expect(await count(db, "inventory_outbox")).toBe(2);
  });

  it("answers duplicate with the earliest claim for a box whose children were all claimed, expected for one left", async () => {
    const [full, partial] = boxes();
    const kids = childrenOf(full!);
    await useDate(kids[0]!.sourceProductionDate ?? "2026-02-25");
    const firsts: string[] = [];
    for (const kid of kids) {
      const one = input(kid.canonicalRaw, { acceptSourceDateMismatch: true });
      firsts.push(one.eventId);
      recorded(await recordInventoryScan(db, one, grants ? generation : null));
    }
    const box = recorded(await scan(`00${full}`));
    expect(box).toMatchObject({ verdict: "duplicate", scanKind: "known_box", boxChildCount: kids.length, claimedCount: 0 });
    expect(box.firstWinning?.eventId).toBe(firsts[0]);
    expect(box.ssccSuffix).toBe(`…${full!.slice(-4)}`);

    const others = childrenOf(partial!);
    const left = others.find((c) => originClassification(c) === "expected")!;
    for (const kid of others.filter((c) => c !== left)) {
      recorded(await recordInventoryScan(db, input(kid.canonicalRaw, { acceptSourceDateMismatch: true }), grants ? generation : null));
    }
    const last = recorded(await scan(`00${partial}`, { acceptSourceDateMismatch: true }));
    expect(last).toMatchObject({ verdict: "expected", claimedCount: 1, boxChildCount: others.length });
  });

  it("answers unknown for a code outside the snapshot, then duplicate of that first unknown", async () => {
    const raw = markingCode(GTIN, "NOT-IN-SNAPSHOT-1");
    const first = input(raw);
    expect(recorded(await recordInventoryScan(db, first, grants ? generation : null))).toMatchObject({ verdict: "unknown", claimedCount: 0 });
    const again = recorded(await scan(raw));
    expect(again.verdict).toBe("duplicate");
    expect(again.firstWinning).toMatchObject({ eventId: first.eventId, deviceId: DEVICE_A });
    expect((await readInventoryProgressCounts(db, KEY, DEVICE_A)).discrepancies).toBe(1);
  });

  it("refuses an inactive operator with grants installed, and writes nothing", async () => {
    const code = loose("expected")[0]!;
    const attempt = recordInventoryScan(db, input(code.canonicalRaw, { operatorId: INACTIVE_OPERATOR }), grants ? generation : null);
    if (grants) {
      await expect(attempt).rejects.toThrow(GRANT_OPERATOR_UNAUTHORIZED);
      expect(await count(db, "inventory_scan_events_mirror")).toBe(0);
      expect(await count(db, "inventory_outbox")).toBe(0);
      expect(await count(db, "offline_grant_decisions")).toBe(0);
    } else {
      expect(recorded(await attempt).verdict).toBe("expected");
    }
  });
});

describe("refusals before anything is written", () => {
  beforeEach(async () => {
    await useDate(loose("expected")[0]!.sourceProductionDate!);
  });

  it("needs a credential generation with grants installed, and a live one when given", async () => {
    const raw = loose("expected")[0]!.canonicalRaw;
    await installObserve();
    await expect(recordInventoryScan(db, input(raw), null)).rejects.toThrow(GRANT_OWNER_REQUIRED);
    const sealed = createCredentialGeneration(KEY_A);
    await sealCredentialGeneration(sealed);
    await expect(recordInventoryScan(db, input(raw), sealed)).rejects.toThrow(GRANT_STALE_CREDENTIAL);
    expect(await count(db, "inventory_scan_events_mirror")).toBe(0);
  });

  it("refuses a new event while a leave of the snapshot is pending", async () => {
    await db.run(
      `INSERT INTO offline_grant_inventory_leave_intents (intent_key, inventory_id, snapshot_id, device_id, operator_id, event_id,
         credential_ownership, pointer_value, payload_json, created_at) VALUES ('inventory-leave:act-1', ?, ?, ?, ?, 'act-1#inventory.close.v1', ?, ?, '{}', ?)`,
      [CHECK, CHECK_SNAPSHOT, DEVICE_A, OPERATOR, OWNERSHIP, POINTER, "2026-03-01T09:00:00.000Z"],
    );
    await expect(recordInventoryScan(db, input(loose("expected")[0]!.canonicalRaw), null)).rejects.toThrow(LEAVE_PENDING);
    expect(await count(db, "inventory_scan_events_mirror")).toBe(0);
  });
});

describe("the trusted time under offline grants", () => {
  beforeEach(async () => {
    await useDate(loose("expected")[0]!.sourceProductionDate!);
  });

  // The grant configuration installed in either mode, then a scan whose
  // clock sample has the wall clock an hour behind the one the anchor took.
  it.each([
    ["strict", "refused before anything is written"],
    ["observe", "recorded, the refusal only noted"],
  ] as const)("in %s mode a scan with the wall clock set back is %s", async (mode, _outcome) => {
    bo.control.grantIssuer.setPolicy(INV_TENANT, { mode, revision: "policy-1" });
    await installOfflineGrantConfiguration({
      db,
      client,
      configuredOrigin: normalizeStationOrigin(bo.url),
      generation,
      expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" },
      sampleClock: () => sampleGrantClock(invoke),
    });
    const anchor = (await db.all<{ wall: number }>("SELECT wall_high_water_ms AS wall FROM offline_grant_clock WHERE id = 1"))[0]!;
    const setBack = async () => {
      const now = await sampleGrantClock(invoke);
      return { ...now, wallMs: Number(anchor.wall) - 3_600_000 };
    };
    const code = loose("expected")[0]!;
    const attempt = recordInventoryScan(db, input(code.canonicalRaw), generation, { sampleClock: setBack });
    if (mode === "strict") {
      await expect(attempt).rejects.toThrow("offline grant denied: clock_untrusted");
      expect(await count(db, "inventory_scan_events_mirror")).toBe(0);
      expect(await count(db, "inventory_code_results_mirror")).toBe(0);
      expect(await count(db, "inventory_outbox")).toBe(0);
      expect(await count(db, "offline_grant_decisions")).toBe(0);
    } else {
      expect(recorded(await attempt).verdict).toBe("expected");
      // Observed: the decision lets the work go on although it could not allow it.
      const decision = await db.all<{ allow: number; reason: string | null }>(
        "SELECT json_extract(decision_json, '$.allow') AS allow, json_extract(decision_json, '$.reason') AS reason FROM offline_grant_decisions",
      );
      expect(decision).toHaveLength(1);
      expect(decision[0]!.allow).toBe(1);
      expect(decision[0]!.reason).not.toBeNull();
      expect(await count(db, "inventory_outbox")).toBe(1);
    }
  });
});

describe("a scan refused under strict grants", () => {
  beforeEach(async () => {
    await useDate(loose("expected")[0]!.sourceProductionDate!);
  });

  // Strict grants installed; with the task entered as the station enters
  // it (its task grant installed and admitted), or without.
  async function installStrict(entered: boolean): Promise<void> {
    bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "strict", revision: "policy-1" });
    const sampleClock = () => sampleGrantClock(invoke);
    if (entered) {
      await client.post(apiPath`/station/inventories/${CHECK}/join`, { operatorId: OPERATOR });
      await runInventoryGrantStep({ db, client, generation, tenantId: INV_TENANT, deviceId: DEVICE_A, serverUrl: bo.url, isCurrent: () => true, sampleClock }, CHECK);
    } else {
      await installOfflineGrantConfiguration({
        db, client, configuredOrigin: normalizeStationOrigin(bo.url), generation,
        expectedDevice: { tenantId: INV_TENANT, deviceId: DEVICE_A, kind: "station" }, sampleClock,
      });
    }
    expect(await count(db, "offline_grant_install_state", "mode = 'strict'")).toBe(1);
  }

  const denials = () =>
    db.all<{ event_id: string; reason: string }>(
      "SELECT event_id, json_extract(decision_json, '$.reason') AS reason FROM offline_grant_decisions WHERE json_extract(decision_json, '$.allow') = 0",
    );

  it("leaves no claim and no outbox row when the decision denies for want of a task grant", async () => {
    await installStrict(false);
    const code = loose("expected")[0]!;
    const refused = input(code.canonicalRaw);
    await expect(recordInventoryScan(db, refused, generation)).rejects.toThrow("offline grant denied: missing_grant");
    expect(await denials()).toEqual([{ event_id: refused.eventId, reason: "missing_grant" }]);
    expect(await count(db, "inventory_code_results_mirror")).toBe(0);
    expect(await count(db, "inventory_outbox")).toBe(0);
    expect(await eventState(refused.eventId)).toBe("failed");
    expect((await readInventoryProgressCounts(db, KEY, DEVICE_A)).claimedByDevice).toBe(0);
  });

  it("keeps the claim and row of the scan the budget allowed, and none of the one it refused", async () => {
    bo.control.grantIssuer.setBudget([
      { id: "inventory.scan.v1:events", unit: "event", maximum: 100 },
      { id: "inventory.scan.v1:units", unit: "unit", maximum: 1 },
    ]);
    await installStrict(true);
    const [first, second] = loose("expected");
    const allowed = input(first!.canonicalRaw);
    expect(recorded(await recordInventoryScan(db, allowed, generation))).toMatchObject({ verdict: "expected", claimedCount: 1 });
    const refused = input(second!.canonicalRaw, { acceptSourceDateMismatch: true });
    await expect(recordInventoryScan(db, refused, generation)).rejects.toThrow("offline grant denied: budget_exhausted");
    expect(await denials()).toEqual([{ event_id: refused.eventId, reason: "budget_exhausted" }]);
    expect(await db.all("SELECT code_hash, first_accepted_event_id FROM inventory_code_results_mirror")).toEqual([
      { code_hash: first!.codeHash, first_accepted_event_id: allowed.eventId },
    ]);
    expect(await db.all("SELECT event_id FROM inventory_outbox")).toEqual([{ event_id: allowed.eventId }]);
    expect(await eventState(refused.eventId)).toBe("failed");
  });
});

describe("the production date", () => {
  it("takes the first code's date silently on a new station; after one event another date is a mismatch", async () => {
    const expected = loose("expected");
    const a = expected[0]!;
    const b = expected.find((c) => c.sourceProductionDate !== a.sourceProductionDate)!;
    const other = expected.find((c) => c.sourceProductionDate !== a.sourceProductionDate && c.sourceProductionDate !== b.sourceProductionDate) ?? b;
    await useDate("2026-02-20" === a.sourceProductionDate ? "2026-02-21" : "2026-02-20");
    expect(recorded(await recordInventoryScan(db, input(a.canonicalRaw), null)).verdict).toBe("expected");
    expect(await readInventoryProductionDate(db, KEY, DEVICE_A)).toBe(a.sourceProductionDate);
    const mismatch = await recordInventoryScan(db, input(other.canonicalRaw), null);
    expect(mismatch).toEqual({ outcome: "date-mismatch", activeDate: a.sourceProductionDate, codeDate: other.sourceProductionDate, mixed: false });
    expect(await count(db, "inventory_scan_events_mirror")).toBe(1);
  });

  it("refuses an impossible date", async () => {
    await expect(setInventoryProductionDate(db, KEY, DEVICE_A, OPERATOR, "2026-02-30", "2026-03-01T00:00:00Z")).rejects.toThrow(
      "inventory production date is invalid",
    );
  });
});

// A pending event as a crash leaves it: reserved with its claim, and with
// or without its outbox row.
async function crashedScan(code: InventorySnapshotCode, withOutbox: boolean): Promise<string> {
  const eventId = uuid(5000 + nextEvent++);
  const at = new Date((clock += 1_000)).toISOString();
  const date = code.sourceProductionDate;
  await db.run("UPDATE inventory_terminal_state SET next_device_sequence = next_device_sequence + 1 WHERE device_id = ?", [DEVICE_A]);
  const [{ seq }] = (await db.all<{ seq: number }>("SELECT next_device_sequence - 1 AS seq FROM inventory_terminal_state WHERE device_id = ?", [
    DEVICE_A,
  ])) as [{ seq: number }];
  await db.run(
    `INSERT INTO inventory_scan_events_mirror (inventory_id, snapshot_id, event_id, device_id, device_sequence, operator_id, scanned_at, kind,
       normalized_identity, code_hash, raw_payload, active_production_date, local_verdict, commit_state, legacy_audit_version)
     VALUES (?, ?, ?, ?, ?, ?, ?, 'item', ?, ?, ?, ?, 'expected', 'pending', 1)`,
    [CHECK, CHECK_SNAPSHOT, eventId, DEVICE_A, seq, OPERATOR, at, `item:${code.codeHash}`, code.codeHash, code.canonicalRaw, date],
  );
  await db.run(
    `INSERT INTO inventory_code_results_mirror (inventory_id, snapshot_id, code_hash, first_accepted_event_id, winning_device_id, winning_scanned_at,
       observed_production_date, classification, origin_classification, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'expected', 'expected', ?)`,
    [CHECK, CHECK_SNAPSHOT, code.codeHash, eventId, DEVICE_A, at, date, at],
  );
  if (withOutbox) {
    const payload = JSON.stringify({
      eventId, deviceSequence: seq, operatorId: OPERATOR, scannedAt: at, kind: "item", normalizedIdentity: `item:${code.codeHash}`,
      codeHash: code.codeHash, canonicalRaw: code.canonicalRaw, activeProductionDate: date, localVerdict: "expected",
    });
    await db.run(
      "INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      [CHECK, CHECK_SNAPSHOT, eventId, seq, payload, at],
    );
  }
  return eventId;
}

describe("recovery", () => {
  beforeEach(async () => {
    await useDate(loose("expected")[0]!.sourceProductionDate!);
  });

  it("fails a pending event without its outbox row at the next scan, drops its claim and asks for a rescan", async () => {
    const [lost, next] = loose("expected");
    const crashed = await crashedScan(lost!, false);
    recorded(await recordInventoryScan(db, input(next!.canonicalRaw, { acceptSourceDateMismatch: true }), null));
    expect(await eventState(crashed)).toBe("failed");
    expect(await count(db, "inventory_code_results_mirror", "first_accepted_event_id = ?", [crashed])).toBe(0);
    await expect(recoverInventoryEvents(db, CHECK, CHECK_SNAPSHOT)).resolves.toMatchObject({ requiresRescan: true });
    // Scanning the code again replaces the failed event.
    expect(recorded(await recordInventoryScan(db, input(lost!.canonicalRaw, { acceptSourceDateMismatch: true }), null)).verdict).toBe("expected");
    await expect(recoverInventoryEvents(db, CHECK, CHECK_SNAPSHOT)).resolves.toMatchObject({ requiresRescan: false });
  });

  // The operator's retry of a scan whose event a crash left pending after its outbox row was written.
  it.each([
    ["takes the row it holds", false, null, { verdict: "expected", claimedCount: 1 }],
    ["takes the row it holds under observe-mode offline grants", true, null, { verdict: "expected", claimedCount: 1 }],
    ["refuses a row that holds another payload", false, "{}", "inventory outbox reservation mismatch"],
  ] as const)("a retried pending event with its outbox row %s", async (_name, grants, storedPayload, answer) => {
    if (grants) await installObserve();
    const code = loose("expected")[0]!;
    const crashed = await crashedScan(code, true);
    if (storedPayload !== null) await db.run("UPDATE inventory_outbox SET payload_json = ? WHERE event_id = ?", [storedPayload, crashed]);
    const [{ at }] = (await db.all<{ at: string }>("SELECT scanned_at AS at FROM inventory_scan_events_mirror WHERE event_id = ?", [crashed])) as [{ at: string }];
    const retry = recordInventoryScan(db, input(code.canonicalRaw, { eventId: crashed, scannedAt: at }), grants ? generation : null);
    if (typeof answer === "string") {
      await expect(retry).rejects.toThrow(answer);
      expect(await eventState(crashed)).toBe("pending");
    } else {
      expect(recorded(await retry)).toMatchObject(answer);
      expect(await eventState(crashed)).toBe("committed");
    }
    expect(await count(db, "inventory_outbox", "event_id = ?", [crashed])).toBe(1);
  });

  it("commits a pending event whose outbox row was written", async () => {
    const crashed = await crashedScan(loose("expected")[0]!, true);
    await expect(recoverInventoryEvents(db, CHECK, CHECK_SNAPSHOT)).resolves.toEqual({ requiresRescan: false, recoveredCommitted: 1, failed: 0 });
    expect(await eventState(crashed)).toBe("committed");
    const [recent] = await readRecentInventoryEvents(db, KEY);
    expect(recent).toMatchObject({ eventId: crashed, verdict: "expected", claimedCount: 1, scanKind: "item" });
  });
});

// Results another station won, stored from a progress page of the real server.
async function claimedElsewhere(hashes: readonly string[]): Promise<string[]> {
  const winners: string[] = [];
  for (const [i, codeHash] of hashes.entries()) {
    const at = new Date(Date.parse("2026-03-01T08:00:00.000Z") + i * 1000).toISOString();
    winners.push(bo.control.inventories.claimElsewhere(CHECK, { codeHash, deviceId: OTHER_STATION, scannedAt: at }).eventId);
  }
  const page = checkInventoryProgressPage(
    parseInventoryProgressPage(await client.get(`/station/inventories/${CHECK}/progress?limit=200`)),
    CHECK,
    CHECK_SNAPSHOT,
    null,
    0,
  );
  const stored = await storeProgressPage(
    db,
    { inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, deviceId: DEVICE_A, requestedCursor: null, priorResultRevision: 0, pointerValue: POINTER, credentialOwnership: OWNERSHIP },
    page,
  );
  expect(stored).toMatchObject({ ok: true });
  return winners;
}

describe("results another station won", () => {
  beforeEach(async () => {
    await useDate(loose("expected")[0]!.sourceProductionDate!);
  });

  it.each([
    ["without offline grants", false],
    ["under observe-mode offline grants", true],
  ])("records a code and a box won elsewhere as duplicates of that station, %s", async (_name, grants) => {
    if (grants) await installObserve();
    const code = loose("expected")[0]!;
    const box = boxes()[0]!;
    const kids = childrenOf(box);
    const winners = await claimedElsewhere([code.codeHash, ...kids.map((k) => k.codeHash)]);

    const item = recorded(await recordInventoryScan(db, input(code.canonicalRaw), grants ? generation : null));
    expect(item).toMatchObject({ verdict: "duplicate", claimedCount: 0 });
    expect(item.firstWinning).toMatchObject({ eventId: winners[0], deviceId: OTHER_STATION, codeHash: code.codeHash });
    const boxed = recorded(await recordInventoryScan(db, input(`00${box}`), grants ? generation : null));
    expect(boxed).toMatchObject({ verdict: "duplicate", claimedCount: 0 });
    expect(boxed.firstWinning).toMatchObject({ eventId: winners[1], deviceId: OTHER_STATION });
    expect(await count(db, "inventory_scan_events_mirror", "commit_state = 'committed'")).toBe(2);
    expect(await count(db, "inventory_outbox")).toBe(2);
    if (!grants) {
      // Delivered: the server, too, names the other station as the winner.
      const sync = createInventorySync({ db, client, inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, onState: () => undefined, retries: false });
      sync.nudge();
      await sync.idle();
      expect(await count(db, "inventory_outbox")).toBe(0);
      expect(await count(db, "inventory_scan_events_mirror", "authoritative_verdict = 'duplicate' AND server_winner_device_id = ?", [OTHER_STATION])).toBe(2);
    }
  });

  it("commits through recovery a pending duplicate of a code won elsewhere", async () => {
    const code = loose("expected")[0]!;
    const [winner] = await claimedElsewhere([code.codeHash]);
    const eventId = await crashedScan(loose("expected")[1]!, true);
    // Made the duplicate of the code won elsewhere, as the scan wrote it before the crash.
    const [{ payload_json: payload }] = (await db.all<{ payload_json: string }>("SELECT payload_json FROM inventory_outbox WHERE event_id = ?", [
      eventId,
    ])) as [{ payload_json: string }];
    const event = JSON.parse(payload) as Record<string, unknown>;
    const rewritten = JSON.stringify({ ...event, normalizedIdentity: `item:${code.codeHash}`, codeHash: code.codeHash, canonicalRaw: code.canonicalRaw, localVerdict: "duplicate" });
    await db.run("DELETE FROM inventory_code_results_mirror WHERE first_accepted_event_id = ?", [eventId]);
    await db.run(
      `UPDATE inventory_scan_events_mirror SET normalized_identity = ?, code_hash = ?, raw_payload = ?, local_verdict = 'duplicate',
         duplicate_winner_code_hash = ?, duplicate_winner_event_id = ?, duplicate_winner_device_id = ?, duplicate_winner_scanned_at = '2026-03-01T08:00:00.000Z'
       WHERE event_id = ?`,
      [`item:${code.codeHash}`, code.codeHash, code.canonicalRaw, code.codeHash, winner!, OTHER_STATION, eventId],
    );
    await db.run("UPDATE inventory_outbox SET payload_json = ? WHERE event_id = ?", [rewritten, eventId]);
    await expect(recoverInventoryEvents(db, CHECK, CHECK_SNAPSHOT)).resolves.toEqual({ requiresRescan: false, recoveredCommitted: 1, failed: 0 });
    expect(await eventState(eventId)).toBe("committed");
  });
});
