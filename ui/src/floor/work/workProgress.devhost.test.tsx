// The work screen's totals band with its real parts: scans written to the
// development host's database as the floor writes them, delivered by the
// real sync engine to the back-office test server, and the line's progress
// the engine then publishes. The band's clock is the test's.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import type { ReactElement } from "react";
import { createTexts, TextsProvider } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { createHardwareBridge } from "../../devices/hardware/hardwareBridge";
import { readHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { idleSyncState, type SyncEngine as StationSyncEngine } from "../../link/sync/enginePort";
import { createStationSyncEngine } from "../../host/root/stationSync";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration, createFloorWorkRegistry } from "../../link/credentialGeneration";
import { createSyncEngine, SHIFT_PROGRESS_STALE_MS, type ShiftProgressSnapshot, type SyncEngine, type SyncState } from "../../link/sync";
import { addScans, BASE_TIME, KEY, MACHINE, syncSeed, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";
import type { ShiftContext } from "../../store/ingest";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { GTIN_A, km } from "../../../test/fixtures/floor/journal/journalFixtures";
import type { ProductionWorkProps } from "../orchestration/screenProps";
import { ProductionWorkScreen } from "./ProductionWorkScreen";
import { createWorkScreen } from "./WorkScreen";
import { createWorkSession } from "./workSession";
import type { WorkSession } from "./workSessionApi";

connectedDevhost();

const SHIFT = "shift-1";
let bo: Backoffice;
let db: StationDb;
let engine: SyncEngine | null = null;
let session: WorkSession | null = null;
let stationEngine: StationSyncEngine | null = null;

beforeAll(async () => {
  installLayoutShims();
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
afterEach(async () => {
  stationEngine?.stop();
  stationEngine = null;
  session?.dispose();
  session = null;
  engine?.stop();
  await engine?.idle();
  engine = null;
  vi.restoreAllMocks();
});

const context: ShiftContext = {
  productId: "p-1",
  gtin14: GTIN_A,
  productName: "Kefir",
  productPrintName: null,
  counterpartyName: null,
  plannedQty: 100,
  number: "SH-1",
  productionDate: null,
  egaisCode: null,
  shelfLifeDays: null,
};

// 30 scans delivered by this station, 50 more units from other stations:
// the server counts 80, 30 of them here.
async function lineProgress(): Promise<ShiftProgressSnapshot> {
  await addScans(db, 1, 30);
  bo.control.codes.setOtherUnits(SHIFT, 50);
  const states: SyncState[] = [];
  engine = createSyncEngine({
    exec: db,
    client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }),
    machineId: MACHINE,
    onState: (s) => states.push(s),
    credentialGeneration: createCredentialGeneration(KEY),
    now: () => BASE_TIME,
  });
  engine.watchShiftProgress(SHIFT);
  await engine.reconcileNow();
  const snapshot = states.at(-1)!.shiftProgress;
  expect(snapshot).toMatchObject({ shiftId: SHIFT, acceptedUnits: 80, deviceAcceptedUnits: 30 });
  return snapshot!;
}

async function inEnglish(ui: ReactElement) {
  const texts = createTexts();
  await texts.changeLanguage("en");
  const view = render(<TextsProvider instance={texts}>{ui}</TextsProvider>);
  return (next: ReactElement) => view.rerender(<TextsProvider instance={texts}>{next}</TextsProvider>);
}

async function show(snapshot: ShiftProgressSnapshot | null, nowMs: number) {
  session = createWorkSession({
    db,
    shiftId: SHIFT,
    terminalId: null,
    currentOperatorId: () => "op-1",
    context,
    record: null,
    issuerPrefix: null,
    boxCapacity: null,
    palletBoxCapacity: null,
    verificationRequired: false,
    printing: { db, settings: async () => ({}) as never, print: null },
    productLabels: null,
    playTone: () => undefined,
    pendingDeliveries: () => 0,
    onLeave: () => undefined,
    log: () => undefined,
  });
  session.start();
  const props = {
    session,
    db,
    shiftId: SHIFT,
    terminalId: null,
    title: "SH-1",
    productName: "Kefir",
    gtin14: GTIN_A,
    counterparty: null,
    plannedQty: 100,
    boxCapacity: null,
    palletBoxCapacity: null,
    scanSource: { start: () => () => undefined },
    printers: [],
    onSetUpPrinter: () => undefined,
    onBackToShifts: () => undefined,
  };
  const rerender = await inEnglish(<ProductionWorkScreen {...props} shiftProgress={snapshot} now={() => nowMs} />);
  return { rerender: (nextSnapshot: ShiftProgressSnapshot | null, at: number) => rerender(<ProductionWorkScreen {...props} shiftProgress={nextSnapshot} now={() => at} />) };
}

const band = () => within(screen.getByTestId("work-product"));

describe("the work screen's totals band", () => {
  it("80 on the line, 30 of them here, 32 accepted here: all terminals 82, this terminal 32; the others' time once their figures are old", async () => {
    const snapshot = await lineProgress();
    await addScans(db, 31, 2);
    const { rerender } = await show(snapshot, BASE_TIME);
    await waitFor(() => expect(band().getByText("82")).toBeInTheDocument());
    expect(band().getByText("In shift · all terminals")).toBeInTheDocument();
    expect(band().getByText("/ 100")).toBeInTheDocument();
    expect(band().getByText("82% of plan · this terminal 32")).toBeInTheDocument();

    // Over 120,000 ms after the fetch the other terminals' figures carry their time instead.
    const later = BASE_TIME + SHIFT_PROGRESS_STALE_MS + 1;
    rerender(snapshot, later);
    const time = new Intl.DateTimeFormat("en-US", { timeStyle: "short" }).format(new Date(snapshot.fetchedAt));
    await waitFor(() => expect(band().getByText(`82% of plan · other terminals as of ${time}`)).toBeInTheDocument());
    expect(band().getByText("82")).toBeInTheDocument();
  });

  it("without the line's figures, or with another shift's, counts this terminal alone", async () => {
    await addScans(db, 1, 32);
    const other: ShiftProgressSnapshot = {
      shiftId: "shift-2",
      acceptedUnits: 80,
      deviceAcceptedUnits: 30,
      asOf: new Date(BASE_TIME).toISOString(),
      fetchedAt: new Date(BASE_TIME).toISOString(),
    };
    const { rerender } = await show(null, BASE_TIME);
    await waitFor(() => expect(band().getByText("32")).toBeInTheDocument());
    expect(band().getByText("In shift · this terminal")).toBeInTheDocument();
    expect(band().getByText("32% of plan")).toBeInTheDocument();
    rerender(other, BASE_TIME);
    expect(band().getByText("32")).toBeInTheDocument();
    expect(band().getByText("In shift · this terminal")).toBeInTheDocument();
  });
});

describe("the work screen in the floor's slot", () => {
  it("watches its shift in the station's engine while it is up and shows what the engine publishes", async () => {
    await addScans(db, 1, 30);
    bo.control.codes.setOtherUnits(SHIFT, 50);
    const generation = createCredentialGeneration(KEY);
    const engine = createStationSyncEngine({
      db,
      client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }),
      machineId: MACHINE,
      generation,
      onCredentialRejected: () => undefined,
    })!;
    stationEngine = engine;
    await engine.reconcileNow!();
    expect(bo.control.requests({ method: "GET", path: `/station/shifts/${SHIFT}/progress` })).toHaveLength(0);

    const Work = createWorkScreen();
    const work = {
      floor: { nudgeTopUp: () => undefined, reportPrintRecovery: () => undefined, leaveShift: () => undefined, auditShift: async () => undefined },
      state: { context, issuerPrefix: null, boxCapacity: null, palletBoxCapacity: null },
      shift: { id: SHIFT, number: "SH-1" },
      props: {
        db,
        record: { deviceId: null },
        operator: { operatorId: "op-1" },
        hardware: await readHardwareConfig(db),
        hardwareBridge: createHardwareBridge(),
        scanSource: { start: () => () => undefined },
        syncEngine: engine,
        floorWork: createFloorWorkRegistry(),
        generation: null,
        onOpenSetup: () => undefined,
      },
    } as unknown as ProductionWorkProps;
    const texts = createTexts();
    await texts.changeLanguage("en");
    const view = render(
      <TextsProvider instance={texts}>
        <Work {...work} />
      </TextsProvider>,
    );
    await waitFor(() => expect(band().getByText("In shift · this terminal")).toBeInTheDocument());

    await engine.reconcileNow!();
    expect(engine.getState().shiftProgress).toMatchObject({ shiftId: SHIFT, acceptedUnits: 80, deviceAcceptedUnits: 30 });
    await waitFor(() => expect(band().getByText("In shift · all terminals")).toBeInTheDocument());
    expect(band().getByText("80")).toBeInTheDocument();
    expect(band().getByText("80% of plan · this terminal 30")).toBeInTheDocument();

    // Gone from the slot, the screen watches no shift: the state carries no progress.
    view.unmount();
    await waitFor(() => expect(engine.getState().shiftProgress).toBeNull());
  });
});

