// The device replacement watcher of the root and the floor's drain screen,
// on the real native side (database, enrolment file) and the test server.
import { act, cleanup, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { until } from "../../../test/waiting";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { createShiftClosePort } from "../../floor/close";
import { floorFor } from "../../floor/orchestration/FloorScreen";
import { stationProductLabelResume } from "../../floor/orchestration/productLabelResume";
import { createStationFloorScreen } from "../../floor/orchestration/stationFloor";
import type { ShiftSummary } from "../../floor/tasks/shiftList";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import {
  EVIDENCE_RECOVERY_KEY,
  INTENT_PATH,
  isReplacementTargetWaiting,
  publishReplacementBoundary,
  READINESS_PATH,
  REPLACEMENT_POLL_MS,
  REPLACEMENT_TARGET_KEY,
  type ExpectedDevice,
  type ReplacementDrainView,
} from "../../link/replacement";
import { OFFLINE_GRANT_REFRESH_MS } from "./offlineGrantRefresh";
import { readOperatorsMirror } from "../../store/roster";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";
import { ApplicationRoot } from "./ApplicationRoot";
import type { RootDeps } from "./deps";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import { productionDeps } from "./productionDeps";
import type { FloorProps, LoginScreenProps } from "./slots";
import { useDeviceReplacement } from "./useDeviceReplacement";

connectedDevhost();
const W = SHIFT_WORLD;
const EVENT = { timeout: 20_000 };
const DEVICE = "d-1";
let bo: Backoffice;

const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }],
  devices: [{ id: DEVICE, tenantId: "t-1", name: "Station 7", lineId: "l-1", apiKey: "device-key" }],
  operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
  ...shiftWorld({ tenantId: "t-1", lineId: "l-1" }, "2026-12-16"),
});

