// The floor in the application root, against the real native side (database,
// enrolment file, keep-awake command) and the back-office test server. The
// sign-in slot signs the seeded operator in at once; the commands the page
// sends are recorded on their way to the native side, which is how the
// keep-awake calls are seen (the host's inhibitor itself is tested natively).
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { ApplicationRoot } from "../../host/root/ApplicationRoot";
import type { RootDeps } from "../../host/root/deps";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import { productionDeps } from "../../host/root/productionDeps";
import type { LoginScreenProps, RootScreens, SetupScreenProps } from "../../host/root/slots";
import { IDLE_TIMEOUT_MS } from "../../host/idleTimer";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../../host/windowMode";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { downloadShiftBundle } from "../../link/shiftBundle/download";
import { readShiftContext } from "../../store/ingest";
import { km } from "../../../test/fixtures/floor/journal/journalFixtures";
import { readOperatorsMirror } from "../../store/roster";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { createShiftClosePort } from "../close";
import { createFloorScreen, type FloorScreenOptions } from "./FloorScreen";
import { stationProductLabelResume } from "./productLabelResume";
import type { ProductionWorkProps } from "./screenProps";
import type { BlockingBox, SyncControl } from "./ports";

connectedDevhost();
const W = SHIFT_WORLD;
const EVENT = { timeout: 20_000 };
let bo: Backoffice;

const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }],
  devices: [
    { id: "d-1", tenantId: "t-1", name: "Station 7", lineId: "l-1", apiKey: "device-key" },
    { id: "d-2", tenantId: "t-1", name: "Station 8", lineId: "l-1", apiKey: "other-key" },
  ],
  operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
  ...shiftWorld({ tenantId: "t-1", lineId: "l-1" }, "2026-12-16"),
});

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  bo.control.clearFaults();
  await configCommands().readConfig().then((fresh) =>
    configCommands().writeConfig({ ...fresh, deviceId: "d-1", tenantId: "t-1", deviceName: "Station 7", lineName: "Line 1", apiKey: "device-key", serverUrl: bo.url }),
  );
});
afterEach(() => cleanup());

function SignInAtOnce({ db, onSignedIn, rosterRefresh }: LoginScreenProps) {
  useEffect(() => {
    void (rosterRefresh?.() ?? Promise.resolve())
      .then(() => readOperatorsMirror(db))
      .then((list) => {
        const first = list.find((o) => o.active);
        if (first) onSignedIn(first);
      });
  }, [db, onSignedIn, rosterRefresh]);
  return <main data-screen="login">{t("login.title")}</main>;
}

// The floor with the station's own ports over the devhost database, and what a test puts in their place.
function root(options: Partial<FloorScreenOptions> = {}, screens: Partial<RootScreens> = {}) {
  const db = createStationDb();
  const base = productionDeps();
  const awake: boolean[] = [];
  const deps: RootDeps = {
    ...base,
    invoke: (command, args) => {
      if (command === "set_system_awake") awake.push((args as { awake: boolean }).awake);
      return base.invoke(command, args);
    },
    windowMode: createWindowModeController({ logError: () => undefined }),
    defaultServerOrigin: bo.url,
    log: () => undefined,
    screens: { ...placeholderScreens, Login: SignInAtOnce, Floor: createFloorScreen({ shiftClose: createShiftClosePort(db), productLabels: stationProductLabelResume(db), ...options }), ...screens },
  };
  render(<ApplicationRoot deps={deps} />);
  return { awake };
}

// A card of the server's list (the mirror's shifts may stand first).
const card = async (shiftId: string) => {
  const selector = `[data-listed-by="server"] [data-shift-id="${shiftId}"]`;
  await waitFor(() => expect(document.querySelector(selector)).not.toBeNull(), EVENT);
  return document.querySelector<HTMLElement>(selector)!;
};
const number = (shiftId: string) => bo.control.state.shifts.get(shiftId)!.number!;
// The open box's readout on the work screen, "{items} / {capacity}".
const readout = (items: number, capacity: number) =>
  waitFor(() => expect(screen.getByTestId("box-readout").textContent).toMatch(new RegExp(`^${t("box.progress", { items, capacity })}\\b`)), EVENT);

