// @vitest-environment node
// The device replacement store and its poll on the real SQLite through the
// development host, against the real test server.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { command, configurationPayload, deviceGrant, grantEntry, installPayload, resetGrantStore, taskGrant } from "../../../test/fixtures/store/grantStoreFixtures";
import { applyMigrations } from "../../store/migrations";
import { CHECK, CHECK_SNAPSHOT } from "../../../../backoffice/test/inventoryFixtures";
import { inventoryFixtureEvents, queueEvents } from "../../../test/fixtures/floor/inventory/deliveryFixtures";
import { INVENTORY_TABLES } from "../../../test/fixtures/store/inventoryStoreFixtures";
import { pinInventoryBatch } from "../../floor/inventory/delivery/syncPin";
import { acceptCode, appendEvent, completeJob, labelShift, policyOf, SHIFT as LABEL_SHIFT } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { DEVICE, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";
import {
  ACKNOWLEDGE_PATH,
  beginReplacementDrain,
  createReplacementWatcher,
  INTENT_PATH,
  isReplacementInProgress,
  mayResumeTaskDuringReplacement,
  measureReplacementWork,
  readReplacementDrain,
  recordReplacementClosure,
  sendReadinessReport,
  type ReplacementContext,
  type ReplacementDrainView,
  type ReplacementIntent,
} from ".";

connectedDevhost();
let db: StationDb;
let bo: Backoffice;
let generation: CredentialGeneration;
let ctx: ReplacementContext;
const device = { tenantId: "t-1", deviceId: DEVICE };
const BUILD = "station:1.0.0-test";
const SHIFT_A = "aaaaaaaa-0000-4000-8000-000000000001";
const SHIFT_B = "aaaaaaaa-0000-4000-8000-000000000002";

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(syncSeed());
  await db.run("DELETE FROM device_replacement_drain");
  await resetGrantStore(db);
  await wipeSync(db);
  generation = createCredentialGeneration(KEY);
  ctx = { exec: db, client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }), generation };
});

const plan = () => bo.control.replacement.plan(DEVICE) as ReplacementIntent;
const activeShift = (id: string) => db.run("INSERT INTO shift_mirror (id, status, mode, product_id) VALUES (?, 'active', 'production', 'p-1')", [id]);
const boxIn = (shiftId: string) =>
  db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES (?, ?, '2030-01-01T00:00:00Z')", [`box-${shiftId}`, shiftId]);
const row = async () => (await readReplacementDrain(db))!;

function watcher() {
  const seen = { drains: 0, cancels: 0, views: [] as ReplacementDrainView[] };
  const w = createReplacementWatcher({
    exec: db,
    client: ctx.client,
    generation,
    expectedDevice: device,
    clientBuild: async () => BUILD,
    activeTask: () => null,
    onDrain: () => seen.drains++,
    onCancelled: () => seen.cancels++,
    publish: (v) => seen.views.push(v),
  });
  return { poll: () => w.poll(), seen };
}

describe("a newer intent", () => {
  it.each<[string, (ctx: ReplacementContext) => Promise<unknown>]>([
    ["before any report", async () => undefined],
    ["with a report unacknowledged", async () => {
      const id = bo.control.fault({ path: "/station/device-replacement-readiness", status: 500 });
      await expect(sendReadinessReport(ctx, BUILD)).rejects.toThrow();
      bo.control.removeFault(id);
    }],
  ])("%s is refused, and taken once a report was acknowledged", async (_name, before) => {
    const first = plan();
    await beginReplacementDrain(ctx, first, device, null);
    await before(ctx);
    const newer = plan();
    await expect(beginReplacementDrain(ctx, newer, device, null)).rejects.toThrow("REPLACEMENT_PENDING_REPORT");
    expect((await row()).intentId).toBe(first.intentId);
    const sent = await sendReadinessReport(ctx, BUILD);
    expect(sent?.report.intentId).toBe(first.intentId);
    const begun = await beginReplacementDrain(ctx, newer, device, null);
    expect(begun.began).toBe(true);
    expect(begun.row).toMatchObject({ intentId: newer.intentId, reportSequence: -1, bodyJson: null, acknowledgedAt: null });
  });

  it("the stored intent again changes nothing and drains no second time", async () => {
    plan();
    const w = watcher();
    await w.poll();
    const stored = await row();
    await w.poll();
    expect(w.seen.drains).toBe(1);
    expect(await row()).toMatchObject({ intentId: stored.intentId, storageRevision: stored.storageRevision + 1, reportSequence: 1 });
    const again = await beginReplacementDrain(ctx, JSON.parse(stored.intentJson) as ReplacementIntent, device, null);
    expect(again.began).toBe(false);
    expect(again.row).toEqual(await row());
  });
});

