// @vitest-environment node
// The sync engine with its real parts: the back-office test server, the
// station's server client and the real database of the development host.
// Only the engine's timers are fake, so every wait is driven by the test;
// requests and statements run for real.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice, type FaultRule } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { syncRunEnds } from "../../../test/sync-runs";
import { recordLabelSkipped, recordLabelVerified } from "../../floor/boxes";
import { countSsccSerialsLeft } from "../../store/sscc/pool";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration, type CredentialGeneration, type CredentialRejectedEvent } from "../credentialGeneration";
import { createSyncEngine, type SyncEngine, type SyncEngineOptions, type SyncState } from ".";
import { containersClosedShort } from "../../../test/serverContainers";
import {
  addBoxException,
  addClosedBox,
  addClosedPallet,
  addOpenBox,
  addScans,
  closeOpenBox,
  at,
  BASE_TIME,
  DEVICE,
  KEY,
  MACHINE,
  OTHER_KEY,
  rawOf,
  syncSeed,
  wipeSync,
} from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;
let generation: CredentialGeneration;
let engines: SyncEngine[] = [];

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
  generation = createCredentialGeneration(KEY);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(async () => {
  for (const e of engines) e.stop();
  await Promise.all(engines.map((e) => e.idle()));
  engines = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

interface Harness {
  engine: SyncEngine;
  states: SyncState[];
  last(): SyncState;
}

function engine(options: Partial<SyncEngineOptions> = {}, onRejected?: (e: CredentialRejectedEvent) => void): Harness {
  const states: SyncState[] = [];
  const client = createStationApiClient(
    { machineId: MACHINE, serverUrl: bo.url, apiKey: KEY },
    { credentialBoundary: { machineId: MACHINE, generation, onCredentialRejected: onRejected } },
  );
  const created = createSyncEngine({
    exec: db,
    client,
    machineId: MACHINE,
    onState: (s) => states.push(s),
    credentialGeneration: generation,
    onCredentialRejected: onRejected,
    ...options,
  });
  engines.push(created);
  return { engine: created, states, last: () => states.at(-1)! };
}

const posts = (path = "/station/scans") => bo.control.requests({ method: "POST", path });
const bodies = (path?: string) => posts(path).map((p) => JSON.parse(p.body) as Record<string, any>);
const fault = (rule: Omit<FaultRule, "path">, path = "/station/scans") => bo.control.fault({ path, ...rule });

const outboxCount = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM outbox"))[0]!.n);
const seenLocally = async () => `${await outboxCount()} outbox row(s) and ${posts().length} scan batch post(s)`;

async function nudged(h: Harness): Promise<void> {
  await syncRunEnds(bo, () => h.engine.nudge(), () => h.engine.idle(), seenLocally);
}

async function resumed(h: Harness): Promise<void> {
  await syncRunEnds(bo, () => h.engine.resume(), () => h.engine.idle(), seenLocally);
}

// Moves the engine's clock on and lets whatever run that starts finish.
async function advance(h: Harness, ms: number): Promise<void> {
  await syncRunEnds(bo, () => vi.advanceTimersByTimeAsync(ms), () => h.engine.idle(), seenLocally);
}
const meta = async (key: string) => (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [key]))[0]?.value;

describe("a run", () => {
  it("delivers everything pending when it began, in as many batches as that takes; scans recorded meanwhile wait for the next run", async () => {
    await addScans(db, 1, 150);
    const real = createStationApiClient(
      { machineId: MACHINE, serverUrl: bo.url, apiKey: KEY },
      { credentialBoundary: { machineId: MACHINE, generation } },
    );
    let added = false;
    const client: typeof real = {
      ...real,
      async post(path, body) {
        if (!added) {
          added = true;
          await addScans(db, 151, 5);
        }
        return real.post(path, body);
      },
    };
    const h = engine({ client });
    await nudged(h);
    expect(bodies().map((b) => b.items.length)).toEqual([100, 50]);
    expect(await outboxCount()).toBe(5);
    expect(h.last()).toMatchObject({ pending: 5 });

    await nudged(h);
    expect(bodies().map((b) => b.items.length)).toEqual([100, 50, 5]);
    expect(bo.control.sync.items().map((i) => i.record.raw).slice(-5)).toEqual([151, 152, 153, 154, 155].map(rawOf));
    expect(await outboxCount()).toBe(0);
  });
});

describe("a generation that stops owning the local data", () => {
  afterEach(async () => {
    await db.run("DELETE FROM station_device_recovery");
  });

  it("sends no further batch once a recovery made another credential the owner during the run", async () => {
    await addScans(db, 1, 150);
    const real = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }, { credentialBoundary: { machineId: MACHINE, generation } });
    const client: typeof real = {
      ...real,
      async post<T>(path: string, body?: unknown) {
        const answer = await real.post<T>(path, body);
        if (path === "/station/scans" && posts().length === 1) {
          await db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, ?, '{\"o\":1}', 'active', 'another-credential')", [
            MACHINE,
          ]);
        }
        return answer;
      },
    };
    const h = engine({ client });
    await nudged(h);
    expect(bodies().map((b) => b.items.length)).toEqual([100]);
    expect(await outboxCount()).toBe(50);

    await nudged(h);
    await advance(h, 60_000);
    expect(posts()).toHaveLength(1);
    expect(h.last().pending).toBe(50);
  });
});