function scan(text: string) {
  act(() => {
    for (const key of [...text, "Enter"]) window.dispatchEvent(new KeyboardEvent("keydown", { key }));
  });
}

// First in this file: the shift has not been stored on this station before.
describe("the shell's shift label", () => {
  it("names the entered shift by its stored context: its number, else its product", async () => {
    const world = seed();
    const unnumbered = (world.shifts ?? []).find((shift) => shift.id === W.shifts.aggregationWithPallets)!;
    unnumbered.number = undefined;
    await bo.control.reset(world);
    root();
    const planned = await card(W.shifts.aggregationWithPallets);
    act(() => within(planned).getByRole("button", { name: t("shifts.open") }).click());
    const db = createStationDb();
    await waitFor(async () => {
      const context = await readShiftContext(db, W.shifts.aggregationWithPallets);
      expect(context?.number).toBeNull();
      expect(screen.getByTestId("shift-status")).toHaveTextContent(context!.productName!);
    }, EVENT);
  });
});

describe("the task list and entering a shift", () => {
  it("shows the seeded shifts with their statuses; entering keeps the station awake once, across an operator change, until it is left", async () => {
    const { awake } = root();
    const active = await card(W.shifts.aggregation);
    expect(active).toHaveAttribute("data-active", "true");
    expect(within(active).getByText(t("shifts.active"))).toBeInTheDocument();
    expect(within(active).getByRole("button", { name: t("shifts.rejoin") })).toBeInTheDocument();
    const planned = await card(W.shifts.aggregationWithPallets);
    expect(within(planned).getByText(t("shifts.notStarted"))).toBeInTheDocument();
    expect(screen.getByText(t("shifts.page", { page: 1, pageCount: 2 }))).toBeInTheDocument();

    act(() => within(planned).getByRole("button", { name: t("shifts.open") }).click());
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregationWithPallets) }, EVENT)).toBeInTheDocument();
    expect(bo.control.state.shifts.get(W.shifts.aggregationWithPallets)?.status).toBe("active");
    expect(awake).toEqual([true]);

    // The next operator (here the same one, signed in again at once) lands on the shift.
    // The status bar is collapsed while a shift is worked.
    act(() => screen.getByRole("button", { name: t("shell.expandStatusBar") }).click());
    act(() => screen.getAllByRole("button", { name: t("operatorSwitch.action") })[0]!.click());
    const confirm = await screen.findByRole("dialog", { name: t("operatorSwitch.confirmTitle") }, EVENT);
    act(() => within(confirm).getByRole("button", { name: t("operatorSwitch.confirm") }).click());
    await screen.findByText(t("login.title"), undefined, EVENT);
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregationWithPallets) }, EVENT)).toBeInTheDocument();
    expect(awake).toEqual([true]);

    const pause = await screen.findByRole("button", { name: t("work.pause") }, EVENT);
    act(() => pause.click());
    await card(W.shifts.aggregation);
    await waitFor(() => expect(awake).toEqual([true, false]), EVENT);
  });

  it("enters a shift by its scanned form; a closed shift's form is refused", async () => {
    bo.control.shiftEntry.close(W.shifts.validation);
    const { awake } = root();
    await card(W.shifts.aggregation);
    scan(`dorvane:shift:v1:${W.shifts.validation}`);
    expect(await screen.findByText(t("shifts.barcodeClosed"), undefined, EVENT)).toBeInTheDocument();

    // Closed in the back office after the list was read: the server refuses the entry.
    bo.control.shiftEntry.close(W.shifts.aggregationWithPallets);
    scan(`dorvane:shift:v1:${W.shifts.aggregationWithPallets}`);
    expect(await screen.findByText("This shift is closed.", undefined, EVENT)).toBeInTheDocument();
    expect(awake).toEqual([]);

    scan(`dorvane:shift:v1:${W.shifts.aggregation}`);
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
    const entered = bo.control.requests({ method: "POST", path: `/shifts/${W.shifts.aggregation}/enter` });
    expect(JSON.parse(entered.at(-1)!.body)).toEqual({ entryMethod: "task_barcode" });
    expect(awake).toEqual([true]);
  });

  it("rejoins offline when the server cannot be reached", async () => {
    root();
    const active = await card(W.shifts.aggregation);
    bo.control.fault({ method: "POST", path: "/shifts/:id/enter", drop: "before" });
    act(() => within(active).getByRole("button", { name: t("shifts.rejoin") }).click());
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
  });

  it("shows the server's refusal when another station holds the shift", async () => {
    await fetch(`${bo.url}/shifts/${W.shifts.aggregation}/enter`, { method: "POST", headers: { "x-api-key": "other-key", "content-type": "application/json" }, body: "{}" });
    const { awake } = root();
    const active = await card(W.shifts.aggregation);
    act(() => within(active).getByRole("button", { name: t("shifts.rejoin") }).click());
    expect(await screen.findByText("The shift is being worked on another station.", undefined, EVENT)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: t("shifts.refresh") })).toBeInTheDocument();
    expect(awake).toEqual([]);
  });
});

