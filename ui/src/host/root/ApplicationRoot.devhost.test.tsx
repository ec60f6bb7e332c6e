// The application root against the real native side and the back-office
// test server: the real database, enrolment file, scanner commands and
// server client. Only the sign-in slot is this test's own (it signs the
// seeded operator in at once, since the sign-in screen is not part of the
// root), and the sync engine is a recording one.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { createStationDb } from "../../store/station-db";
import { readOperatorsMirror } from "../../store/roster";
import { configCommands } from "../stationConfig";
import { createWindowModeController } from "../windowMode";
import { ApplicationRoot } from "./ApplicationRoot";
import type { RootDeps } from "./deps";
import { placeholderScreens } from "./placeholders";
import { productionDeps } from "./productionDeps";
import { idleSyncState, type SyncEngine } from "./servicePorts";
import type { LoginScreenProps } from "./slots";

connectedDevhost();
let bo: Backoffice;
// The schema takes a second or more on a fresh file; waits are for the
// event, bounded only by this generous limit.
const EVENT = { timeout: 15_000 };

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({
    seed: {
      tenants: [{ id: "t-1", organizationName: "Org" }],
      lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }],
      devices: [{ id: "d-1", tenantId: "t-1", name: "Station 7", lineId: "l-1", apiKey: "device-key" }],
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
    configCommands().writeConfig({ ...fresh, deviceId: "d-1", tenantId: "t-1", deviceName: "Station 7", lineName: "Line 1", apiKey: "device-key", serverUrl: bo.url }),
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

  it("a key the server revoked leaves the floor for the recovery screen, which offers a retry while recovery is not available", async () => {
    await enrol();
    const root = deps({ screens: { ...placeholderScreens, Login: SignInAtOnce } });
    render(<ApplicationRoot deps={root} />);
    await screen.findByTestId("operator-status", undefined, EVENT);
    bo.control.revokeDevice("d-1");
    act(() => void window.dispatchEvent(new Event("online")));
    expect(await screen.findByRole("button", { name: t("enroll.retryRecovery") }, EVENT)).toBeInTheDocument();
    expect(screen.getByText(t("enroll.recoveryFailed")).closest("[role=alert]")).not.toBeNull();
    expect(document.querySelector(".station-status-bar")).toBeNull();
    expect(root.logged).toContain("station: credential recovery failed");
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