describe("the poll", () => {
  it("sends the report of the stored intent when the server moved on before the first one, then takes the newer intent", async () => {
    const first = plan();
    await beginReplacementDrain(ctx, first, device, null);
    const newer = plan();
    const w = watcher();
    await w.poll();
    expect(bo.control.replacement.reports.map((r) => r.body.intentId)).toEqual([first.intentId]);
    expect(w.seen.views.at(-1)?.drain).toMatchObject({ intentId: first.intentId, reportFailed: false });
    await w.poll();
    expect((await row()).intentId).toBe(newer.intentId);
    expect(w.seen.drains).toBe(1);
    expect(bo.control.replacement.reports.map((r) => r.body.intentId)).toEqual([first.intentId, newer.intentId]);
  });

  it("ends the drain of an intent the server replaced by a newer one and cancelled between two polls", async () => {
    const older = plan();
    const w = watcher();
    await w.poll();
    expect(await row()).toMatchObject({ intentId: older.intentId, state: "draining" });
    plan();
    bo.control.replacement.end(DEVICE, "cancelled");
    await w.poll();
    expect(w.seen.cancels).toBe(1);
    expect(await row()).toMatchObject({ intentId: older.intentId, state: "cancelled", closureAcknowledgedAt: expect.any(String) });
    expect(w.seen.views.at(-1)).toMatchObject({ drain: null });
    expect(await isReplacementInProgress(db)).toBe(false);
    // Later polls hear the same tombstone: nothing fails, nothing is sent again.
    await w.poll();
    expect(w.seen.views.at(-1)).toMatchObject({ drain: null });
    expect(bo.control.replacement.acknowledgements).toHaveLength(1);
  });

  it("records and acknowledges a cancellation, calls it cancelled once, and lets device grants in again", async () => {
    plan();
    const w = watcher();
    await w.poll();
    expect(await isReplacementInProgress(db)).toBe(true);
    bo.control.replacement.end(DEVICE, "cancelled");
    await w.poll();
    await w.poll();
    expect(w.seen.cancels).toBe(1);
    expect(bo.control.replacement.acknowledgements).toHaveLength(1);
    expect(await isReplacementInProgress(db)).toBe(false);
    expect(w.seen.views.at(-1)).toMatchObject({ loaded: true, drain: null });
  });

  it("keeps a closed station in replacement once its closure is acknowledged", async () => {
    plan();
    const w = watcher();
    await w.poll();
    bo.control.replacement.end(DEVICE, "closed");
    await w.poll();
    expect(await row()).toMatchObject({ state: "closed", closureAcknowledgedAt: expect.any(String) });
    expect(w.seen.cancels).toBe(0);
    expect(await isReplacementInProgress(db)).toBe(true);
  });

  it("marks the view failed when the server is away, and keeps the stored report for the next poll", async () => {
    plan();
    const w = watcher();
    await w.poll();
    const stored = await row();
    const id = bo.control.fault({ path: "*", status: 503 });
    await w.poll();
    expect(w.seen.views.at(-1)?.drain?.reportFailed).toBe(true);
    bo.control.removeFault(id);
    expect((await row()).requestId).toBe(stored.requestId);
  });
});