describe("a box waiting for its label", () => {
  it("shows the block dialog and keeps sync paused until the restore succeeds", async () => {
    const calls: string[] = [];
    let blocking: BlockingBox | null = { boxId: "b-1", sscc: "146012345000000018" };
    const sync: SyncControl = {
      pause: () => calls.push("pause"),
      resume: () => calls.push("resume"),
      pauseAndWaitForIdle: async () => void calls.push("idle"),
      nudge: () => calls.push("nudge"),
    };
    let restoreFails = true;
    // A box of this shift is stored, so the shift is mirrored here already.
    const client = createStationApiClient({ machineId: "m", serverUrl: bo.url, apiKey: "device-key" });
    expect(await downloadShiftBundle(client, createStationDb(), W.shifts.aggregation, createCredentialGeneration("device-key"))).toBe(true);
    root({
      sync: () => sync,
      printState: () => ({
        readBlockingBox: async () => blocking,
        restoreBlockedBox: async () => {
          if (restoreFails) throw new Error("server down");
          blocking = null;
        },
      }),
    });
    const active = await card(W.shifts.aggregation);
    act(() => within(active).getByRole("button", { name: t("shifts.rejoin") }).click());
    const dialog = await screen.findByRole("dialog", { name: t("box.printRecovery.restoreFailed") }, EVENT);
    expect(within(dialog).getByTestId("blocked-sscc")).toHaveTextContent("146012345000000018");
    expect(within(dialog).getByRole("button", { name: t("box.printRecovery.backToShifts") })).toBeDisabled();
    expect(calls).not.toContain("resume");

    act(() => within(dialog).getByRole("button", { name: t("box.printRecovery.retryRestore") }).click());
    expect(await within(dialog).findByText(t("shifts.serverUnavailable"), undefined, EVENT)).toBeInTheDocument();
    expect(calls).not.toContain("resume");

    restoreFails = false;
    act(() => within(dialog).getByRole("button", { name: t("box.printRecovery.retryRestore") }).click());
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
    expect(calls.filter((c) => c === "resume")).toHaveLength(1);
    expect(calls.indexOf("pause")).toBeLessThan(calls.indexOf("resume"));
  });
});

