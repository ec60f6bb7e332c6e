// A restart while the server is away: the task screen of the application
// root, against the real native side and the back-office test server,
// cannot load the shift list, and offers the shift this station was
// working on from its mirror; a card or the shift form rejoins it.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { ApplicationRoot } from "../../host/root/ApplicationRoot";
import type { RootDeps } from "../../host/root/deps";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import { productionDeps } from "../../host/root/productionDeps";
import type { LoginScreenProps } from "../../host/root/slots";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../../host/windowMode";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { downloadShiftBundle } from "../../link/shiftBundle/download";
import { applyMigrations } from "../../store/migrations";
import { readOperatorsMirror } from "../../store/roster";
import { createStationDb } from "../../store/station-db";
import { createStationFloorScreen } from "../orchestration/stationFloor";
import { readRejoinableShifts } from "./shiftList";

connectedDevhost();
const W = SHIFT_WORLD;
const EVENT = { timeout: 20_000 };
let bo: Backoffice;

const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }],
  devices: [{ id: "d-1", tenantId: "t-1", name: "Station 7", lineId: "l-1", apiKey: "device-key" }],
  operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
  ...shiftWorld({ tenantId: "t-1", lineId: "l-1" }, "2026-12-16"),
});

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  await applyMigrations(createStationDb());
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  bo.control.clearFaults();
  const db = createStationDb();
  await db.run("DELETE FROM shift_mirror; DELETE FROM shift_close_outbox");
  await configCommands().readConfig().then((fresh) =>
    configCommands().writeConfig({ ...fresh, deviceId: "d-1", tenantId: "t-1", deviceName: "Station 7", lineName: "Line 1", apiKey: "device-key", serverUrl: bo.url }),
  );
});
afterEach(() => {
  cleanup();
  bo.control.clearFaults();
  bo.control.dropHung();
});

function SignInAtOnce({ db, onSignedIn, rosterRefresh }: LoginScreenProps) {
  useEffect(() => {
    void (rosterRefresh?.() ?? Promise.resolve())
      .catch(() => undefined)
      .then(() => readOperatorsMirror(db))
      .then((list) => {
        const first = list.find((o) => o.active);
        if (first) onSignedIn(first);
      });
  }, [db, onSignedIn, rosterRefresh]);
  return <main data-screen="login">{t("login.title")}</main>;
}

// Signs the first operator of the stored roster in, without asking the server.
function SignInFromRoster({ db, onSignedIn }: LoginScreenProps) {
  useEffect(() => {
    void readOperatorsMirror(db).then((list) => {
      const first = list.find((o) => o.active);
      if (first) onSignedIn(first);
    });
  }, [db, onSignedIn]);
  return <main data-screen="login">{t("login.title")}</main>;
}

// Far longer than any wait of these tests: a request to a silent server
// never ends by its time-out while they run.
const NEVER_TIMES_OUT = 60 * 60_000;

function root(options: { login?: typeof SignInAtOnce; requestTimeoutMs?: number } = {}): void {
  const base = productionDeps();
  const deps: RootDeps = {
    ...base,
    ...(options.requestTimeoutMs === undefined
      ? {}
      : { createApiClient: (record, clientOptions) => createStationApiClient(record, { ...clientOptions, timeoutMs: options.requestTimeoutMs }) }),
    windowMode: createWindowModeController({ logError: () => undefined }),
    defaultServerOrigin: bo.url,
    log: () => undefined,
    screens: { ...placeholderScreens, Login: options.login ?? SignInAtOnce, Floor: createStationFloorScreen(createStationDb()) },
  };
  render(<ApplicationRoot deps={deps} />);
}

const card = async (shiftId: string) => {
  await waitFor(() => expect(document.querySelector(`[data-shift-id="${shiftId}"]`)).not.toBeNull(), EVENT);
  return document.querySelector<HTMLElement>(`[data-shift-id="${shiftId}"]`)!;
};
const number = (shiftId: string) => bo.control.state.shifts.get(shiftId)!.number!;

function scan(text: string) {
  act(() => {
    for (const key of [...text, "Enter"]) window.dispatchEvent(new KeyboardEvent("keydown", { key }));
  });
}

// The station worked on the active shift (its bundle is mirrored and the
// roster is stored), then starts again with the server away.
async function restartDuringOutage(): Promise<void> {
  const client = createStationApiClient({ machineId: "m", serverUrl: bo.url, apiKey: "device-key" });
  expect(await downloadShiftBundle(client, createStationDb(), W.shifts.aggregation, createCredentialGeneration("device-key"))).toBe(true);
  root();
  await card(W.shifts.aggregation);
  cleanup();
  bo.control.fault({ path: "*", drop: "before" });
  root();
  expect(await screen.findByText(t("shifts.serverUnavailable"), undefined, EVENT)).toBeInTheDocument();
}