describe("hostile answers", () => {
  const deep = "[".repeat(100_000) + "]".repeat(100_000);
  it.each<[string, Record<string, unknown>]>([
    ["a body that does not parse", { malformed: true }],
    ["an array", { body: [] }],
    ["an active answer without its intent", { body: { version: 1, state: "active" } }],
    ["an intent of wrong types", { body: { version: 1, state: "active", intent: { intentId: 1, preparationId: [], credentialEpoch: "1" } } }],
    ["nesting a hundred thousand deep", { body: { version: 1, state: "active", intent: JSON.parse(deep) as unknown } }],
    ["a body beyond the answer ceiling", { body: { version: 1, state: "none", pad: "x".repeat(5 * 1024 * 1024) } }],
    ["a redirect", { status: 302, body: {} }],
  ])("%s fails the poll, shows the drain as failed and changes nothing", async (_name, rule) => {
    plan();
    const w = watcher();
    await w.poll();
    const stored = await row();
    bo.control.fault({ path: INTENT_PATH, ...rule });
    await w.poll();
    expect(w.seen.views.at(-1)?.drain?.reportFailed).toBe(true);
    expect(await row()).toEqual(stored);
  });
});

describe("closures", () => {
  it.each<[string, (i: ReplacementIntent) => Record<string, unknown>, string]>([
    ["the intent's own revision", (i) => ({ preparationRevision: i.preparationRevision }), "replacement closure intent mismatch"],
    ["another preparation", () => ({ preparationId: "cccccccc-0000-4000-8000-000000000000" }), "replacement closure intent mismatch"],
    ["a close before the request", () => ({ closedAt: "2000-01-01T00:00:00.000Z" }), "replacement closure intent mismatch"],
  ])("refuses a tombstone with %s", async (_name, change, text) => {
    const intent = plan();
    await beginReplacementDrain(ctx, intent, device, null);
    const tombstone = { version: 1 as const, state: "closed" as const, ...intent, preparationRevision: intent.preparationRevision + 1, closedAt: intent.expiresAt };
    const { requestedAt: _r, expiresAt: _e, ...clean } = tombstone;
    await expect(recordReplacementClosure(ctx, { ...clean, ...change(intent) } as never)).rejects.toThrow(text);
    expect((await row()).state).toBe("draining");
  });

  it("raises the install floor above every request made: an earlier device grant and a late install are refused", async () => {
    await command(db, "configuration", 1, configurationPayload({ owner: { ...device, kind: "station", credentialEpoch: 1 } }));
    const intent = plan();
    await beginReplacementDrain(ctx, intent, device, null);
    const tombstone = bo.control.replacement.end(DEVICE, "cancelled");
    const recorded = await recordReplacementClosure(ctx, tombstone);
    expect(recorded.grantInstallFloor).toBe(2);
    await expect(command(db, "install", 2, installPayload({ grants: [grantEntry(taskGrant())] }))).rejects.toThrow("OFFLINE_GRANT_STALE_INSTALL");
    await expect(command(db, "install", 3, installPayload({ grants: [grantEntry(deviceGrant())] }))).rejects.toThrow("REPLACEMENT_DRAIN");
  });
});

