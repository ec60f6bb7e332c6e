// @vitest-environment node
// A backlog larger than one batch while the server fails, across a restart
// of the database host: the stored batch goes out again exactly, under its
// identifier, and the scans made meanwhile wait for the batches after it.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { startDevhostAt, type KillableDevhost } from "../../../test/killable-devhost";
import { connectDevhost, disconnect } from "../../bridge";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration } from "../credentialGeneration";
import { createSyncEngine, type SyncEngine, type SyncState } from ".";
import { addScans, KEY, MACHINE, rawOf, syncSeed } from "../../../test/fixtures/link/sync/syncFixtures";

let root: string;
let host: KillableDevhost | undefined;
let bo: Backoffice;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "dorvane-sync-restart-"));
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
});
afterAll(async () => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  disconnect();
  await host?.stop();
  await bo.close();
  rmSync(root, { recursive: true, force: true });
});

async function openHost(): Promise<StationDb> {
  host = await startDevhostAt(root);
  connectDevhost({ url: host.url, token: host.token });
  const db = createStationDb();
  await applyMigrations(db);
  return db;
}

function engineOn(db: StationDb, states: SyncState[]): SyncEngine {
  const generation = createCredentialGeneration(KEY);
  const client = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }, { credentialBoundary: { machineId: MACHINE, generation } });
  return createSyncEngine({ exec: db, client, machineId: MACHINE, onState: (s) => states.push(s), credentialGeneration: generation });
}

const posts = () => bo.control.requests({ method: "POST", path: "/station/scans" });
const sent = () => posts().map((p) => JSON.parse(p.body) as { batchId: string; items: Array<{ raw: string }> });

it("150 scans while the server answers 500: one stored batch of 100, resent after a restart, then everything in order and once", async () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  let db = await openHost();
  await addScans(db, 1, 150);
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  bo.control.fault({ path: "/station/scans", status: 500 });
  const states: SyncState[] = [];
  let engine = engineOn(db, states);
  engine.nudge();
  await engine.idle();

  const ids = await db.all<{ id: number }>("SELECT id FROM outbox ORDER BY id");
  const stored = await db.all<{ key: string; value: string }>("SELECT key, value FROM station_meta WHERE key LIKE 'sync_pending_%' ORDER BY key");
  expect(Object.fromEntries(stored.map((r) => [r.key, r.value]))).toMatchObject({
    sync_pending_ceiling: String(ids[99]!.id),
    sync_pending_box_ceiling: "0",
    sync_pending_batch_id: sent()[0]!.batchId,
  });

  // Scans made while the batch is pending are not added to it.
  await addScans(db, 151, 10);
  for (const delay of [2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]) {
    const before = posts().length;
    await vi.advanceTimersByTimeAsync(delay - 1);
    await engine.idle();
    expect(posts()).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    await engine.idle();
    expect(posts()).toHaveLength(before + 1);
  }
  const first100 = Array.from({ length: 100 }, (_, i) => rawOf(i + 1));
  expect(sent()).toHaveLength(8);
  for (const body of sent()) {
    expect(body.batchId).toBe(sent()[0]!.batchId);
    expect(body.items.map((i) => i.raw)).toEqual(first100);
  }
  expect(new Set(posts().map((p) => p.body)).size).toBe(1);
  expect(states.at(-1)!.pending).toBe(160);

  // The database host restarts; a new engine finds the stored batch.
  engine.stop();
  await engine.idle();
  disconnect();
  await host!.stop();
  db = await openHost();
  await addScans(db, 161, 5);
  engine = engineOn(db, states);
  engine.nudge();
  await engine.idle();
  expect(sent()).toHaveLength(9);
  expect(posts().at(-1)!.body).toBe(posts()[0]!.body);

  bo.control.clearFaults();
  await vi.advanceTimersByTimeAsync(2_000);
  await engine.idle();
  const all = Array.from({ length: 165 }, (_, i) => rawOf(i + 1));
  expect(bo.control.sync.items().map((i) => i.record.raw)).toEqual(all);
  expect(sent().slice(9).map((b) => b.items.length)).toEqual([100, 65]);
  expect(states.at(-1)).toMatchObject({ pending: 0, stuck: false });
  expect(await db.all("SELECT key FROM station_meta WHERE key LIKE 'sync_pending_%'")).toEqual([]);
  engine.stop();
  // Writing 165 scans one commit each is slow on a loaded machine; the
  // waits inside are all driven by the test.
}, 180_000);