describe("a batch the server applied but whose answer was lost", () => {
  it("is sent again with the same id and payload, and the server's already-applied answer clears the outbox", async () => {
    await addScans(db, 1, 3);
    fault({ drop: "after", times: 1 });
    const h = engine();
    await nudged(h);
    expect(posts().map((p) => p.outcome)).toEqual(["dropped"]);
    expect(await outboxCount()).toBe(3);

    await advance(h, 2_000);
    const [first, second] = posts();
    expect(second!.body).toBe(first!.body);
    expect(second!.status).toBe(200);
    expect(await outboxCount()).toBe(0);
    expect(bo.control.sync.items().map((i) => i.record.raw)).toEqual([rawOf(1), rawOf(2), rawOf(3)]);
    expect(bo.control.sync.batches()).toHaveLength(1);
    expect(h.last()).toMatchObject({ pending: 0, stuck: false });
  });
});

describe("a box whose print state changes while its batch is pending", () => {
  it("keeps the batch's content; the box is not acknowledged and its verification arrives in a later batch", async () => {
    await addClosedBox(db, "box-1", at(0));
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);

    expect(await recordLabelVerified(db, "box", "box-1", at(5))).toBe(true);
    await advance(h, 2_000);

    const sent = bodies();
    expect(posts().map((p) => p.status)).toEqual([500, 200, 200]);
    expect(sent[1]).toEqual(sent[0]);
    expect(sent[0]!.boxes[0]).toMatchObject({ boxId: "box-1", printVerifiedAt: null, printSkippedAt: null });
    expect(sent[2]!.batchId).not.toBe(sent[0]!.batchId);
    expect(sent[2]!.boxes).toEqual([expect.objectContaining({ boxId: "box-1", printVerifiedAt: at(5) })]);
    expect(bo.control.sync.boxes().map((b) => b.record.printVerifiedAt)).toEqual([null, at(5)]);
    const [box] = await db.all<{ acked_at: string | null }>("SELECT acked_at FROM boxes_mirror WHERE box_id = 'box-1'");
    expect(box!.acked_at).not.toBeNull();
    expect(h.last().pending).toBe(0);
  });

  it("a label verified after its box was acknowledged sends the box again", async () => {
    await addClosedPallet(db, "pallet-1", at(0));
    await addClosedBox(db, "box-1", at(0));
    const h = engine();
    await nudged(h);
    expect(await recordLabelVerified(db, "box", "box-1", at(5))).toBe(true);
    expect(await recordLabelSkipped(db, "pallet", "pallet-1", at(6))).toBe(true);
    await nudged(h);
    expect(bo.control.sync.boxes().map((b) => b.record.printVerifiedAt)).toEqual([null, at(5)]);
    expect(bo.control.sync.pallets().map((p) => p.record.printSkippedAt)).toEqual([null, at(6)]);
    expect(h.last().pending).toBe(0);
  });

  it("sends boxes, pallets and their exceptions with the box's pallet; the identifier names each kind's last row and print states", async () => {
    await addClosedPallet(db, "pallet-1", at(1));
    await addClosedBox(db, "box-1", at(0), "pallet-1");
    await addClosedBox(db, "box-2", at(0), "pallet-1");
    expect(await recordLabelSkipped(db, "box", "box-2", at(2))).toBe(true);
    await db.run(
      "INSERT INTO pallet_exceptions_mirror (kind, pallet_id, shift_id, terminal_id, operator_id, reason, occurred_at) VALUES ('relabel', 'pallet-1', 'shift-1', 'term-1', 'op-1', 'torn', ?)",
      [at(3)],
    );
    const installId = crypto.randomUUID();
    await db.run("INSERT INTO station_meta (key, value) VALUES ('install_id', ?)", [installId]);
    const rows = await db.all<{ r: number }>("SELECT rowid AS r FROM boxes_mirror ORDER BY rowid");
    const pallet = await db.all<{ r: number }>("SELECT rowid AS r FROM pallets_mirror");
    const exception = await db.all<{ id: number }>("SELECT id FROM pallet_exceptions_mirror");

    const h = engine();
    await nudged(h);
    const [sent] = bodies();
    expect(sent!.batchId).toBe(`${MACHINE}:${installId}:box:${rows[1]!.r}:us:pallet:${pallet[0]!.r}:u:pallet-exception:${exception[0]!.id}`);
    expect(sent!.boxes.map((b: any) => [b.boxId, b.devicePalletId, b.operatorId])).toEqual([
      ["box-1", "pallet-1", "op-1"],
      ["box-2", "pallet-1", "op-1"],
    ]);
    expect(sent!.pallets).toEqual([expect.objectContaining({ palletId: "pallet-1", printVerifiedAt: null })]);
    expect(sent!.palletExceptions).toEqual([expect.objectContaining({ kind: "reprint", palletId: "pallet-1", occurredAt: at(3) })]);
    expect(h.last().pending).toBe(0);
    expect(await db.all("SELECT 1 FROM pallets_mirror WHERE acked_at IS NULL")).toEqual([]);
  });
});