describe("resuming work", () => {
  it("lets only the shifts with local work, and the current task, be resumed while draining", async () => {
    await activeShift(SHIFT_A);
    await activeShift(SHIFT_B);
    await boxIn(SHIFT_A);
    const current = { taskId: "bbbbbbbb-0000-4000-8000-000000000009", kind: "shift" as const };
    await beginReplacementDrain(ctx, plan(), device, current);
    expect(await mayResumeTaskDuringReplacement(db, SHIFT_A, "shift")).toBe(true);
    expect(await mayResumeTaskDuringReplacement(db, current.taskId, "shift")).toBe(true);
    expect(await mayResumeTaskDuringReplacement(db, SHIFT_B, "shift")).toBe(false);
    expect(await mayResumeTaskDuringReplacement(db, SHIFT_A, "inventory")).toBe(false);
  });

  it("offers nothing to resume once the replacement is closed", async () => {
    await activeShift(SHIFT_A);
    await boxIn(SHIFT_A);
    const w = watcher();
    plan();
    await w.poll();
    expect(w.seen.views.at(-1)?.drain?.resumeTasks).toEqual([{ taskId: SHIFT_A, kind: "shift" }]);
    bo.control.replacement.end(DEVICE, "closed");
    await w.poll();
    expect((await row()).state).toBe("closed");
    expect(w.seen.views.at(-1)?.drain).toMatchObject({ resumeTasks: [], reportFailed: false });
  });

  it.each<[string, "cancelled" | "closed", string[]]>([
    ["an acknowledged cancel replaces the list", "cancelled", [SHIFT_B]],
    ["an acknowledged close keeps it", "closed", [SHIFT_A]],
  ])("a new intent after %s", async (_name, state, resumable) => {
    await activeShift(SHIFT_A);
    await activeShift(SHIFT_B);
    await boxIn(SHIFT_A);
    const w = watcher();
    plan();
    await w.poll();
    bo.control.replacement.end(DEVICE, state);
    await w.poll();
    await db.run("DELETE FROM boxes_mirror");
    await boxIn(SHIFT_B);
    const next = plan();
    await w.poll();
    expect((await row()).intentId).toBe(next.intentId);
    expect((await row()).resumeTasks.map((t) => t.taskId)).toEqual(resumable);
  });
});

describe("measurements", () => {
  const INVENTORY_STUBS = [
    "CREATE TABLE IF NOT EXISTS inventory_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT)",
    "CREATE TABLE IF NOT EXISTS inventory_repack_boxes_mirror (state TEXT, print_state TEXT)",
    "CREATE TABLE IF NOT EXISTS inventory_conflicts_mirror (state TEXT)",
    "CREATE TABLE IF NOT EXISTS inventory_scan_events_mirror (device_sequence INTEGER)",
    "CREATE TABLE IF NOT EXISTS inventory_terminal_state (next_device_sequence INTEGER)",
  ];

  it("counts every channel in one query, and calls all of them unsupported when one table is missing", async () => {
    const created: string[] = [];
    for (const sql of INVENTORY_STUBS) {
      const table = /EXISTS (\w+)/.exec(sql)![1]!;
      const had = (await db.all("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", [table])).length > 0;
      if (!had) {
        await db.run(sql);
        created.push(table);
      }
    }
    try {
      await activeShift(SHIFT_A);
      await boxIn(SHIFT_A);
      await db.run("INSERT INTO conflicts_mirror (code_hash, winning_scanned_at, detected_at) VALUES ('h', 'x', 'y')");
      const m = await measureReplacementWork(db);
      expect(m.pending.boxes).toBe(1);
      expect(m.pending.scans).toBe(0);
      expect(m.activeTasks).toEqual([{ taskId: SHIFT_A, kind: "shift" }]);
      expect(m.conflicts).toBe(1);
      expect(m.unknownPrints).toBe(0);
      await db.run("ALTER TABLE inventory_conflicts_mirror RENAME TO inventory_conflicts_mirror_away");
      try {
        expect(await measureReplacementWork(db)).toEqual({
          pending: { scans: "unsupported", inventories: "unsupported", shiftClosures: "unsupported", productLabels: "unsupported", boxes: "unsupported", exceptions: "unsupported" },
          conflicts: "unsupported",
          unknownPrints: "unsupported",
          activeTasks: [],
          installedGrants: [],
          highestSequence: 0,
        });
      } finally {
        await db.run("ALTER TABLE inventory_conflicts_mirror_away RENAME TO inventory_conflicts_mirror");
      }
    } finally {
      for (const table of created) await db.run(`DROP TABLE ${table}`);
    }
  });

  it("counts an evidence pin as an exception only until its receipt is stored", async () => {
    const meta = (key: string, value: string) => db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [key, value]);
    const exceptions = async () => (await measureReplacementWork(db)).pending.exceptions;
    const base = await exceptions();
    expect(typeof base).toBe("number");
    try {
      await meta("offline_grant_evidence_pin:scans:b-1", "{}");
      await meta("offline_grant_evidence_pin:shift-close:e-1", "{}");
      expect(await exceptions()).toBe((base as number) + 2);
      await meta("offline_grant_evidence_receipt:scans:b-1", "{}");
      expect(await exceptions()).toBe((base as number) + 1);
      // A receipt of another key leaves the pin waiting.
      await meta("offline_grant_evidence_receipt:shift-close:e-2", "{}");
      expect(await exceptions()).toBe((base as number) + 1);
      await meta("inventory_sync_batch_v1:inv-1", "{}");
      expect(await exceptions()).toBe((base as number) + 2);
    } finally {
      await db.run("DELETE FROM station_meta WHERE key LIKE 'offline_grant_evidence_%' OR key LIKE 'inventory_sync_batch_v1:%'");
    }
  });

  it("refuses an answer eligible with scans unmeasured, and keeps the report unacknowledged", async () => {
    const intent = plan();
    await beginReplacementDrain(ctx, intent, device, null);
    const stored = await (async () => {
      const id = bo.control.fault({ path: "/station/device-replacement-readiness", status: 500, times: 1 });
      await expect(sendReadinessReport(ctx, BUILD)).rejects.toThrow();
      bo.control.removeFault(id);
      return row();
    })();
    bo.control.fault({
      path: "/station/device-replacement-readiness",
      status: 200,
      body: {
        requestId: stored.requestId,
        intentId: intent.intentId,
        receivedAt: "2030-01-01T00:00:00Z",
        unsupportedChannels: ["scans"],
        eligibility: { status: "eligible", reasons: [] },
      },
    });
    await expect(sendReadinessReport(ctx, BUILD)).rejects.toThrow("Unsupported required channels block readiness");
    expect(await row()).toMatchObject({ requestId: stored.requestId, acknowledgedAt: null });
  });
});

