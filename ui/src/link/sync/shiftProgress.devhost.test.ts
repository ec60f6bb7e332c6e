// @vitest-environment node
// The shift progress cache with its real parts: the back-office test server
// counting what stations delivered, the station's server client and the
// real database of the development host. The cache's clock is the test's.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import {
  computeShiftProgress,
  createShiftProgressCache,
  SHIFT_PROGRESS_KEY,
  SHIFT_PROGRESS_NOT_FOUND_MS,
  SHIFT_PROGRESS_REFRESH_MS,
  SHIFT_PROGRESS_STALE_MS,
  shiftProgressPath,
} from ".";
import { BASE_TIME, KEY, MACHINE, OTHER_KEY, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;
let now = BASE_TIME;
const clock = () => now;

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
});

const client = () => createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY });
const gets = (shiftId = "shift-1") => bo.control.requests({ method: "GET", path: shiftProgressPath(shiftId) }).length;
const answerWith = (body: unknown, shiftId = "shift-1") => bo.control.fault({ method: "GET", path: shiftProgressPath(shiftId), body, times: 1 });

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

describe("the shift progress cache", () => {
  it("counts 80 on the line, 30 of them here: with 32 accepted locally the total is 82 and this terminal's 32", async () => {
    await deliver(KEY, "here", 1, 30);
    await deliver(OTHER_KEY, "there", 100, 20);
    bo.control.codes.setOtherUnits("shift-1", 30);
    const cache = createShiftProgressCache(db, client(), clock);
    expect(cache.current()).toBeNull();
    cache.watch("shift-1");
    await cache.refresh();
    const snapshot = cache.current();
    expect(snapshot).toMatchObject({ shiftId: "shift-1", acceptedUnits: 80, deviceAcceptedUnits: 30, fetchedAt: new Date(BASE_TIME).toISOString() });
    expect(computeShiftProgress({ shiftId: "shift-1", snapshot, local: 32, plannedQty: 100, nowMs: now })).toEqual({
      scope: "all",
      total: 82,
      planned: 100,
      planRatio: 0.82,
      terminal: 32,
      othersAsOf: null,
    });
    // Once the snapshot is over 120,000 ms old, the others' figures carry their time.
    const later = now + SHIFT_PROGRESS_STALE_MS + 1;
    expect(computeShiftProgress({ shiftId: "shift-1", snapshot, local: 32, plannedQty: 100, nowMs: later }).othersAsOf).toBe(snapshot!.fetchedAt);
  });

  it("asks at most every 15,000 ms, and at once for a newly watched shift", async () => {
    bo.control.codes.setOtherUnits("shift-1", 1);
    bo.control.codes.setOtherUnits("shift-2", 2);
    const cache = createShiftProgressCache(db, client(), clock);
    await cache.refresh();
    expect(gets()).toBe(0);
    cache.watch("shift-1");
    await cache.refresh();
    now += SHIFT_PROGRESS_REFRESH_MS - 1;
    await cache.refresh();
    expect(gets()).toBe(1);
    now += 1;
    await cache.refresh();
    expect(gets()).toBe(2);
    cache.watch("shift-2");
    await cache.refresh();
    expect(gets("shift-2")).toBe(1);
    expect(cache.current()).toMatchObject({ shiftId: "shift-2", acceptedUnits: 2 });
  });

  it("after a 404 asks nothing for 600,000 ms, whichever shift is watched", async () => {
    bo.control.codes.setOtherUnits("shift-1", 1);
    const cache = createShiftProgressCache(db, client(), clock);
    cache.watch("unknown-shift");
    await cache.refresh();
    expect(gets("unknown-shift")).toBe(1);
    cache.watch("shift-1");
    for (const step of [SHIFT_PROGRESS_REFRESH_MS, 300_000, SHIFT_PROGRESS_NOT_FOUND_MS - SHIFT_PROGRESS_REFRESH_MS - 300_000 - 1]) {
      now += step;
      await cache.refresh();
    }
    expect(gets("shift-1")).toBe(0);
    now += 1;
    await cache.refresh();
    expect(gets("shift-1")).toBe(1);
    expect(cache.current()).toMatchObject({ acceptedUnits: 1 });
  });

  it.each([
    ["this station's units above the line's", { shiftId: "shift-1", acceptedUnits: 10, deviceAcceptedUnits: 11, asOf: "x" }],
    ["another shift named", { shiftId: "shift-2", acceptedUnits: 10, deviceAcceptedUnits: 1, asOf: "x" }],
    ["counts as texts", { shiftId: "shift-1", acceptedUnits: "10", deviceAcceptedUnits: "1", asOf: "x" }],
    ["a nested answer", { shiftId: { shiftId: "shift-1" }, acceptedUnits: 10, deviceAcceptedUnits: 1, asOf: "x" }],
    ["a list", []],
    ["null", null],
  ])("drops an answer with %s, keeping the snapshot it had", async (_name, body) => {
    bo.control.codes.setOtherUnits("shift-1", 5);
    const cache = createShiftProgressCache(db, client(), clock);
    cache.watch("shift-1");
    await cache.refresh();
    const before = cache.current();
    expect(before).toMatchObject({ acceptedUnits: 5 });
    answerWith(body);
    now += SHIFT_PROGRESS_REFRESH_MS;
    await cache.refresh();
    expect(gets()).toBe(2);
    expect(cache.current()).toEqual(before);
  });

  it("drops an answer for a caller no longer current, or one that arrives after the watched shift changed", async () => {
    bo.control.codes.setOtherUnits("shift-1", 5);
    const cache = createShiftProgressCache(db, client(), clock);
    cache.watch("shift-1");
    await cache.refresh(() => false);
    expect(gets()).toBe(1);
    expect(cache.current()).toBeNull();

    // The watched shift changes once the request is out, before its answer is in.
    const real = client();
    const switching = createShiftProgressCache(db, {
      get: <T,>(path: string, displayOnly?: boolean) => {
        const answer = real.get<T>(path, displayOnly);
        switching.watch("shift-2");
        return answer;
      },
    }, clock);
    switching.watch("shift-1");
    await switching.refresh();
    switching.watch("shift-1");
    expect(gets()).toBe(2);
    expect(switching.current()).toBeNull();
  });

  it("passes other errors on, and a failure is no pause", async () => {
    bo.control.codes.setOtherUnits("shift-1", 5);
    bo.control.fault({ method: "GET", path: shiftProgressPath("shift-1"), status: 500, times: 1 });
    const cache = createShiftProgressCache(db, client(), clock);
    cache.watch("shift-1");
    await expect(cache.refresh()).rejects.toMatchObject({ name: "StationApiError", status: 500, message: "Internal Server Error" });
    now += SHIFT_PROGRESS_REFRESH_MS;
    await cache.refresh();
    expect(cache.current()).toMatchObject({ acceptedUnits: 5 });
  });

  it("keeps the snapshot in the database for the next cache, and ignores an unreadable one", async () => {
    bo.control.codes.setOtherUnits("shift-1", 5);
    const first = createShiftProgressCache(db, client(), clock);
    first.watch("shift-1");
    await first.refresh();
    const stored = first.current();

    // Loaded from the database: a fetch that fails leaves it in place.
    const second = createShiftProgressCache(db, client(), clock);
    second.watch("shift-1");
    bo.control.fault({ method: "GET", path: shiftProgressPath("shift-1"), status: 503 });
    await second.refresh().catch(() => undefined);
    expect(second.current()).toEqual(stored);

    for (const value of ["{not json", JSON.stringify({ ...stored, fetchedAt: "never" }), JSON.stringify({ ...stored, deviceAcceptedUnits: 99 })]) {
      await db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES (?, ?)", [SHIFT_PROGRESS_KEY, value]);
      const third = createShiftProgressCache(db, client(), clock);
      third.watch("shift-1");
      await third.refresh().catch(() => undefined);
      expect(third.current()).toBeNull();
    }
  });
});
