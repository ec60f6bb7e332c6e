// The station's sync engine as the application root holds it, with its real
// parts: the development host's database, the station's server client and
// the back-office test server. What the root publishes is what the floor's
// status bar shows.
import { render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createTexts, TextsProvider } from "../../foundation/texts";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { addScans, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { readHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { FloorFrame } from "./FloorFrame";
import type { SyncEngine, SyncState } from "./servicePorts";
import { createStationSyncEngine } from "./stationSync";

connectedDevhost();

let bo: Backoffice;
let db: StationDb;
let engine: SyncEngine | null = null;

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await wipeSync(db);
  await bo.control.reset(syncSeed());
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  engine?.stop();
  engine = null;
  vi.restoreAllMocks();
});

function stationEngine(): SyncEngine {
  engine = createStationSyncEngine({
    db,
    client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }),
    machineId: MACHINE,
    generation: createCredentialGeneration(KEY),
    onCredentialRejected: () => undefined,
  })!;
  return engine;
}

async function floorBar(state: SyncState) {
  const texts = createTexts();
  await texts.changeLanguage("ru");
  render(
    <TextsProvider instance={texts}>
      <FloorFrame
        db={db}
        record={{ machineId: MACHINE, deviceName: "Station" }}
        operatorName="Anna"
        hardware={await readHardwareConfig(db)}
        scanner="keyboard"
        reachability="reachable"
        syncState={state}
        readReconciliationIssues={async () => 0}
        activeTask={null}
        switchState="idle"
        onSwitch={async () => undefined}
        onDismissSwitchError={() => undefined}
        update={null}
        windowControl={null}
      >
        <p>floor</p>
      </FloorFrame>
    </TextsProvider>,
  );
  return { texts };
}

describe("the root's sync state", () => {
  it("carries the last delivery's time and the serials left, as the engine publishes them", async () => {
    await addScans(db, 1, 2);
    bo.control.sync.script({ route: "scans", extra: { ssccBlock: { issuerPrefix: "4607001234", extensionDigit: 0, fromSerial: 0, toSerial: 499, consumedThroughSerial: 99 } } });
    const before = Date.now();
    const sync = stationEngine();
    await sync.reconcileNow!();
    const state = sync.getState();
    expect(state).toMatchObject({ pending: 0, stuck: false, serialsLeft: 400 });
    expect(state.lastSuccessAt).toEqual(expect.any(Number));
    expect(state.lastSuccessAt!).toBeGreaterThanOrEqual(before);
  });

  it("of a server that forgot this station: the floor's status bar says delivery stopped while the server is reachable", async () => {
    await bo.control.reset({ ...syncSeed(), devices: [] });
    await addScans(db, 1, 3);
    const sync = stationEngine();
    await sync.reconcileNow!();
    expect(bo.control.requests({ method: "POST", path: "/station/scans" }).map((r) => r.status)).toEqual([401]);
    expect(sync.getState()).toMatchObject({ pending: 3, stuck: true, lastSuccessAt: null });

    const { texts } = await floorBar(sync.getState());
    const bar = screen.getByRole("banner", { name: texts.t("shell.statusBar") });
    expect(bar).toHaveAttribute("data-connectivity-state", "sync-stuck");
    expect(screen.getByTestId("sync-status")).toHaveTextContent(`3 — ${texts.t("shell.syncStuck")}`);
    expect(texts.t("shell.syncStuck")).toBe("Не отправляется");
  });
});