describe("a batch stored without its request", () => {
  const storeKeys = async (entries: Record<string, string>) => {
    for (const [key, value] of Object.entries(entries)) await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [key, value]);
  };

  it.each([
    ["no stored request", {}],
    ["a damaged stored request", { sync_pending_batch: "{garbage" }],
    ["a stored request of another batch", { sync_pending_batch: JSON.stringify({ request: { batchId: "other" }, ceilings: {} }) }],
  ])("with %s reads its records again by the stored ceilings and sends them under the stored id", async (_name, extra) => {
    await addScans(db, 1, 5);
    const ids = await db.all<{ id: number }>("SELECT id FROM outbox ORDER BY id");
    await storeKeys({ sync_pending_batch_id: "stored-id", sync_pending_ceiling: String(ids[2]!.id), sync_pending_box_ceiling: "not a number", ...extra });
    await addClosedBox(db, "box-1", at(0));
    const h = engine();
    await nudged(h);
    const sent = bodies();
    expect(sent[0]).toMatchObject({ batchId: "stored-id", exceptions: [], pallets: [] });
    expect(sent[0]!.items.map((i: any) => i.raw)).toEqual([rawOf(1), rawOf(2), rawOf(3)]);
    // An absent box ceiling reads without a bound.
    expect(sent[0]!.boxes.map((b: any) => b.boxId)).toEqual(["box-1"]);
    expect(sent[1]!.items.map((i: any) => i.raw)).toEqual([rawOf(4), rawOf(5)]);
    expect(h.last().pending).toBe(0);
  });

  it("whose records are all gone has its keys deleted and sends nothing", async () => {
    await storeKeys({ sync_pending_batch_id: "stored-id", sync_pending_ceiling: "5", sync_pending_box_ceiling: "0" });
    const h = engine();
    await nudged(h);
    expect(posts()).toEqual([]);
    expect(await db.all("SELECT key FROM station_meta WHERE key LIKE 'sync_pending_%'")).toEqual([]);
  });
});

describe("scans and box exceptions", () => {
  it("sends a box exception older than the first scan alone first, and the scans in the next batch", async () => {
    await addScans(db, 10, 2);
    await addBoxException(db, "box-1", at(5));
    const h = engine();
    await nudged(h);
    const sent = bodies();
    expect(sent.map((b) => [b.items.length, b.exceptions.length])).toEqual([
      [0, 1],
      [2, 0],
    ]);
    expect(h.last().pending).toBe(0);
  });
});