const db = createStationDb();
beforeAll(async () => {
  installLayoutShims();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  await db.run("DELETE FROM device_replacement_drain");
  await configCommands().readConfig().then((fresh) =>
    configCommands().writeConfig({ ...fresh, deviceId: DEVICE, tenantId: "t-1", deviceName: "Station 7", lineName: "Line 1", apiKey: "device-key", serverUrl: bo.url }),
  );
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const intentGets = () => bo.control.requests({ method: "GET", path: INTENT_PATH }).length;
const online = () => act(() => void window.dispatchEvent(new Event("online")));

describe("the watcher", () => {
  function watch(expectedDevice: ExpectedDevice | null = { tenantId: "t-1", deviceId: DEVICE }) {
    const generation = createCredentialGeneration("device-key");
    const client = createStationApiClient({ machineId: "m-1", serverUrl: bo.url, apiKey: "device-key", deviceId: DEVICE });
    const drains: number[] = [];
    const views: ReplacementDrainView[] = [];
    const logged: string[] = [];
    const hook = renderHook(() => {
      const v = useDeviceReplacement({
        exec: db,
        client,
        generation,
        expectedDevice,
        clientBuild: async () => "station:test",
        activeTask: null,
        onCancelled: () => undefined,
        onDrain: () => drains.push(1),
        window,
        log: (message) => void logged.push(message),
      });
      if (views.at(-1) !== v) views.push(v);
      return v;
    });
    return { hook, drains, views, logged, view: () => hook.result.current };
  }

  it.each<[string, ExpectedDevice | null, string | null]>([
    ["without an enrolled device, publishes that no drain is known", null, null],
    ["with a stored record it cannot read, publishes that it failed and goes on without a drain", { tenantId: "t-1", deviceId: DEVICE }, "{not json"],
  ])("%s", async (_name, expected, stored) => {
    if (stored !== null) await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [EVIDENCE_RECOVERY_KEY, stored]);
    try {
      const w = watch(expected);
      await until("a loaded view", w.view, (v) => v.loaded);
      expect(w.view()).toMatchObject({ loaded: true, drain: null });
      if (stored !== null) expect(w.logged).toContain("station: device replacement poll failed");
      w.hook.unmount();
    } finally {
      await db.run("DELETE FROM station_meta WHERE key = ?", [EVIDENCE_RECOVERY_KEY]);
    }
  });

  it("counts no shift the server closed meanwhile: the next report is eligible", async () => {
    const shift = W.shifts.aggregation;
    await db.run("INSERT INTO shift_mirror (id, status, mode, product_id) VALUES (?, 'active', 'production', 'p-1')", [shift]);
    try {
      bo.control.replacement.plan(DEVICE);
      const w = watch();
      await until("the first report", () => bo.control.replacement.reports.length, (n) => n === 1);
      const eligibility = (i: number) => bo.control.replacement.reports[i]!.response.eligibility as { status: string; reasons: string[] };
      expect(eligibility(0).reasons).toContain("active_tasks");
      bo.control.shifts.setStatus(shift, "closed");
      await until("a second report", () => (window.dispatchEvent(new Event("online")), bo.control.replacement.reports.length), (n) => n >= 2);
      expect(bo.control.replacement.reports[1]!.body.activeTasks).toEqual([]);
      expect(eligibility(1)).toEqual({ status: "eligible", reasons: [] });
      w.hook.unmount();
    } finally {
      await db.run("DELETE FROM shift_mirror WHERE id = ?", [shift]);
    }
  });

  it("polls at once, every 15 s and when online again, never while a poll runs", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const w = watch();
    expect(w.view()).toMatchObject({ loaded: false, drain: null });
    // Without a drain a poll publishes three times: before asking, and around the report it has none of.
    await until("the first poll's end", () => w.views.length, (n) => n === 4);
    expect(intentGets()).toBe(1);
    const hang = bo.control.fault({ path: INTENT_PATH, hang: true });
    await act(async () => void vi.advanceTimersByTime(REPLACEMENT_POLL_MS - 1));
    expect(intentGets()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(1));
    await until("the timed poll", intentGets, (n) => n === 2);
    // The hung poll is still running: neither the clock nor the browser starts another.
    online();
    await act(async () => void vi.advanceTimersByTime(REPLACEMENT_POLL_MS));
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(intentGets()).toBe(2);
    const published = w.views.length;
    bo.control.removeFault(hang);
    bo.control.dropHung();
    await until("the failed poll's view", () => w.views.length, (n) => n > published);
    await until("the poll on online", () => (window.dispatchEvent(new Event("online")), intentGets()), (n) => n >= 3);
    w.hook.unmount();
  });

  it("publishes the drain with its counters and calls for the drop once", async () => {
    bo.control.replacement.plan(DEVICE);
    const w = watch();
    await until("the drain view", w.view, (v) => v.drain !== null && bo.control.replacement.reports.length === 1);
    expect(w.view().drain).toMatchObject({ reportFailed: false, resumeTasks: [] });
    expect(w.view().drain!.measurements!.pending.scans).toEqual(bo.control.replacement.reports[0]!.body.pending && (bo.control.replacement.reports[0]!.body.pending as { scans: unknown }).scans);
    await until("a second report", () => (window.dispatchEvent(new Event("online")), bo.control.replacement.reports.length), (n) => n >= 2);
    expect(w.drains).toHaveLength(1);
    w.hook.unmount();
  });
});

describe("the floor's entries while draining", () => {
  const LISTED = "aaaaaaaa-0000-4000-8000-00000000000a";
  const UNLISTED = "aaaaaaaa-0000-4000-8000-00000000000b";
  const summary = (id: string): ShiftSummary => ({
    id,
    number: null,
    productName: null,
    productPrintName: null,
    gtin14: null,
    plannedDate: null,
    productionDate: null,
    plannedQty: null,
    mode: "production",
    palletsEnabled: false,
    status: "active",
    counterpartyName: null,
    productId: null,
  });

  it("refuses a shift the drain does not list and enters a listed one", async () => {
    // A database handle of its own: the floor keeps one orchestrator per handle.
    const own = createStationDb();
    await own.run(
      `INSERT INTO device_replacement_drain (id, intent_id, intent_json, resume_tasks_json, tenant_id, device_id, credential_epoch, credential_ownership)
       VALUES (1, 'i-1', '{}', ?, 't-1', ?, 1, ?)`,
      [JSON.stringify([{ taskId: LISTED, kind: "shift" }]), DEVICE, "a".repeat(64)],
    );
    const props = { db: own, record: { machineId: "m-1", deviceId: DEVICE }, generation: null, client: null, syncEngine: null } as unknown as FloorProps;
    const { floor } = floorFor(props, { shiftClose: createShiftClosePort(own), productLabels: stationProductLabelResume(own) });
    const refused = floor.acquireShiftEntry();
    await expect(floor.enterShift(summary(UNLISTED), refused)).rejects.toThrow(t("replacement.title"));
    refused.release();
    expect(floor.getState().activeShift).toBeNull();
    const lease = floor.acquireShiftEntry();
    await floor.enterShift(summary(LISTED), lease);
    lease.release();
    expect(floor.getState().activeShift?.id).toBe(LISTED);
    floor.leaveShift();
  });
});