describe("the floor's other ways", () => {
  it("the new-shift slot opens from the list and goes back; the listed products' images are asked for", async () => {
    const asked: string[][] = [];
    root({ prefetchProductImages: (ids) => void asked.push([...ids]) });
    await card(W.shifts.aggregation);
    const products = [...bo.control.state.shifts.values()].filter((s) => s.status !== "closed").map((s) => s.productId);
    expect(asked.at(-1)?.length).toBeGreaterThan(0);
    for (const id of asked.at(-1)!) expect(products).toContain(id);
    act(() => screen.getByRole("button", { name: t("shifts.new") }).click());
    expect(await screen.findByRole("heading", { name: t("shifts.new") }, EVENT)).toBeInTheDocument();
    act(() => screen.getByRole("button", { name: t("shifts.back") }).click());
    await card(W.shifts.aggregation);
  });

  it("an unfinished product label is offered first, and resuming it enters its shift", async () => {
    let listed: Parameters<NonNullable<FloorScreenOptions["productLabels"]>["findUnfinishedProductLabelJob"]>[0] | null = null;
    root({
      productLabels: {
        findUnfinishedProductLabelJob: async (generation) => {
          listed = generation;
          const summary = bo.control.state.shifts.get(W.shifts.aggregation)!;
          return {
            jobId: "job-1",
            shift: { id: summary.id, number: summary.number ?? null, productName: null, productPrintName: null, gtin14: null, plannedDate: null, productionDate: null, plannedQty: null, mode: "aggregation", palletsEnabled: false, status: "active", counterpartyName: null, productId: null },
          };
        },
        hasPendingEvidenceRecovery: async () => false,
        loadProductLabelRecovery: async () => undefined,
      },
    });
    const dialog = await screen.findByRole("dialog", { name: t("productLabels.resumeTitle") }, EVENT);
    expect(listed).not.toBeNull();
    expect(within(dialog).getByText(t("productLabels.resumeHint"))).toBeInTheDocument();
    act(() => within(dialog).getByRole("button", { name: t("productLabels.resume") }).click());
    expect(await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT)).toBeInTheDocument();
  });

  it("a pause shows its notice in the footer; the operator is kept while a box label blocks", async () => {
    function PausingWork({ pause, exit, shift }: ProductionWorkProps) {
      return (
        <main>
          <h1>{shift.number}</h1>
          <button onClick={() => void pause!().then(() => exit!())}>pause</button>
        </main>
      );
    }
    let blocking: BlockingBox | null = null;
    const client = createStationApiClient({ machineId: "m", serverUrl: bo.url, apiKey: "device-key" });
    expect(await downloadShiftBundle(client, createStationDb(), W.shifts.aggregation, createCredentialGeneration("device-key"))).toBe(true);
    root({
      WorkScreen: PausingWork,
      audit: async () => ({ complete: false, hardIssues: 1 }),
      printState: () => ({ readBlockingBox: async () => blocking, restoreBlockedBox: async () => undefined }),
    });
    const active = await card(W.shifts.aggregation);
    act(() => within(active).getByRole("button", { name: t("shifts.rejoin") }).click());
    await screen.findByRole("heading", { name: number(W.shifts.aggregation) }, EVENT);
    act(() => screen.getByRole("button", { name: "pause" }).click());
    expect(await screen.findByTestId("floor-footer-notice", undefined, EVENT)).toHaveTextContent(t("boxReconciliation.pauseIssues"));
    await card(W.shifts.aggregation);

    blocking = { boxId: "b-1", sscc: "146012345000000018" };
    act(() => within(document.querySelector<HTMLElement>(`[data-shift-id="${W.shifts.aggregation}"]`)!).getByRole("button", { name: t("shifts.rejoin") }).click());
    await screen.findByRole("dialog", { name: t("box.printRecovery.restoreFailed") }, EVENT);
    expect(screen.queryByTestId("floor-footer-notice")).toBeNull();
    act(() => screen.getByRole("button", { name: t("shell.expandStatusBar") }).click());
    act(() => screen.getAllByRole("button", { name: t("operatorSwitch.action") })[0]!.click());
    const confirm = await screen.findByRole("dialog", { name: t("operatorSwitch.confirmTitle") }, EVENT);
    await act(async () => within(confirm).getByRole("button", { name: t("operatorSwitch.confirm") }).click());
    // Refused: the block dialog stays and no sign-in screen comes.
    expect(screen.getByRole("dialog", { name: t("box.printRecovery.restoreFailed") })).toBeInTheDocument();
    expect(screen.queryByText(t("login.title"))).toBeNull();
  });
});