describe("the work screen's nudges of the sync engine", () => {
  // The gate's windows, run by the test: each `closeWindow` ends the one open.
  function windows() {
    const open: Array<() => void> = [];
    return {
      timers: {
        setTimeout: (run: () => void) => open.push(run),
        clearTimeout: () => void open.splice(0),
      },
      open: () => open.length,
      closeWindow: () => open.shift()?.(),
    };
  }

  it("nudges at once for the first scan, gathers a stream into one at the window's end, and sends a gathered one when it goes", async () => {
    const gate = windows();
    let nudges = 0;
    let listener: ((raw: string) => void) | null = null;
    const engine = {
      getState: () => idleSyncState,
      subscribe: () => () => undefined,
      nudge: () => void nudges++,
      stop: () => undefined,
    };
    const Work = createWorkScreen({ nudgeTimers: gate.timers, playTone: () => undefined });
    const work = {
      floor: { nudgeTopUp: () => undefined, reportPrintRecovery: () => undefined, leaveShift: () => undefined, auditShift: async () => undefined },
      state: { context: { ...context, plannedQty: null }, issuerPrefix: null, boxCapacity: null, palletBoxCapacity: null },
      shift: { id: SHIFT, number: "SH-1" },
      props: {
        db,
        record: { deviceId: null },
        operator: { operatorId: "op-1" },
        hardware: await readHardwareConfig(db),
        hardwareBridge: createHardwareBridge(),
        scanSource: { start: (l: (raw: string) => void) => ((listener = l), () => (listener = null)) },
        syncEngine: engine,
        floorWork: createFloorWorkRegistry(),
        generation: null,
        onOpenSetup: () => undefined,
      },
    } as unknown as ProductionWorkProps;
    const texts = createTexts();
    await texts.changeLanguage("en");
    const view = render(
      <TextsProvider instance={texts}>
        <Work {...work} />
      </TextsProvider>,
    );
    await waitFor(() => expect(listener).not.toBeNull());
    // The journal shows an answered scan in the same step that reports it recorded.
    const scanned = async (serials: string[]) => {
      for (const serial of serials) act(() => listener!(km(GTIN_A, serial)));
      const last = serials.at(-1)!;
      await waitFor(() => expect(screen.queryAllByTestId("journal-row")[0]?.textContent ?? "").toContain(last), { timeout: 10_000 });
    };

    await scanned(["NUDGE01"]);
    expect(nudges).toBe(1);
    await scanned(["NUDGE02", "NUDGE03", "NUDGE04"]);
    expect(nudges).toBe(1);
    gate.closeWindow();
    expect(nudges).toBe(2);
    // A window with no scan in it ends with no nudge; the next scan goes at once.
    gate.closeWindow();
    expect(nudges).toBe(2);
    expect(gate.open()).toBe(0);
    await scanned(["NUDGE05"]);
    expect(nudges).toBe(3);

    await scanned(["NUDGE06"]);
    expect(nudges).toBe(3);
    view.unmount();
    expect(nudges).toBe(4);
    expect(gate.open()).toBe(0);
  });
});