describe("a cancelled replacement whose closure the server has not acknowledged", () => {
  it("stays in progress, so no new task starts, until the acknowledgement is stored", async () => {
    await activeShift(SHIFT_A);
    const w = watcher();
    plan();
    await w.poll();
    bo.control.fault({ path: ACKNOWLEDGE_PATH, method: "POST", status: 503, body: { message: "away" }, times: 1 });
    bo.control.replacement.end(DEVICE, "cancelled");
    await w.poll();
    expect(await row()).toMatchObject({ state: "cancelled", closureJson: expect.any(String), closureAcknowledgedAt: null });
    expect(await isReplacementInProgress(db)).toBe(true);
    expect(await mayResumeTaskDuringReplacement(db, SHIFT_A, "shift")).toBe(false);
    expect(await mayResumeTaskDuringReplacement(db, SHIFT_B, "inventory")).toBe(false);
    expect(w.seen.cancels).toBe(0);
    expect(w.seen.views.at(-1)?.drain).not.toBeNull();

    await w.poll();
    expect(await row()).toMatchObject({ state: "cancelled", closureAcknowledgedAt: expect.any(String) });
    expect(await isReplacementInProgress(db)).toBe(false);
    expect(await mayResumeTaskDuringReplacement(db, SHIFT_A, "shift")).toBe(true);
    expect(w.seen.cancels).toBe(1);
  });
});

