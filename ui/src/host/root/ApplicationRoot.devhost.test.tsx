// The application root against the real native side and the back-office
// test server: the real database, enrolment file, scanner commands and
// server client. Only the sign-in slot is this test's own (it signs the
// seeded operator in at once, since the sign-in screen is not part of the
// root), and the sync engine is a recording one.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { createStationDb } from "../../store/station-db";
import { readOperatorsMirror } from "../../store/roster";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";
import { ApplicationRoot } from "./ApplicationRoot";
import type { RootDeps } from "./deps";
import { stationScreens } from "../screens/slots";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import { productionDeps } from "./productionDeps";
import { idleSyncState, type SyncEngine } from "./servicePorts";
import type { LoginScreenProps } from "./slots";

connectedDevhost();
let bo: Backoffice;
// Pairing answers name the device by a UUID.
const DEVICE = "a1b2c3d4-0000-4000-8000-0000000000d1";
const LINE = "a1b2c3d4-0000-4000-8000-0000000000c1";
// The schema takes a second or more on a fresh file; waits are for the
// event, bounded only by this generous limit.
const EVENT = { timeout: 15_000 };

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({
    seed: {
      tenants: [{ id: "t-1", organizationName: "Org" }],
      lines: [{ id: LINE, tenantId: "t-1", name: "Line 1" }],
      devices: [{ id: DEVICE, tenantId: "t-1", name: "Station 7", lineId: LINE, apiKey: "device-key" }],
      operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
    },
    pinIterations: 10_000,
  });
});

afterAll(async () => {
  await bo?.close();
});

afterEach(() => cleanup());

function recordingSyncEngine() {
  const made: Array<SyncEngine & { nudges: number; stopped: boolean }> = [];
  const create: RootDeps["createSyncEngine"] = () => {
    const engine = {
      nudges: 0,
      stopped: false,
      getState: () => ({ ...idleSyncState, pending: 3 }),
      subscribe: () => () => undefined,
      nudge() {
        engine.nudges += 1;
      },
      stop() {
        engine.stopped = true;
      },
    };
    made.push(engine);
    return engine;
  };
  return { made, create };
}

// Signs the first active operator of the local roster in once the roster
// refresh the root hands over has run (it joins the root's own refresh).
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

function deps(over: Partial<RootDeps> = {}): RootDeps & { logged: string[] } {
  const logged: string[] = [];
  return {
    ...productionDeps(),
    windowMode: createWindowModeController({ logError: () => undefined }),
    defaultServerOrigin: bo.url,
    log: (message) => logged.push(message),
    logged,
    ...over,
  };
}

const enrol = () =>
  configCommands().readConfig().then((fresh) =>
    configCommands().writeConfig({ ...fresh, deviceId: DEVICE, tenantId: "t-1", deviceName: "Station 7", lineName: "Line 1", apiKey: "device-key", serverUrl: bo.url }),
  );

