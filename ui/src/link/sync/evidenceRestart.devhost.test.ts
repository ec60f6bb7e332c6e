// @vitest-environment node
// An evidence post that hangs while the database host is killed: after the
// restart the pinned envelope goes out again under its batch id, exactly
// as it was, and the scans made meanwhile wait for the batches after it.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { startDevhostAt, type KillableDevhost } from "../../../test/killable-devhost";
import { connectDevhost, disconnect, invoke } from "../../bridge";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock } from "../grantClock";
import { OfflineGrantEngine } from "../grants/engine";
import { API_KEY, grantWorldSeed } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { createSyncEngine, type SyncEngine, type SyncState } from ".";
import { EVIDENCE_SCANS_PATH } from "./evidenceBatch";
import { enterStrictShift, guardedScan, plainScan, scanRaw } from "../../../test/fixtures/link/sync/evidenceFixtures";

const MACHINE = "m-1";
let root: string;
let host: KillableDevhost | undefined;
let bo: Backoffice;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "dorvane-evidence-restart-"));
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
});
afterAll(async () => {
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

function station(db: StationDb, states: SyncState[]) {
  const generation = createCredentialGeneration(API_KEY);
  const client = createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: API_KEY }, { credentialBoundary: { machineId: MACHINE, generation } });
  const engine: SyncEngine = createSyncEngine({ exec: db, client, machineId: MACHINE, onState: (s) => states.push(s), credentialGeneration: generation });
  return { generation, client, engine };
}

const posts = () => bo.control.requests({ method: "POST", path: EVIDENCE_SCANS_PATH });

it("sends the same envelope under the same batch id after a restart during a hanging post, although new scans arrived", async () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const states: SyncState[] = [];
  let db = await openHost();
  const first = station(db, states);
  const shift = await enterStrictShift(bo, db, first.client, first.generation);
  for (let n = 1; n <= 3; n++) expect(await guardedScan(shift, n)).toMatchObject({ allow: true });

  bo.control.fault({ path: EVIDENCE_SCANS_PATH, hang: true, times: 1 });
  first.engine.nudge();
  const hung = await bo.control.waitForRequest({ path: EVIDENCE_SCANS_PATH, outcome: "hung" });
  const batchId = JSON.parse(hung.body).batchId as string;
  expect((await db.all("SELECT key FROM station_meta WHERE key = ?", [`offline_grant_evidence_pin:scans:${batchId}`])).length).toBe(1);

  // The host dies with the post in flight.
  first.engine.stop();
  disconnect();
  await host!.stop();
  bo.control.dropHung();
  await first.engine.idle();

  db = await openHost();
  const again = station(db, states);
  const restarted = { ...shift, engine: new OfflineGrantEngine(db, { sampleClock: () => sampleGrantClock(invoke) }) };
  expect(await guardedScan(restarted, 4)).toMatchObject({ allow: true });
  await plainScan(db, 5);
  again.engine.nudge();
  await again.engine.idle();

  const sent = posts();
  expect(sent[1]!.body).toBe(sent[0]!.body);
  expect(sent.map((p) => JSON.parse(p.body).payload.items.map((i: { raw: string }) => i.raw))).toEqual([
    [scanRaw(1), scanRaw(2), scanRaw(3)],
    [scanRaw(1), scanRaw(2), scanRaw(3)],
    [scanRaw(4)],
  ]);
  expect(bo.control.requests({ method: "POST", path: "/station/scans" }).map((p) => JSON.parse(p.body).items[0].raw)).toEqual([scanRaw(5)]);
  expect(bo.control.evidence.events()).toHaveLength(4);
  expect(await db.all("SELECT id FROM outbox")).toEqual([]);
  expect(states.at(-1)).toMatchObject({ pending: 0, stuck: false });
  again.engine.stop();
}, 180_000);

it("stores an evidence batch once, as its pinned envelope, and a restart after a refused post sends that envelope again", async () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const states: SyncState[] = [];
  disconnect();
  await host?.stop();
  rmSync(root, { recursive: true, force: true });
  await bo.control.reset(grantWorldSeed());
  let db = await openHost();
  const first = station(db, states);
  const shift = await enterStrictShift(bo, db, first.client, first.generation);
  for (let n = 1; n <= 3; n++) expect(await guardedScan(shift, n)).toMatchObject({ allow: true });

  bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 503, times: 1 });
  first.engine.nudge();
  await first.engine.idle();
  const [refused] = posts();
  const batchId = JSON.parse(refused!.body).batchId as string;
  // What the retry needs is stored once: the identifier, the mode, the
  // ceilings and the pinned envelope; no second copy of the request.
  const stored = await db.all<{ key: string }>("SELECT key FROM station_meta WHERE key LIKE 'sync_pending%' OR key LIKE 'offline_grant_evidence_%' ORDER BY key");
  expect(stored.map((r) => r.key)).toEqual([
    `offline_grant_evidence_pin:scans:${batchId}`,
    "sync_pending_batch_id",
    "sync_pending_box_ceiling",
    "sync_pending_ceiling",
    "sync_pending_evidence_protocol",
    "sync_pending_exception_ceiling",
    "sync_pending_pallet_ceiling",
    "sync_pending_pallet_exception_ceiling",
    "sync_pending_product_label_ceiling",
  ]);

  first.engine.stop();
  disconnect();
  await host!.stop();

  db = await openHost();
  const again = station(db, states);
  again.engine.nudge();
  await again.engine.idle();

  const sent = posts();
  expect(sent).toHaveLength(2);
  expect(sent[1]!.body).toBe(sent[0]!.body);
  expect(bo.control.evidence.events()).toHaveLength(3);
  expect(await db.all("SELECT id FROM outbox")).toEqual([]);
  expect(await db.all("SELECT key FROM station_meta WHERE key LIKE 'sync_pending%'")).toEqual([]);
  expect(states.at(-1)).toMatchObject({ pending: 0, stuck: false });
  again.engine.stop();
}, 180_000);