describe("the floor while draining", () => {
  function SignInAtOnce({ db: rootDb, onSignedIn, rosterRefresh }: LoginScreenProps) {
    useEffect(() => {
      void (rosterRefresh?.() ?? Promise.resolve())
        .then(() => readOperatorsMirror(rootDb))
        .then((list) => {
          const first = list.find((o) => o.active);
          if (first) onSignedIn(first);
        });
    }, [rootDb, onSignedIn, rosterRefresh]);
    return <main data-screen="login">{t("login.title")}</main>;
  }

  function root(invoke?: (base: RootDeps["invoke"]) => RootDeps["invoke"]) {
    const base = productionDeps();
    const deps: RootDeps = {
      ...base,
      invoke: invoke ? invoke(base.invoke) : base.invoke,
      windowMode: createWindowModeController({ logError: () => undefined }),
      defaultServerOrigin: bo.url,
      log: () => undefined,
      screens: { ...placeholderScreens, Login: SignInAtOnce, Floor: createStationFloorScreen(db) },
    };
    render(<ApplicationRoot deps={deps} />);
  }

  it("gives way to the drain screen, lets the worked shift be resumed under the status line, and drops the line after a cancel", async () => {
    root();
    const card = await waitFor(() => {
      const found = document.querySelector<HTMLElement>(`[data-shift-id="${W.shifts.aggregationWithPallets}"]`);
      expect(found).not.toBeNull();
      return found!;
    }, EVENT);
    act(() => within(card).getByRole("button", { name: t("shifts.open") }).click());
    await waitFor(() => expect(screen.getByTestId("box-readout")).toBeTruthy(), EVENT);
    bo.control.replacement.plan(DEVICE);
    online();
    await screen.findByRole("heading", { name: t("replacement.title") }, EVENT);
    const counters = screen.getByLabelText(t("replacement.counters"));
    expect(within(counters).getByText(t("replacement.channels.scans"))).toBeTruthy();
    await waitFor(() => expect(bo.control.replacement.reports.length).toBeGreaterThan(0), EVENT);
    // Named as the task list names it: by its number.
    const number = (await db.all<{ number: string }>("SELECT number FROM shift_mirror WHERE id = ?", [W.shifts.aggregationWithPallets]))[0]!.number;
    expect(number).toBeTruthy();
    const resume = await screen.findByRole("button", { name: t("replacement.resume", { id: number }) }, EVENT);
    act(() => resume.click());
    await waitFor(() => expect(screen.getByTestId("box-readout")).toBeTruthy(), EVENT);
    const statusLine = () => document.querySelector(".replacement-status-line");
    expect(statusLine()?.textContent).toBe(`${t("replacement.title")} — ${t("replacement.hint")}`);
    const grantCalls = () => bo.control.requests().filter((r) => r.path.startsWith("/station/grants/v1/")).length;
    const before = grantCalls();
    bo.control.replacement.end(DEVICE, "cancelled");
    // No `online` event here (it would run the grant refresh by itself): the
    // timed poll acknowledges the cancellation, which restarts the refresh.
    await waitFor(() => expect(statusLine()).toBeNull(), { timeout: REPLACEMENT_POLL_MS * 3 });
    await waitFor(() => expect(grantCalls()).toBeGreaterThan(before), EVENT);
    expect(bo.control.replacement.acknowledgements).toHaveLength(1);
    expect(bo.control.requests({ method: "POST", path: READINESS_PATH }).length).toBeGreaterThan(0);
  });

  it("starts the six-hour grant refresh over once a cancellation is acknowledged", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    bo.control.replacement.plan(DEVICE);
    // A refresh run asks for the version first, synchronously where its timer fires.
    let runs = 0;
    root((base) => (command, args) => {
      if (command === "plugin:app|version" && new Error().stack?.includes("runOfflineGrantRefresh")) runs++;
      return base(command, args);
    });
    const heading = () => screen.queryByRole("heading", { name: t("replacement.title") });
    await until("the drain screen", heading, (h) => h !== null);
    bo.control.replacement.end(DEVICE, "cancelled");
    // The timed polls go on until one acknowledges the cancellation, at most
    // minutes after the start, however long the first poll takes.
    const before = runs;
    let advanced = 0;
    await until(
      "the acknowledged cancellation and its refresh",
      () => {
        act(() => void vi.advanceTimersByTime(REPLACEMENT_POLL_MS));
        advanced += REPLACEMENT_POLL_MS;
        return [bo.control.replacement.acknowledgements.length, runs - before];
      },
      ([acks, more]) => acks === 1 && more === 1,
    );
    await until("the task list", heading, (h) => h === null);
    expect(advanced).toBeLessThan(OFFLINE_GRANT_REFRESH_MS / 2);
    const firedWithin = (ms: number) => {
      let fired = 0;
      act(() => {
        const start = runs;
        vi.advanceTimersByTime(ms);
        fired = runs - start;
      });
      return fired;
    };
    // Six hours after the start nothing runs; six hours after the cancellation the refresh does.
    expect(firedWithin(OFFLINE_GRANT_REFRESH_MS - advanced)).toBe(0);
    expect(firedWithin(advanced)).toBe(1);
  });

  describe("on a new device waiting for its boundary", () => {
  const START = Date.parse("2030-03-01T08:00:00.000Z");
  const SPAN = 10 * 60_000;

  it("starts work within a poll once the server's clock has passed the boundary, with nothing else happening", async () => {
    bo.control.setTime(START, { frozen: true });
    const fence = bo.control.replacement.placeBoundary(DEVICE, SPAN, bo.control.grantIssuer.epochOf(DEVICE));
    await publishReplacementBoundary(db, {
      deviceId: DEVICE,
      deviceName: "Station 7",
      tenantId: "t-1",
      organizationName: "Org",
      apiKey: "device-key",
      serverUrl: bo.url,
      operators: [],
      replacement: fence,
    });
    try {
      vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
      root();
      const waiting = () => screen.queryByRole("heading", { name: t("replacement.waitingTitle") });
      await until("the waiting screen", waiting, (h) => h !== null);
      const configurations = () => bo.control.requests({ method: "POST", path: "/station/grants/v1/configuration" }).length;
      await until("the grant configuration at start", configurations, (n) => n >= 1);
      bo.control.advanceTime(SPAN);
      // Only the replacement poll's timer moves: no `online` event, no other
      // refresh. A poll that finds an earlier one still running is skipped,
      // so the timer goes on until the list stands, a few polls at most.
      let polls = 0;
      await until(
        "the task list",
        () => {
          act(() => void vi.advanceTimersByTime(REPLACEMENT_POLL_MS));
          polls++;
          return document.querySelector(`[data-shift-id="${W.shifts.aggregationWithPallets}"]`);
        },
        (card) => card !== null,
        { show: () => `no card after ${polls} polls; ${configurations()} configuration requests` },
      );
      expect(polls * REPLACEMENT_POLL_MS).toBeLessThan(SPAN);
      expect(waiting()).toBeNull();
      expect(await isReplacementTargetWaiting(db)).toBe(false);
    } finally {
      bo.control.setTime(Date.now());
      await db.run("DELETE FROM station_meta WHERE key = ?", [REPLACEMENT_TARGET_KEY]);
    }
  });
});
});