describe("the server's answer", () => {
  it.each<[string, Omit<FaultRule, "path">]>([
    ["without alreadyApplied", { body: { applied: 1 } }],
    ["without applied", { body: { alreadyApplied: false } }],
    ["with applied as a text", { body: { applied: "1", alreadyApplied: false } }],
    ["that is a list", { body: [] }],
    ["that is a text", { body: "ok" }],
    ["that is an HTML page", { html: true, status: 200 }],
    ["that does not parse", { malformed: true, status: 200 }],
    ["of a proxy's 502 page", { html: true, status: 502 }],
  ])("%s fails the batch, keeps the outbox and retries after 2 s", async (_name, rule) => {
    await addScans(db, 1, 1);
    fault({ ...rule, times: 1 });
    const h = engine();
    await nudged(h);
    expect(await outboxCount()).toBe(1);
    await advance(h, 1_999);
    expect(posts()).toHaveLength(1);
    await advance(h, 1);
    expect(posts()).toHaveLength(2);
    expect(await outboxCount()).toBe(0);
  });

  it("ignores malformed conflicts, denials and serial blocks and applies the well-formed ones", async () => {
    await addScans(db, 1, 1);
    const goodConflict = { codeHash: "c".repeat(64), winningTerminalId: null, winningScannedAt: at(1) };
    const goodDenial = { recordKind: "item", recordIndex: 0, shiftId: "shift-1", code: "policy_mismatch" };
    bo.control.sync.script({
      route: "scans",
      extra: {
        conflicts: [
          null,
          "c",
          { codeHash: 7, winningTerminalId: null, winningScannedAt: at(1) },
          { codeHash: "d", winningTerminalId: 3, winningScannedAt: at(1) },
          { codeHash: "e", winningTerminalId: null, winningScannedAt: "not a time" },
          goodConflict,
        ],
        denied: [{ recordKind: "scan", recordIndex: 0, shiftId: "s", code: "policy_mismatch" }, { ...goodDenial, recordIndex: -1 }, goodDenial],
        ssccBlock: { issuerPrefix: 4607001234, extensionDigit: 0, fromSerial: 0, toSerial: 9 },
      },
    });
    const h = engine();
    await nudged(h);
    expect(await outboxCount()).toBe(0);
    expect(h.last().conflicts).toBe(1);
    expect(await db.all("SELECT code_hash, winning_terminal_id FROM conflicts_mirror")).toEqual([{ code_hash: goodConflict.codeHash, winning_terminal_id: null }]);
    expect(JSON.parse((await meta("sync_last_recovery_denied"))!)).toEqual({ batchId: bodies()[0]!.batchId, denied: [goodDenial] });
    expect(await db.all("SELECT * FROM sscc_pool")).toEqual([]);
  });

  it("hands a serial block to the pool, and a block that does not fit its prefix is left out without failing the batch", async () => {
    await addScans(db, 1, 2);
    bo.control.sync.script({ route: "scans", extra: { ssccBlock: { issuerPrefix: "4607001234", extensionDigit: 0, fromSerial: 0, toSerial: 1_000_000 } } });
    const h = engine();
    await nudged(h);
    expect(await outboxCount()).toBe(0);
    expect(await db.all("SELECT * FROM sscc_pool")).toEqual([]);

    await addScans(db, 3, 1);
    bo.control.sync.script({ route: "scans", extra: { ssccBlock: { issuerPrefix: "4607001234", extensionDigit: 0, fromSerial: 0, toSerial: 499, consumedThroughSerial: 99 } } });
    await nudged(h);
    expect(await countSsccSerialsLeft(db, "4607001234", 0)).toBe(400);
    expect(h.last().serialsLeft).toBe(400);
    // The next batch reports what is left.
    await addScans(db, 4, 1);
    await nudged(h);
    expect(bodies().at(-1)!.serialsLeft).toBe(400);
  });

  it("moves a conflicting code out of a box that is still open", async () => {
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('open-box', 'shift-1', ?)", [at(0)]);
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, 'shift-1', 'g', 's', ?, 'open-box')", [
      "f".repeat(64),
      at(1),
    ]);
    await addScans(db, 1, 1);
    bo.control.sync.script({ route: "scans", extra: { conflicts: [{ codeHash: "f".repeat(64), winningTerminalId: "term-9", winningScannedAt: at(0) }] } });
    const h = engine();
    await nudged(h);
    expect(await db.all("SELECT box_id FROM codes_mirror WHERE code_hash = ?", ["f".repeat(64)])).toEqual([{ box_id: null }]);
    expect(h.last().conflicts).toBe(1);
    expect(await db.all("SELECT winning_terminal_id FROM conflicts_mirror")).toEqual([{ winning_terminal_id: "term-9" }]);
  });
});

