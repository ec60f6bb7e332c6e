// @vitest-environment node
// The application's one engine: made again when its inputs change, nudged
// every 15 s, paused across engine changes. Real database and test server;
// the timers are fake.
import { afterAll, afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { syncRunEnds } from "../../../test/sync-runs";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration } from "../credentialGeneration";
import { createSyncEngineHolder, type SyncEngineHolder, type SyncEngineInputs, type SyncState } from ".";
import { createScanGap } from "./scanGap";
import { addScans, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;
let holder: SyncEngineHolder;
let states: SyncState[];

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  states = [];
  holder = createSyncEngineHolder((s) => states.push(s));
});
afterEach(async () => {
  const engine = holder.current();
  holder.close();
  await engine?.idle();
  vi.useRealTimers();
});

const inputs = (): SyncEngineInputs => ({
  exec: db,
  client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }),
  machineId: MACHINE,
  credentialGeneration: createCredentialGeneration(KEY),
});
const posts = () => bo.control.requests({ method: "POST", path: "/station/scans" });
const settle = () => syncRunEnds(bo, () => undefined, async () => holder.current()?.idle());
const advance = (ms: number) => syncRunEnds(bo, () => vi.advanceTimersByTimeAsync(ms), async () => holder.current()?.idle());

it("starts a run at once and nudges every 15 s; the same inputs keep the engine", async () => {
  await addScans(db, 1, 1);
  const given = inputs();
  holder.use(given);
  await settle();
  expect(posts()).toHaveLength(1);
  const engine = holder.current();
  holder.use({ ...given });
  expect(holder.current()).toBe(engine);

  await addScans(db, 2, 1);
  await advance(14_999);
  expect(posts()).toHaveLength(1);
  await advance(1);
  expect(posts()).toHaveLength(2);
  expect(states.at(-1)!.pending).toBe(0);
});

it("keeps the pause across a new engine, stops the one replaced, and delivers on resume", async () => {
  holder.use(inputs());
  await settle();
  const first = holder.current();
  await holder.pauseAndWaitForIdle();
  await addScans(db, 1, 2);
  holder.use(inputs());
  expect(holder.current()).not.toBe(first);
  await advance(45_000);
  expect(posts()).toHaveLength(0);

  // The replaced engine is stopped: resuming it does nothing.
  first!.resume();
  await first!.idle();
  expect(posts()).toHaveLength(0);

  holder.resume();
  await settle();
  expect(posts()).toHaveLength(1);
  expect(states.at(-1)!.pending).toBe(0);
});

it("makes no engine without inputs and nudges nothing once closed", async () => {
  holder.use(null);
  expect(holder.current()).toBeNull();
  await holder.reconcileNow();
  holder.use(inputs());
  await settle();
  holder.close();
  await addScans(db, 1, 1);
  await advance(60_000);
  expect(posts()).toHaveLength(0);
});

it("holds its engine's writes while a scan is due and stores, posts and clears the batch right after the verdict", async () => {
  await addScans(db, 1, 1);
  let rawWrites = 0;
  const exec: SyncEngineInputs["exec"] = {
    all: (sql, values) => db.all(sql, values),
    run: (sql, values) => ((rawWrites += 1), db.run(sql, values)),
    atomic: (statements) => ((rawWrites += 1), db.atomic(statements)),
  };
  // The stream the holder's engines write around, seen asking for its first gap.
  const gap = createScanGap();
  let asked!: () => void;
  const firstWriteAsked = new Promise<void>((resolve) => (asked = resolve));
  holder.close();
  holder = createSyncEngineHolder((s) => states.push(s), { scanDue: () => gap.scanDue(), write: (w) => (asked(), gap.write(w)) });
  const turn = holder.scanDue();
  await turn.ready();
  holder.use({ ...inputs(), exec });
  const first = await Promise.race([firstWriteAsked.then(() => "asked"), holder.current()!.idle().then(() => "ended")]);
  if (first === "ended") throw new Error(`the run ended without asking for a gap: ${rawWrites} write(s) went to the file, ${posts().length} post(s)`);
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  expect(rawWrites).toBe(0);
  expect(posts()).toHaveLength(0);

  turn.end();
  await settle();
  expect(posts()).toHaveLength(1);
  expect(rawWrites).toBeGreaterThan(0);
  expect(states.at(-1)).toMatchObject({ pending: 0 });
});