describe("the counts a readiness report gives for label work", () => {
  const LABEL_TABLES = ["product_label_accept_commands", "validation_occurrences", "codes_mirror", "scan_events_mirror", "outbox", "shift_mirror"];
  const clear = async () => {
    for (const table of LABEL_TABLES) await db.run(`DELETE FROM ${table}`);
  };
  beforeEach(clear);
  afterAll(clear);

  const counts = async () => {
    const m = await measureReplacementWork(db);
    return { scans: m.pending.scans, productLabels: m.pending.productLabels, conflicts: m.conflicts, unknownPrints: m.unknownPrints };
  };
  const accepted = async (verification: "none" | "required") => {
    const policy = policyOf({ verification });
    await labelShift(db, LABEL_SHIFT, "active", policy);
    return acceptCode(db, "M1", { policy });
  };

  it.each<[string, () => Promise<unknown>, Awaited<ReturnType<typeof counts>>]>([
    ["a label accepted and not yet printed: its scan, its queued event and its unfinished job", () => accepted("none"), { scans: 1, productLabels: 2, conflicts: 0, unknownPrints: 0 }],
    [
      "a label whose print is uncertain",
      async () => {
        const job = await accepted("none");
        await appendEvent(db, job, "sending");
        await appendEvent(db, job, "delivery_unknown", { errorCode: "transport_failed" });
      },
      { scans: 1, productLabels: 4, conflicts: 0, unknownPrints: 1 },
    ],
    [
      "a label still being sent",
      async () => appendEvent(db, await accepted("none"), "sending"),
      { scans: 1, productLabels: 3, conflicts: 0, unknownPrints: 1 },
    ],
    [
      "a label printed and done, its events not yet delivered",
      async () => completeJob(db, await accepted("none")),
      { scans: 1, productLabels: 3, conflicts: 0, unknownPrints: 0 },
    ],
    [
      "a label printed and waiting for its scan-back",
      async () => completeJob(db, await accepted("required")),
      { scans: 1, productLabels: 4, conflicts: 0, unknownPrints: 0 },
    ],
    [
      "a label whose code the server turned into a conflict",
      async () => {
        await accepted("none");
        await db.run("UPDATE validation_occurrences SET outcome = 'conflict'");
      },
      { scans: 1, productLabels: 2, conflicts: 1, unknownPrints: 0 },
    ],
  ])("counts %s", async (_what, work, added) => {
    const before = await counts();
    await work();
    const after = await counts();
    const delta = (k: keyof typeof before) => (after[k] as number) - (before[k] as number);
    expect({ scans: delta("scans"), productLabels: delta("productLabels"), conflicts: delta("conflicts"), unknownPrints: delta("unknownPrints") }).toEqual(added);
  });
});

describe("the counts a readiness report gives for inventory work", () => {
  const POINTER_KEY = "active_inventory_floor_task_v1";
  const clear = async () => {
    for (const table of INVENTORY_TABLES.filter((t) => t !== "station_meta")) await db.run(`DELETE FROM ${table}`);
    await db.run("DELETE FROM station_meta WHERE key = ? OR key LIKE 'inventory_sync_%'", [POINTER_KEY]);
  };
  beforeEach(clear);
  afterAll(clear);

  it("counts every queued event, a pinned batch as an exception, and the floor task as active", async () => {
    const before = await measureReplacementWork(db);
    await queueEvents(db, inventoryFixtureEvents(5));
    await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [
      POINTER_KEY,
      JSON.stringify({ inventoryId: CHECK, snapshotId: CHECK_SNAPSHOT, credentialOwnership: "e".repeat(64), activationId: "act-1" }),
    ]);
    const queued = await measureReplacementWork(db);
    expect((queued.pending.inventories as number) - (before.pending.inventories as number)).toBe(5);
    expect(queued.activeTasks).toContainEqual({ taskId: CHECK, kind: "inventory" });
    expect(queued.highestSequence).toBeGreaterThanOrEqual(5);

    // Pinned for delivery, the events are still here and the pin is work held too.
    expect(await pinInventoryBatch(db, (statements) => db.atomic(statements), CHECK, CHECK_SNAPSHOT)).not.toBeNull();
    const pinned = await measureReplacementWork(db);
    expect(pinned.pending.inventories).toBe(queued.pending.inventories);
    expect((pinned.pending.exceptions as number) - (queued.pending.exceptions as number)).toBe(1);
  });
});