describe("retries", () => {
  it("wait 2 s doubling to 60 s; a success brings the delay back to 2 s", async () => {
    await addScans(db, 1, 1);
    fault({ status: 503, times: 7 });
    const h = engine();
    await nudged(h);
    for (const delay of [2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]) {
      const before = posts().length;
      await advance(h, delay - 1);
      expect(posts()).toHaveLength(before);
      await advance(h, 1);
      expect(posts()).toHaveLength(before + 1);
    }
    expect(await outboxCount()).toBe(0);

    await addScans(db, 2, 1);
    fault({ status: 500, times: 1 });
    await nudged(h);
    await advance(h, 1_999);
    expect(await outboxCount()).toBe(1);
    await advance(h, 1);
    expect(await outboxCount()).toBe(0);
  });

  it("a nudge while a retry waits does nothing", async () => {
    await addScans(db, 1, 1);
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);
    await nudged(h);
    expect(posts()).toHaveLength(1);
  });
});

describe("the stuck flag", () => {
  it("rises after 900 s without a delivered batch while work is pending, and falls with the next delivery", async () => {
    let clock = BASE_TIME;
    await addScans(db, 0, 1);
    fault({ status: 500 });
    const h = engine({ now: () => clock });
    await nudged(h);
    expect(h.last()).toMatchObject({ pending: 1, stuck: false, lastSuccessAt: null });

    clock += 899_999;
    await advance(h, 2_000);
    expect(h.last().stuck).toBe(false);
    clock += 1;
    await advance(h, 4_000);
    expect(h.last().stuck).toBe(true);

    bo.control.clearFaults();
    await advance(h, 8_000);
    expect(h.last()).toMatchObject({ pending: 0, stuck: false, lastSuccessAt: clock });
  });

  it("rises at the first delivery a server that forgot this station refuses, stays up through its retries, and falls with the next delivery", async () => {
    await addScans(db, 1, 3);
    const h = engine();
    await nudged(h);
    expect(h.last()).toMatchObject({ pending: 0, stuck: false });

    // The server restarted and knows no station: every call is a 401 without the revoked code.
    await bo.control.reset({ ...syncSeed(), devices: [] });
    await addScans(db, 4, 3);
    await nudged(h);
    expect(posts().map((p) => p.status)).toEqual([401]);
    expect(h.last()).toMatchObject({ pending: 3, stuck: true });
    expect(generation.sealed).toBe(false);
    for (const delay of [2_000, 4_000, 8_000]) {
      await advance(h, delay);
      expect(h.last()).toMatchObject({ pending: 3, stuck: true });
    }
    expect(posts().map((p) => p.status)).toEqual([401, 401, 401, 401]);

    await bo.control.reset(syncSeed());
    await advance(h, 16_000);
    expect(h.last()).toMatchObject({ pending: 0, stuck: false });
  });

  it("stays down with nothing pending, however long ago the last success was", async () => {
    let clock = BASE_TIME;
    const h = engine({ now: () => clock });
    await nudged(h);
    clock += 10 * 900_000;
    await nudged(h);
    expect(h.last()).toMatchObject({ pending: 0, stuck: false });
  });
});

describe("pausing", () => {
  it("sends nothing while paused (a label print blocks), cancels a waiting retry, and delivers on resume", async () => {
    await addScans(db, 1, 2);
    fault({ status: 500, times: 1 });
    const h = engine();
    await nudged(h);
    await h.engine.pauseAndWaitForIdle();
    await advance(h, 60_000);
    await nudged(h);
    expect(posts()).toHaveLength(1);

    await resumed(h);
    expect(posts()).toHaveLength(2);
    expect(await outboxCount()).toBe(0);
  });

  it("a pause during a request leaves the batch pending; the resumed run resends it under the same id", async () => {
    await addScans(db, 1, 2);
    const h = engine();
    h.engine.nudge();
    await bo.control.waitForRequest({ method: "POST", path: "/station/scans" });
    h.engine.pause();
    await h.engine.idle();
    // The server took it, but the paused run writes nothing.
    expect(await outboxCount()).toBe(2);
    await resumed(h);
    expect(bodies().map((b) => b.batchId)).toEqual([bodies()[0]!.batchId, bodies()[0]!.batchId]);
    expect(await outboxCount()).toBe(0);
    expect(bo.control.sync.items()).toHaveLength(2);
  });
});