describe("printer setup opened from a box label failure", () => {
  // Setup as a slot of its own: the root's handling of it is under test here.
  function SetupSlot({ tab, onClose }: SetupScreenProps) {
    return (
      <main data-screen={`setup-${tab}`}>
        <button onClick={onClose}>close setup</button>
      </main>
    );
  }

  it("keeps the floor held while setup stands in its place: the operator stays, by hand and when idle, and the label is asked for again after", async () => {
    const world = seed();
    for (const shift of world.shifts ?? []) if (shift.id === W.shifts.aggregationWithPallets) shift.boxCapacity = 2;
    await bo.control.reset(world);
    let signIns = 0;
    function CountingSignIn(props: LoginScreenProps) {
      useEffect(() => void (signIns += 1), []);
      return <SignInAtOnce {...props} />;
    }
    root({}, { Setup: SetupSlot, Login: CountingSignIn });
    const planned = await card(W.shifts.aggregationWithPallets);
    // With a shift entered the printer pill opens nothing.
    expect(document.querySelector(".station-printer-button")).not.toBeNull();
    act(() => within(planned).getByRole("button", { name: t("shifts.open") }).click());
    await readout(0, 2);
    act(() => screen.getByRole("button", { name: t("shell.expandStatusBar") }).click());
    expect(screen.getByTestId("printer-status")).toBeInTheDocument();
    expect(document.querySelector(".station-printer-button")).toBeNull();
    const gtin14 = (await readShiftContext(createStationDb(), W.shifts.aggregationWithPallets))!.gtin14!;

    // No printer is set up here: the box closed by the second code cannot print.
    scan(km(gtin14, "SETUP01"));
    await readout(1, 2);
    scan(km(gtin14, "SETUP02"));
    const failure = await screen.findByRole("dialog", { name: t("box.printRecovery.title") }, EVENT);
    act(() => within(failure).getByRole("button", { name: t("box.printRecovery.setup") }).click());
    expect(document.querySelector("[data-screen=setup-printer]")).not.toBeNull();
    expect(document.querySelector(".station-update-indicator")).toBeDisabled();

    const switchOperator = async () => {
      act(() => screen.getAllByRole("button", { name: t("operatorSwitch.action") })[0]!.click());
      const confirm = await screen.findByRole("dialog", { name: t("operatorSwitch.confirmTitle") }, EVENT);
      await act(async () => within(confirm).getByRole("button", { name: t("operatorSwitch.confirm") }).click());
      await waitFor(() => expect(screen.getAllByRole("button", { name: t("operatorSwitch.action") })[0]).toBeEnabled(), EVENT);
    };
    await switchOperator();
    expect(signIns).toBe(1);
    expect(document.querySelector("[data-screen=setup-printer]")).not.toBeNull();

    // Back from setup, the work screen asks for the label again and still holds.
    act(() => screen.getByRole("button", { name: "close setup" }).click());
    const again = await screen.findByRole("dialog", { name: t("box.printRecovery.title") }, EVENT);
    expect(document.querySelector(".station-update-indicator")).toBeDisabled();

    act(() => within(again).getByRole("button", { name: t("box.printRecovery.setup") }).click());
    expect(document.querySelector("[data-screen=setup-printer]")).not.toBeNull();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      // Activity arms the idle sign-out on the fake clock; ten minutes pass.
      act(() => void window.dispatchEvent(new Event("pointerdown")));
      await act(() => vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS + 1_000));
    } finally {
      vi.useRealTimers();
    }
    expect(signIns).toBe(1);
    expect(document.querySelector("[data-screen=setup-printer]")).not.toBeNull();

    // Once the box is settled without its label the floor lets go.
    act(() => screen.getByRole("button", { name: "close setup" }).click());
    const last = await screen.findByRole("dialog", { name: t("box.printRecovery.title") }, EVENT);
    act(() => within(last).getByRole("button", { name: t("box.printRecovery.continueWithoutLabel") }).click());
    const confirm = await screen.findByRole("dialog", { name: t("box.printRecovery.confirmTitle") }, EVENT);
    act(() => within(confirm).getByRole("button", { name: t("box.printRecovery.confirmContinue") }).click());
    await waitFor(() => expect(document.querySelector(".station-update-indicator")).toBeEnabled(), EVENT);
  });
});