describe("the application root", () => {
  it("shows pairing on a first start, for the default server", async () => {
    render(<ApplicationRoot deps={deps()} />);
    expect(screen.getByRole("heading", { name: t("app.booting") })).toBeInTheDocument();
    const pairing = await screen.findByRole("heading", { name: t("enroll.title") }, EVENT);
    expect(pairing.closest("[data-screen=pairing]")).toHaveAttribute("data-server-url", bo.url);
    expect(document.querySelector(".station-window-frame .station-window-chrome .window-mode-control")).not.toBeNull();
    expect(document.querySelector(".station-status-bar")).toBeNull();
  });

  it("on an enrolled station refreshes the roster and sends the heartbeat, then shows the floor in the shell", async () => {
    await enrol();
    bo.control.clearRequests();
    const sync = recordingSyncEngine();
    render(<ApplicationRoot deps={deps({ createSyncEngine: sync.create, screens: { ...placeholderScreens, Login: SignInAtOnce } })} />);
    expect(await screen.findByTestId("operator-status", undefined, EVENT)).toHaveTextContent("Anna Petrova");
    expect(screen.getByTestId("station-status")).toHaveTextContent("Station 7");
    expect(screen.getByTestId("line-status")).toHaveTextContent("Line 1");
    expect(screen.getByTestId("scanner-status")).toHaveTextContent(t("shell.scannerKeyboard"));
    expect(screen.getByTestId("printer-status")).toHaveTextContent("0 / 3");
    expect(screen.getByTestId("sync-status")).toHaveTextContent("3");
    await waitFor(() => expect(screen.getByRole("banner", { name: t("shell.statusBar") })).toHaveAttribute("data-connectivity-state", "online"), EVENT);
    expect(bo.control.requests({ method: "GET", path: "/station/operators" })).toHaveLength(1);
    expect(bo.control.requests({ method: "POST", path: "/station/heartbeat" }).length).toBeGreaterThanOrEqual(1);

    act(() => void window.dispatchEvent(new Event("offline")));
    expect(screen.getByTestId("server-status")).toHaveTextContent(t("shell.serverUnavailable"));
    expect(screen.getByRole("banner", { name: t("shell.statusBar") })).toHaveAttribute("data-connectivity-state", "offline");

    act(() => void window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(bo.control.requests({ method: "GET", path: "/station/operators" })).toHaveLength(2), EVENT);
    expect(sync.made).toHaveLength(1);
    expect(sync.made[0]!.nudges).toBe(1);
  });

  it("signs out through the operator switch and lands on sign-in again", async () => {
    await enrol();
    let signIns = 0;
    function CountingSignIn(props: LoginScreenProps) {
      if (signIns === 0) {
        signIns += 1;
        return <SignInAtOnce {...props} />;
      }
      return <main data-screen="login">{t("login.title")}</main>;
    }
    render(<ApplicationRoot deps={deps({ screens: { ...placeholderScreens, Login: CountingSignIn } })} />);
    await screen.findByTestId("operator-status", undefined, EVENT);
    act(() => screen.getByRole("button", { name: t("operatorSwitch.action") }).click());
    expect(await screen.findByText(t("login.title"), undefined, EVENT)).toBeInTheDocument();
    expect(document.querySelector(".station-status-bar")).toBeNull();
  });

  it("a key the server revoked: the local work is sealed, the key removed, and a recovery code of the same device restores it", async () => {
    await enrol();
    const before = await configCommands().readConfig();
    const db = createStationDb();
    const pairing = stationScreens(db, placeholderScreens).Pairing;
    const root = deps({ db, screens: { ...placeholderScreens, Pairing: pairing, Login: SignInAtOnce } });
    render(<ApplicationRoot deps={root} />);
    await screen.findByTestId("operator-status", undefined, EVENT);
    await db.run("INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at) VALUES ('s-1', ?, 'raw', 'ok', '2030-01-01T00:00:00Z')", [DEVICE]);
    bo.control.revokeDevice(DEVICE);
    act(() => void window.dispatchEvent(new Event("online")));
    expect(await screen.findByText(t("enroll.savedIdentity", { device: DEVICE, tenant: "t-1", server: new URL(bo.url).origin }), undefined, EVENT)).toBeInTheDocument();
    const census = { scans: 1, inventoryScans: 0, productLabels: 0, boxes: 0, exceptions: 0, closes: 0 };
    expect(screen.getByText(t("enroll.sealedWork", census))).toBeInTheDocument();
    expect(document.querySelector(".station-status-bar")).toBeNull();
    // The enrolment lost its key and nothing else that names the station.
    expect(await configCommands().readConfig()).toMatchObject({ machineId: before.machineId, deviceId: DEVICE, serverUrl: bo.url });
    expect((await configCommands().readConfig()).apiKey).toBeUndefined();

    // An ordinary code is refused; a code made for this device restores it.
    bo.control.issuePairingCode({ code: "11112222", tenantId: "t-1", lineId: LINE, deviceName: "Other" });
    bo.control.issuePairingCode({ code: "33334444", tenantId: "t-1", deviceId: DEVICE });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText(t("enroll.code")), "11112222{Enter}");
    expect(await screen.findByText(t("enroll.errors.mismatch"), undefined, EVENT)).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: t("enroll.returnToPairing") }));
    await user.type(screen.getByLabelText(t("enroll.code")), "{Delete}33334444{Enter}");
    expect(await screen.findByText(t("enroll.restoredPending", { count: 1 }), undefined, EVENT)).toBeInTheDocument();
    expect(await screen.findByTestId("operator-status", undefined, EVENT)).toHaveTextContent("Anna Petrova");
    const after = await configCommands().readConfig();
    expect(after).toMatchObject({ machineId: before.machineId, deviceId: DEVICE, tenantId: "t-1" });
    expect(after.apiKey).not.toBe("device-key");
    expect(await db.all("SELECT phase FROM station_device_recovery")).toEqual([{ phase: "active" }]);
    expect(root.logged).toEqual([]);
    await db.run("DELETE FROM outbox");
  });
});

describe("the application root on a database it cannot prepare", () => {
  it("shows only the fatal screen with the database text and logs the migration error", async () => {
    const db = createStationDb();
    await db.run("DROP VIEW IF EXISTS station_processed_codes");
    await db.run("CREATE TABLE station_processed_codes (x)");
    try {
      const root = deps();
      render(<ApplicationRoot deps={root} />);
      const alert = (await screen.findByText(t("app.databaseFailed"), undefined, EVENT)).closest("[role=alert]");
      expect(alert).not.toHaveTextContent(t("enroll.recoveryFailed"));
      expect(document.querySelectorAll("[data-screen]")).toHaveLength(1);
      expect(document.querySelector("[data-screen]")).toHaveAttribute("data-screen", "fatal");
      expect(root.logged).toEqual(["station: applyMigrations failed"]);
    } finally {
      await db.run("DROP TABLE station_processed_codes");
    }
  });
});