describe("a revoked credential", () => {
  it("stops the engine once and reports it once", async () => {
    await addScans(db, 1, 1);
    bo.control.revokeDevice(DEVICE);
    const rejected = vi.fn();
    const h = engine({}, rejected);
    await nudged(h);
    expect(posts().map((p) => p.status)).toEqual([401]);
    expect(rejected).toHaveBeenCalledTimes(1);
    expect(rejected.mock.calls[0]![0]).toMatchObject({ machineId: MACHINE, generation });
    expect(generation.sealed).toBe(true);

    await nudged(h);
    await advance(h, 120_000);
    await resumed(h);
    expect(posts()).toHaveLength(1);
    expect(rejected).toHaveBeenCalledTimes(1);
    expect(await outboxCount()).toBe(1);
  });

  it("met on a shift closure stops the engine too", async () => {
    await db.run(
      `INSERT INTO shift_close_outbox (event_id, shift_id, device_id, operator_id, product_id, product_name, actual_qty, closed_box_count, closed_at)
VALUES ('e-1', 'shift-1', 'd', 'op-1', 'p-1', 'Milk', 0, 0, ?)`,
      [at(0)],
    );
    bo.control.revokeDevice(DEVICE);
    const rejected = vi.fn();
    const h = engine({ client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }) }, rejected);
    await nudged(h);
    expect(rejected).toHaveBeenCalledTimes(1);
    await advance(h, 60_000);
    expect(posts("/station/shift-closures")).toHaveLength(1);
  });
});

describe("shift closures", () => {
  const closure = (eventId: string, shiftId: string) =>
    db.run(
      `INSERT INTO shift_close_outbox (event_id, shift_id, device_id, operator_id, product_id, product_name, planned_qty_snapshot, actual_qty, closed_box_count, reason_code, closed_at)
VALUES (?, ?, 'd', 'op-1', 'p-1', 'Milk', 10, 9, 1, 'planned_quantity_error', ?)`,
      [eventId, shiftId, at(0)],
    );
  const shift = (id: string) => db.run("INSERT INTO shift_mirror (id, status, mode, product_id) VALUES (?, 'active', 'production', 'p-1')", [id]);

  it("are delivered before the scans; an accepted one closes its shift and goes", async () => {
    await shift("shift-1");
    await closure("e-1", "shift-1");
    await addScans(db, 1, 1);
    const h = engine();
    await nudged(h);
    // The deliveries, in order; the follow-ups after them are not this test's.
    const followUps = new Set(["/station/conflicts/status", "/station/codes/releases", "/station/boxes/reconciliation"]);
    const posted = bo.control.requests({ method: "POST" }).map((r) => r.path);
    expect(posted.filter((path) => !followUps.has(path))).toEqual(["/station/shift-closures", "/station/scans"]);
    expect(bodies("/station/shift-closures")).toEqual([
      {
        eventId: "e-1",
        shiftId: "shift-1",
        operatorId: "op-1",
        plannedQtySnapshot: 10,
        actualQty: 9,
        closedBoxCount: 1,
        reasonCode: "planned_quantity_error",
        closedAt: at(0),
      },
    ]);
    expect(await db.all("SELECT status FROM shift_mirror")).toEqual([{ status: "closed" }]);
    expect(await db.all("SELECT * FROM shift_close_outbox")).toEqual([]);
    expect(h.last().pending).toBe(0);
  });

  it("a conflict marks the closure and it is not sent again", async () => {
    await fetch(`${bo.url}/station/shift-closures`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-api-key": OTHER_KEY },
      body: JSON.stringify({ eventId: "e-other", shiftId: "shift-2", actualQty: 1, closedBoxCount: 0, closedAt: at(0) }),
    });
    await shift("shift-2");
    await closure("e-2", "shift-2");
    const h = engine();
    await nudged(h);
    expect(await db.all("SELECT state, conflict_code FROM shift_close_outbox")).toEqual([{ state: "conflict", conflict_code: "multiple_devices" }]);
    expect(await db.all("SELECT status FROM shift_mirror")).toEqual([{ status: "active" }]);
    await nudged(h);
    expect(posts("/station/shift-closures")).toHaveLength(2);
  });

  it("an answer without a known outcome fails the run and is retried", async () => {
    await shift("shift-1");
    await closure("e-1", "shift-1");
    fault({ body: { outcome: "maybe" }, times: 1 }, "/station/shift-closures");
    const h = engine();
    await nudged(h);
    expect(await db.all("SELECT state FROM shift_close_outbox")).toEqual([{ state: "pending" }]);
    await advance(h, 2_000);
    expect(await db.all("SELECT * FROM shift_close_outbox")).toEqual([]);
  });
});

