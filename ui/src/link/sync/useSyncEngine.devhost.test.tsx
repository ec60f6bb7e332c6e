// The hook the application root uses, rendered: it publishes the engine's
// state, makes no second engine for the same inputs and stops its engine
// when unmounted. Real database and test server.
import { act, renderHook } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient } from "../api";
import { useSyncEngine, type SyncEngineInputs } from ".";
import { addScans, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
});

it("publishes the state of its engine and stops the engine when unmounted", async () => {
  await addScans(db, 1, 3);
  const inputs: SyncEngineInputs = { exec: db, client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }), machineId: MACHINE };
  const { result, rerender, unmount } = renderHook((props: { inputs: SyncEngineInputs | null }) => useSyncEngine(props.inputs), {
    initialProps: { inputs },
  });
  expect(result.current.state).toMatchObject({ pending: 0, lastSuccessAt: null, stuck: false });
  await act(async () => {
    await result.current.sync.current()!.idle();
  });
  expect(result.current.state.lastSuccessAt).not.toBeNull();
  expect(result.current.state.pending).toBe(0);

  const engine = result.current.sync.current();
  rerender({ inputs: { ...inputs } });
  expect(result.current.sync.current()).toBe(engine);

  unmount();
  await engine!.idle();
  await addScans(db, 4, 1);
  await act(async () => {
    engine!.nudge();
    await engine!.idle();
  });
  expect(bo.control.sync.items()).toHaveLength(3);
});