describe("a restart while the server is away", () => {
  it("offers the mirrored active shift, and its card rejoins it without the server", async () => {
    await restartDuringOutage();
    const offered = await card(W.shifts.aggregation);
    expect(document.querySelectorAll("[data-shift-id]")).toHaveLength(1);
    expect(within(offered).getByText(number(W.shifts.aggregation))).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: t("shifts.retry") })).toBeNull();
    act(() => within(offered).getByRole("button", { name: t("shifts.rejoin") }).click());
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
  });

  it("rejoins the mirrored shift by its form; another form is not in the list, never 'still loading'", async () => {
    await restartDuringOutage();
    await card(W.shifts.aggregation);
    scan(`dorvane:shift:v1:${W.shifts.validation}`);
    expect(await screen.findByText(t("shifts.barcodeNotOnLine"), undefined, EVENT)).toBeInTheDocument();
    expect(screen.queryByText(t("shifts.barcodeListLoading"))).toBeNull();
    scan(`dorvane:shift:v1:${W.shifts.aggregation}`);
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
  });

  it("offers no shift closed here, whose form is answered as closed; the server's list takes over when it is back", async () => {
    await restartDuringOutage();
    cleanup();
    const db = createStationDb();
    await db.run(
      "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at, state) VALUES ('e-1', ?, 'd-1', 'p', 'P', 1, 0, '2026-12-16T10:00:00Z', 'acknowledged')",
      [W.shifts.aggregation],
    );
    expect((await readRejoinableShifts(db)).map((s) => [s.id, s.status])).toEqual([[W.shifts.aggregation, "closed"]]);
    root();
    expect(await screen.findByRole("button", { name: t("shifts.retry") }, EVENT)).toBeInTheDocument();
    expect(document.querySelectorAll("[data-shift-id]")).toHaveLength(0);
    scan(`dorvane:shift:v1:${W.shifts.aggregation}`);
    expect(await screen.findByText(t("shifts.barcodeClosed"), undefined, EVENT)).toBeInTheDocument();

    await db.run("DELETE FROM shift_close_outbox");
    bo.control.clearFaults();
    act(() => screen.getByRole("button", { name: t("shifts.retry") }).click());
    await card(W.shifts.aggregationWithPallets);
  });
});

describe("a restart while the server takes requests and never answers them", () => {
  // The station worked on the active shift, then starts again while every
  // request to the server stays open without an answer.
  async function restartWhileSilent(): Promise<void> {
    const client = createStationApiClient({ machineId: "m", serverUrl: bo.url, apiKey: "device-key" });
    expect(await downloadShiftBundle(client, createStationDb(), W.shifts.aggregation, createCredentialGeneration("device-key"))).toBe(true);
    root();
    await card(W.shifts.aggregation);
    cleanup();
    bo.control.fault({ path: "*", hang: true });
    root({ login: SignInFromRoster, requestTimeoutMs: NEVER_TIMES_OUT });
  }

  it("offers the mirrored shift at once, and its form rejoins it while the server's requests stay open", async () => {
    await restartWhileSilent();
    expect((await card(W.shifts.aggregation)).closest("[data-listed-by]")?.getAttribute("data-listed-by")).toBe("mirror");
    scan(`dorvane:shift:v1:${W.shifts.aggregation}`);
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
    expect(await screen.findByText(t("work.waiting"), undefined, EVENT)).toBeInTheDocument();
    // The entry was asked and is still unanswered: the station did not wait
    // for it, nor for the request to reach the server.
    await bo.control.waitForRequest({ method: "POST", path: `/shifts/${W.shifts.aggregation}/enter`, outcome: "hung" });
    expect(bo.control.requests({ method: "POST", path: `/shifts/${W.shifts.aggregation}/enter` }).map((r) => r.outcome)).toEqual(["hung"]);
  });

  it("puts the server's list in the mirror's place once the server answers", async () => {
    const client = createStationApiClient({ machineId: "m", serverUrl: bo.url, apiKey: "device-key" });
    expect(await downloadShiftBundle(client, createStationDb(), W.shifts.aggregation, createCredentialGeneration("device-key"))).toBe(true);
    bo.control.fault({ method: "GET", path: "/shifts", hang: true, times: 1 });
    root({ requestTimeoutMs: NEVER_TIMES_OUT });
    expect((await card(W.shifts.aggregation)).closest("[data-listed-by]")?.getAttribute("data-listed-by")).toBe("mirror");
    expect(document.querySelectorAll("[data-shift-id]")).toHaveLength(1);
    // The held request ends without an answer; the next one is answered.
    // The mirror's card shows before the request has reached the server.
    await bo.control.waitForRequest({ method: "GET", path: "/shifts", outcome: "hung" });
    expect(bo.control.dropHung()).toBe(1);
    expect(await screen.findByText(t("shifts.serverUnavailable"), undefined, EVENT)).toBeInTheDocument();
    const refresh = screen.getByRole("button", { name: t("shifts.refresh") });
    await waitFor(() => expect(refresh).not.toHaveAttribute("aria-busy"), EVENT);
    act(() => refresh.click());
    await waitFor(() => expect(document.querySelector("[data-listed-by]")?.getAttribute("data-listed-by")).toBe("server"), EVENT);
    expect(document.querySelectorAll("[data-shift-id]").length).toBeGreaterThan(1);
  });
});