describe("a box closing while a run delivers its scans", () => {
  const stationCounts = async (sql: string) => new Map((await db.all<{ id: string; n: number }>(sql)).map((r) => [r.id, Number(r.n)]));
  const boxCodes = () => stationCounts("SELECT box_id AS id, COUNT(*) AS n FROM codes_mirror WHERE box_id IS NOT NULL GROUP BY box_id");
  const palletBoxes = () => stationCounts("SELECT pallet_id AS id, COUNT(*) AS n FROM boxes_mirror WHERE pallet_id IS NOT NULL AND closed_at IS NOT NULL GROUP BY pallet_id");

  // The client of the real server, with something the station does while
  // the n-th batch is on its way.
  function clientDoing(during: Map<number, () => Promise<void>>) {
    const real = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }, { credentialBoundary: { machineId: MACHINE, generation } });
    let n = 0;
    const client: typeof real = {
      ...real,
      async post(path, body) {
        if (path === "/station/scans") await during.get(++n)?.();
        return real.post(path, body);
      },
    };
    return client;
  }

  async function drainAll(h: Harness): Promise<void> {
    for (let i = 0; i < 5 && (await outboxCount()) > 0; i++) await nudged(h);
    await nudged(h);
  }

  it.each([
    ["its last scans arrive after the run's bounds were taken", 10, 2, false],
    ["the batch limit leaves its last scans for the next batch", 110, 0, true],
  ])("sends the close only with or after every scan of the box when %s", async (_name, before, during, closedBeforeRun) => {
    await addOpenBox(db, "box-1", at(0));
    await addScans(db, 1, before, "box-1");
    const close = async () => {
      await addScans(db, before + 1, during, "box-1");
      await closeOpenBox(db, "box-1", at(before + during + 1));
    };
    if (closedBeforeRun) await close();
    const h = engine({ client: clientDoing(new Map(closedBeforeRun ? [] : [[1, close]])) });
    await drainAll(h);
    expect(await outboxCount()).toBe(0);
    expect(bo.control.sync.boxes().map((b) => b.record.boxId)).toEqual(["box-1"]);
    expect(containersClosedShort(bo.control.sync.batches(), await boxCodes())).toEqual([]);
    expect((await boxCodes()).get("box-1")).toBe(before + during);
  });

  it("sends a pallet's close only with or after every box on it", async () => {
    await db.run(
      "INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at) VALUES ('pallet-1', 'shift-1', 'term-1', ?)",
      [at(0)],
    );
    await addOpenBox(db, "box-1", at(0), "pallet-1");
    await addScans(db, 1, 3, "box-1");
    const h = engine({
      client: clientDoing(
        new Map([
          [
            1,
            async () => {
              await addScans(db, 4, 1, "box-1");
              await closeOpenBox(db, "box-1", at(5));
              await db.run("UPDATE pallets_mirror SET sscc = '011111111111111111', closed_at = ?, closed_by = 'op-1' WHERE pallet_id = 'pallet-1'", [at(6)]);
            },
          ],
        ]),
      ),
    });
    await drainAll(h);
    expect(await outboxCount()).toBe(0);
    expect(bo.control.sync.pallets().map((p) => p.record.palletId)).toEqual(["pallet-1"]);
    expect(containersClosedShort(bo.control.sync.batches(), await boxCodes(), await palletBoxes())).toEqual([]);
  });
});