describe("a shift whose bundle changed in the back office", () => {
  it("is worked with the fresh bundle's box capacity once its download is stored, without entering it again", async () => {
    const db = createStationDb();
    const shiftId = W.shifts.aggregationWithPallets;
    // The entry's full bundle request is held on its way to the server
    // until the work screen stands on the reference read at entry.
    const realFetch = globalThis.fetch;
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const gate = vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const url = input instanceof Request ? input.url : String(input);
      if (url.startsWith(bo.url) && new URL(url).pathname === `/shifts/${shiftId}/bundle`) await held;
      return realFetch(input, init);
    });
    try {
      root();
      const planned = await card(shiftId);
      act(() => within(planned).getByRole("button", { name: t("shifts.open") }).click());
      // The work screen stands on the shift as stored here before.
      await screen.findByTestId("box-readout", undefined, EVENT);
      expect(screen.getByTestId("box-readout").textContent).not.toMatch(/^0 \/ 3\b/);
      // Changed in the back office while the shift is worked.
      bo.control.state.shifts.get(shiftId)!.boxCapacity = 3;
      release();
      await readout(0, 3);
    } finally {
      release();
      gate.mockRestore();
    }
    const gtin14 = (await readShiftContext(db, shiftId))!.gtin14!;
    for (const [n, serial] of ["FRESH01", "FRESH02"].entries()) {
      scan(km(gtin14, serial));
      await readout(n + 1, 3);
    }
    // The third code fills the box: it closes, and its label is asked for
    // (no printer is set up here).
    scan(km(gtin14, "FRESH03"));
    await screen.findByRole("dialog", { name: t("box.printRecovery.title") }, EVENT);
    const closed = await db.all<{ n: number }>(
      `SELECT COUNT(*) AS n FROM codes_mirror WHERE box_id =
         (SELECT box_id FROM boxes_mirror WHERE shift_id = ? AND closed_at IS NOT NULL ORDER BY closed_at DESC LIMIT 1)`,
      [shiftId],
    );
    expect(Number(closed[0]!.n)).toBe(3);
  });
});

describe("changing the operator", () => {
  it("an idle sign-out from the new-shift screen brings the next operator to the task list", async () => {
    let signIns = 0;
    function CountingSignIn(props: LoginScreenProps) {
      useEffect(() => void (signIns += 1), []);
      return <SignInAtOnce {...props} />;
    }
    root({}, { Login: CountingSignIn });
    await card(W.shifts.aggregation);
    act(() => screen.getByRole("button", { name: t("shifts.new") }).click());
    expect(await screen.findByRole("heading", { name: t("shifts.new") }, EVENT)).toBeInTheDocument();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      // Activity arms the idle sign-out on the fake clock; ten minutes pass.
      act(() => void window.dispatchEvent(new Event("pointerdown")));
      await act(() => vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS + 1_000));
    } finally {
      vi.useRealTimers();
    }
    await waitFor(() => expect(signIns).toBe(2), EVENT);
    await card(W.shifts.aggregation);
    expect(screen.queryByRole("heading", { name: t("shifts.new") })).toBeNull();
  });
});

describe("a station holding offline grants", () => {
  it("installs strict grants from the root's refresh, enters the shift under them and still scans", async () => {
    bo.control.grantIssuer.setPolicy("t-1", { mode: "strict", revision: "policy-1" });
    const db = createStationDb();
    const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
    root();
    await waitFor(async () => expect(await db.all("SELECT mode FROM offline_grant_install_state")).toEqual([{ mode: "strict" }]), EVENT);
    const active = await card(W.shifts.aggregation);
    act(() => within(active).getByRole("button", { name: t("shifts.rejoin") }).click());
    await screen.findByText(t("box.progress", { items: 0, capacity: 24 }), { exact: false }, EVENT);
    expect(await count("offline_grant_task_admissions")).toBe(1);

    const gtin14 = (await readShiftContext(db, W.shifts.aggregation))!.gtin14!;
    const before = await count("scan_events_mirror");
    // Earlier tests of this file scanned on this station too.
    const commandsBefore = await count("offline_grant_scan_commands");
    scan(km(gtin14, "FLOOR01"));
    await waitFor(async () => expect(await count("scan_events_mirror")).toBe(before + 1), EVENT);
    expect(await db.all("SELECT verdict FROM scan_events_mirror ORDER BY id DESC LIMIT 1")).toEqual([{ verdict: "ok" }]);
    expect(await count("offline_grant_scan_commands")).toBe(commandsBefore + 1);
  });
});
