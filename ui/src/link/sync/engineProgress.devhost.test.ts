// @vitest-environment node
// The engine's shift progress with its real parts: the back-office test
// server counting what stations delivered, the station's server client and
// the real database of the development host. The engine's clock is the
// test's, so the cache's pauses are driven by it; no timer is waited on.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { patience } from "../../../test/patience";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { createCredentialGeneration } from "../credentialGeneration";
import {
  computeShiftProgress,
  createSyncEngine,
  createSyncEngineHolder,
  SHIFT_PROGRESS_NOT_FOUND_MS,
  SHIFT_PROGRESS_REFRESH_MS,
  shiftProgressPath,
  type SyncEngine,
  type SyncEngineHolder,
  type SyncState,
} from ".";
import { BASE_TIME, KEY, MACHINE, OTHER_KEY, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;
let now = BASE_TIME;
let engines: SyncEngine[] = [];
let holders: SyncEngineHolder[] = [];

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
  now = BASE_TIME;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(async () => {
  for (const h of holders) {
    const current = h.current();
    h.close();
    await current?.idle();
  }
  for (const e of engines) e.stop();
  await Promise.all(engines.map((e) => e.idle()));
  engines = [];
  holders = [];
  vi.restoreAllMocks();
});

const client = () => createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY });
const gets = (shiftId = "shift-1") => bo.control.requests({ method: "GET", path: shiftProgressPath(shiftId) }).length;

function engine(): { engine: SyncEngine; states: SyncState[] } {
  const states: SyncState[] = [];
  const made = createSyncEngine({
    exec: db,
    client: client(),
    machineId: MACHINE,
    onState: (s) => states.push(s),
    credentialGeneration: createCredentialGeneration(KEY),
    now: () => now,
  });
  engines.push(made);
  return { engine: made, states };
}

// Accepted scans of shift-1 delivered straight to the server by a station.
async function deliver(key: string, batchId: string, from: number, count: number): Promise<void> {
  const items = Array.from({ length: count }, (_, i) => ({
    shiftId: "shift-1",
    terminalId: "t",
    raw: `raw-${from + i}`,
    verdict: "ok",
    scannedAt: new Date(BASE_TIME).toISOString(),
    code: { codeHash: (from + i).toString(16).padStart(64, "0"), gtin14: "04601234567893", serial: `S${from + i}` },
    boxId: null,
    operatorId: "op-1",
  }));
  const res = await fetch(`${bo.url}/station/scans`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: JSON.stringify({ batchId, items, serialsLeft: 0 }),
  });
  expect(res.status).toBe(200);
}

describe("the sync engine's shift progress", () => {
  it("publishes the watched shift's progress after a run: 80 on the line, 30 here, 32 local → 82 and 32", async () => {
    await deliver(KEY, "here", 1, 30);
    await deliver(OTHER_KEY, "there", 100, 20);
    bo.control.codes.setOtherUnits("shift-1", 30);
    const { engine: e, states } = engine();
    await e.reconcileNow();
    // Nothing is watched: no request, no progress.
    expect(gets()).toBe(0);
    expect(states.at(-1)!.shiftProgress).toBeNull();

    e.watchShiftProgress("shift-1");
    await e.reconcileNow();
    expect(gets()).toBe(1);
    const snapshot = states.at(-1)!.shiftProgress;
    expect(snapshot).toMatchObject({ shiftId: "shift-1", acceptedUnits: 80, deviceAcceptedUnits: 30, fetchedAt: new Date(BASE_TIME).toISOString() });
    expect(computeShiftProgress({ shiftId: "shift-1", snapshot, local: 32, plannedQty: null, nowMs: now })).toMatchObject({
      scope: "all",
      total: 82,
      terminal: 32,
      othersAsOf: null,
    });

    // Watching no shift publishes at once, without the progress.
    const before = states.length;
    e.watchShiftProgress(null);
    await vi.waitFor(() => expect(states.length).toBe(before + 1), patience);
    expect(states.at(-1)!.shiftProgress).toBeNull();
  });

  it("after a 404 asks nothing for 600,000 ms of its clock, however often it runs", async () => {
    bo.control.codes.setOtherUnits("shift-1", 4);
    const { engine: e, states } = engine();
    e.watchShiftProgress("unknown-shift");
    await e.reconcileNow();
    expect(gets("unknown-shift")).toBe(1);
    expect(states.at(-1)!.shiftProgress).toBeNull();

    e.watchShiftProgress("shift-1");
    let waited = 0;
    while (waited + SHIFT_PROGRESS_REFRESH_MS < SHIFT_PROGRESS_NOT_FOUND_MS) {
      now += SHIFT_PROGRESS_REFRESH_MS;
      waited += SHIFT_PROGRESS_REFRESH_MS;
      await e.reconcileNow();
    }
    now += SHIFT_PROGRESS_NOT_FOUND_MS - waited - 1;
    await e.reconcileNow();
    expect(gets("shift-1") + gets("unknown-shift")).toBe(1);

    now += 1;
    await e.reconcileNow();
    expect(gets("shift-1")).toBe(1);
    expect(states.at(-1)!.shiftProgress).toMatchObject({ shiftId: "shift-1", acceptedUnits: 4 });
  });

  it("a failed progress request is logged and leaves delivery and the earlier snapshot alone", async () => {
    bo.control.codes.setOtherUnits("shift-1", 4);
    const { engine: e, states } = engine();
    e.watchShiftProgress("shift-1");
    await e.reconcileNow();
    bo.control.fault({ method: "GET", path: shiftProgressPath("shift-1"), status: 500, times: 1 });
    now += SHIFT_PROGRESS_REFRESH_MS;
    await e.reconcileNow();
    expect(gets()).toBe(2);
    expect(console.error).toHaveBeenCalledWith("station: shift progress unavailable", expect.anything());
    expect(states.at(-1)!.shiftProgress).toMatchObject({ acceptedUnits: 4 });
  });

  it("the holder keeps the watched shift across engine changes", async () => {
    bo.control.codes.setOtherUnits("shift-1", 6);
    const states: SyncState[] = [];
    const holder = createSyncEngineHolder((s) => states.push(s));
    holders.push(holder);
    // Watched before any engine exists.
    holder.watchShiftProgress("shift-1");
    const inputs = { exec: db, client: client(), machineId: MACHINE, credentialGeneration: createCredentialGeneration(KEY), now: () => now };
    holder.use(inputs);
    await holder.current()!.idle();
    expect(gets()).toBe(1);
    expect(states.at(-1)!.shiftProgress).toMatchObject({ acceptedUnits: 6 });

    // A new generation makes a new engine, which watches the same shift.
    const first = holder.current();
    holder.use({ ...inputs, credentialGeneration: createCredentialGeneration(KEY) });
    expect(holder.current()).not.toBe(first);
    await holder.current()!.idle();
    expect(states.at(-1)!.shiftProgress).toMatchObject({ shiftId: "shift-1", acceptedUnits: 6 });
  });
});
