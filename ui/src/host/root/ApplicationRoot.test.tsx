// The root's branches that the real native side cannot reach yet (the
// recovery store, legacy identity, setup and the updater are built
// elsewhere), driven through its ports.
import { act, render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { HardwareBridge } from "../../devices/hardware";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { StationApiError, type ApiClientOptions, type StationApiClient } from "../../link/api";
import { defaultHardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { StationConfigRecord } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";
import { ApplicationRoot } from "./ApplicationRoot";
import type { RootDeps } from "./deps";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import type { RecoveryPort, RecoveryState } from "./recoveryPort";
import { reconciliationAbsent, recoveryStoreAbsent, syncEngineAbsent } from "../../../test/fixtures/host/root/absentServices";
import type { StationUpdaterPort, UpdateCandidateHandle } from "../../updater/port";
import type { FloorProps, LoginScreenProps, PairingScreenProps, SetupScreenProps } from "./slots";
import { floorWorkBarrierMs } from "../../link/credentialGeneration";

beforeAll(installLayoutShims);

// A sign-in slot that signs one operator in as soon as it stands.
function SignIn({ onSignedIn }: LoginScreenProps) {
  useEffect(() => onSignedIn({ operatorId: "op-1", name: "Anna", login: "001", role: "operator", pinHash: "", badgeHash: null, active: true }), [onSignedIn]);
  return null;
}

const enrolled: StationConfigRecord = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", apiKey: "key", serverUrl: "http://127.0.0.1:1" };
const summary = { scans: 5, inventoryScans: 1, productLabels: 2, boxes: 3, exceptions: 0, closes: 1, conflicts: 0, quarantinedLabels: 0, unknownPrints: 0, total: 12 };

function bridge(): HardwareBridge & { configured: unknown[] } {
  const configured: unknown[] = [];
  return {
    configured,
    listScannerPorts: async () => [],
    listUsbPrinters: async () => [],
    configureScanners: async (s) => void configured.push(s),
    closeScanner: async () => undefined,
    onScan: async () => () => undefined,
    onScannerStatus: async () => () => undefined,
    onScannerConnections: async () => () => undefined,
    print: async () => undefined,
  };
}

function deps(over: Partial<RootDeps> & { records?: StationConfigRecord[] } = {}) {
  const records = [...(over.records ?? [enrolled])];
  const hardwareBridge = bridge();
  const logged: string[] = [];
  const client: StationApiClient = { get: async <T,>() => ({ items: [] }) as T, post: async () => undefined, download: async () => new Blob(), whoami: async () => ({ ok: true }) };
  const root: RootDeps = {
    db: { run: async () => undefined, all: async () => [], atomic: async () => [] },
    invoke: async () => "2.1.0",
    windowMode: createWindowModeController({ invoke: async () => undefined }),
    hardwareBridge,
    config: { readConfig: async () => (records.length > 1 ? records.shift()! : records[0]!), writeConfig: async () => undefined, clearCredential: async () => undefined },
    readSound: async () => ({ muted: false, volume: 1 }),
    readHardware: async () => defaultHardwareConfig(),
    applyMigrations: async () => undefined,
    createApiClient: () => client,
    createRosterRefresh: () => async () => "updated",
    recovery: recoveryStoreAbsent,
    createSyncEngine: syncEngineAbsent,
    offlineGrants: null,
    readReconciliationIssues: reconciliationAbsent,
    updater: null,
    legacyIdentity: null,
    screens: placeholderScreens,
    defaultServerOrigin: "http://127.0.0.1:2",
    window,
    log: (message) => logged.push(message),
    ...over,
  };
  return { root, logged, hardwareBridge };
}

const withRecovery = (...states: RecoveryState[]): RecoveryPort => {
  const list = [...states];
  return { ...recoveryStoreAbsent, ensureRecoveryRow: async () => (list.length > 1 ? list.shift()! : list[0]!), readRecoverySummary: async () => summary };
};

describe("the screen the root chooses", () => {
  it("saved data without a provable owner: only the owner text and the saved counts", async () => {
    render(<ApplicationRoot deps={deps({ recovery: withRecovery({ owner: null, phase: "owner_unresolved" }) }).root} />);
    expect(await screen.findByText(t("enroll.errors.owner_unresolved"))).toBeInTheDocument();
    expect(screen.getByText(t("enroll.sealedWork", { scans: 5, inventoryScans: 1, productLabels: 2, boxes: 3, exceptions: 0, closes: 1 }))).toBeInTheDocument();
    expect(document.querySelectorAll("[data-screen]")).toHaveLength(1);
  });

  it.each([
    ["a legacy key with no trusted origin", { machineId: "m-1", apiKey: "k", serverUrl: "ftp://x" }, "", "legacy-missing-origin", "legacyIdentity.missingServer"],
    ["a legacy key being resolved", { machineId: "m-1", apiKey: "k", serverUrl: "https://old.example" }, "http://127.0.0.1:2", "legacy-resolving", "legacyIdentity.resolving"],
  ] as const)("%s", async (_case, record, origin, screenName, key) => {
    render(<ApplicationRoot deps={deps({ records: [record], defaultServerOrigin: origin }).root} />);
    expect(await screen.findByText(t(key))).toBeInTheDocument();
    expect(document.querySelector("[data-screen]")).toHaveAttribute("data-screen", screenName);
  });

  it("a sealed key still in the file is cleared at start-up and the station pairs again with its saved owner", async () => {
    const cleared = { ...enrolled, apiKey: undefined };
    const seen: PairingScreenProps[] = [];
    const Pairing = (props: PairingScreenProps) => {
      seen.push(props);
      return <main data-screen="pairing" />;
    };
    const owner = { serverOrigin: "http://127.0.0.1:1", tenantId: "t-1", deviceId: "d-1", kind: "station" as const };
    const { root } = deps({ records: [enrolled, cleared], recovery: withRecovery({ owner, phase: "sealed" }), screens: { ...placeholderScreens, Pairing } });
    render(<ApplicationRoot deps={root} />);
    await waitFor(() => expect(seen.length).toBeGreaterThan(0));
    const props = seen.at(-1)!;
    expect(props).toMatchObject({ machineId: "m-1", expectedDeviceId: "d-1", expectedOwner: owner, sealedWork: summary, pairingServerUrl: "http://127.0.0.1:1" });
    // No setup screen exists yet, so pairing offers none.
    expect(props.onSetup).toBeUndefined();
  });

  it("after a first pairing reads the enrolment back and goes to sign-in", async () => {
    const fresh = { machineId: "m-1" };
    let enrolledNow: (() => void) | null = null;
    const Pairing = (props: PairingScreenProps) => {
      enrolledNow = props.onEnrolled;
      return <main data-screen="pairing" />;
    };
    const { root } = deps({ records: [fresh, enrolled], screens: { ...placeholderScreens, Pairing } });
    render(<ApplicationRoot deps={root} />);
    await waitFor(() => expect(enrolledNow).not.toBeNull());
    act(() => enrolledNow!());
    expect(await screen.findByText(t("login.title"))).toBeInTheDocument();
  });

  it("opens the setup slot from pairing, and configures the scanners again when it closes", async () => {
    let openSetup: PairingScreenProps["onSetup"];
    let close: SetupScreenProps["onClose"] | null = null;
    const Pairing = (props: PairingScreenProps) => {
      openSetup = props.onSetup;
      return <main data-screen="pairing" />;
    };
    const Setup = (props: SetupScreenProps) => {
      close = props.onClose;
      return <main data-screen={`setup-${props.tab}`} />;
    };
    const { root, hardwareBridge } = deps({ records: [{ machineId: "m-1" }], screens: { ...placeholderScreens, Pairing, Setup } });
    render(<ApplicationRoot deps={root} />);
    await waitFor(() => expect(openSetup).toBeTypeOf("function"));
    act(() => openSetup!("printer"));
    expect(document.querySelector("[data-screen]")).toHaveAttribute("data-screen", "setup-printer");
    expect(hardwareBridge.configured).toHaveLength(1);
    act(() => close!());
    await waitFor(() => expect(hardwareBridge.configured).toHaveLength(2));
    expect(document.querySelector("[data-screen]")).toHaveAttribute("data-screen", "pairing");
  });
});

describe("the root's lifetime", () => {
  it("stops listening, beating and configuring once it is gone", async () => {
    const refreshes = vi.fn(async () => "updated" as const);
    const whoami = vi.fn(async () => ({ ok: true as const }));
    const { root } = deps({
      createRosterRefresh: () => refreshes,
      createApiClient: () => ({ get: async <T,>() => undefined as T, post: async () => undefined, download: async () => new Blob(), whoami }),
    });
    const view = render(<ApplicationRoot deps={root} />);
    await screen.findByText(t("login.title"));
    await waitFor(() => expect(refreshes).toHaveBeenCalledOnce());
    act(() => void window.dispatchEvent(new Event("online")));
    expect(refreshes).toHaveBeenCalledTimes(2);
    view.unmount();
    window.dispatchEvent(new Event("online"));
    expect(refreshes).toHaveBeenCalledTimes(2);
    expect(whoami).toHaveBeenCalledOnce();
  });
});

describe("a legacy key's identity update", () => {
  const legacy = { machineId: "m-1", apiKey: "k", serverUrl: "https://old.example/api" };
  const identity = { device: { id: "d-9", name: "Station 9", tenantId: "t-9", organizationName: "Dairy", line: null } };

  function legacyDeps(answers: Array<() => unknown>) {
    const origins: string[] = [];
    const written: StationConfigRecord[] = [];
    const get = vi.fn(async () => answers.shift()!());
    const made = deps({
      records: [legacy],
      legacyIdentity: { sealLegacyCredential: async () => undefined },
      createApiClient: (record) => {
        origins.push(record.serverUrl ?? "");
        return { get: get as StationApiClient["get"], post: async () => undefined, download: async () => new Blob(), whoami: async () => ({ ok: true }) };
      },
    });
    made.root.config = { ...made.root.config, writeConfig: async (record) => void written.push(record) };
    return { ...made, origins, written, get };
  }

  it("a degraded update runs again on its retry button, and a 401 then shows the rejected screen for good", async () => {
    const { root, get, origins } = legacyDeps([
      () => ({ items: [] }),
      () => {
        throw new StationApiError(401, "Station credential is not valid", "STATION_CREDENTIAL_INVALID");
      },
    ]);
    render(<ApplicationRoot deps={root} />);
    expect(await screen.findByText(t("legacyIdentity.degraded"))).toBeInTheDocument();
    expect(origins).toContain("https://old.example");
    act(() => screen.getByRole("button", { name: t("legacyIdentity.retry") }).click());
    expect(await screen.findByText(t("legacyIdentity.rejected"))).toBeInTheDocument();
    expect(document.querySelector("[data-screen]")).toHaveAttribute("data-screen", "legacy-rejected");
    act(() => void window.dispatchEvent(new Event("online")));
    expect(get).toHaveBeenCalledTimes(2);
  });

  it("an identity answer completes the enrolment and the station goes on to sign-in", async () => {
    const { root, written } = legacyDeps([() => identity]);
    render(<ApplicationRoot deps={root} />);
    expect(await screen.findByText(t("login.title"))).toBeInTheDocument();
    expect(written).toEqual([{ machineId: "m-1", deviceId: "d-9", tenantId: "t-9", deviceName: "Station 9", organizationName: "Dairy", apiKey: "k", serverUrl: "https://old.example" }]);
  });
});

describe("setup from the floor", () => {
  it("opens on its printer tab from the printer pill inside the shell, and closing it configures the scanners again", async () => {
    let close: SetupScreenProps["onClose"] | null = null;
    const Setup = (props: SetupScreenProps) => {
      close = props.onClose;
      return <main data-screen={`setup-${props.tab}`} />;
    };
    const { root, hardwareBridge } = deps({ screens: { ...placeholderScreens, Login: SignIn, Setup } });
    render(<ApplicationRoot deps={root} />);
    await screen.findByTestId("operator-status");
    act(() => screen.getByTestId("printer-status").click());
    expect(document.querySelector(".station-screen-slot [data-screen]")).toHaveAttribute("data-screen", "setup-printer");
    expect(screen.getByTestId("operator-status")).toBeInTheDocument();
    act(() => close!());
    await waitFor(() => expect(hardwareBridge.configured).toHaveLength(2));
    expect(document.querySelector(".station-screen-slot .task-selection")).not.toBeNull();
  });
});

describe("re-pairing from the floor's setup", () => {
  function openedSetup(over: Partial<RootDeps> & { records?: StationConfigRecord[] }) {
    let props: SetupScreenProps | null = null;
    const Setup = (p: SetupScreenProps) => {
      props = p;
      return <main data-screen={`setup-${p.tab}`} />;
    };
    const { root } = deps({ ...over, screens: { ...placeholderScreens, Login: SignIn, Setup } });
    render(<ApplicationRoot deps={root} />);
    return async () => {
      await screen.findByTestId("operator-status");
      act(() => screen.getByTestId("printer-status").click());
      return props!;
    };
  }

  it("hands the floor's credential reset to setup and closes setup once it is done", async () => {
    const resetCredentialFromSetup = vi.fn(async () => undefined);
    const props = await openedSetup({ resetCredentialFromSetup })();
    expect(props.repairBlockedReason).toBeUndefined();
    await act(() => props.resetCredential!());
    expect(resetCredentialFromSetup).toHaveBeenCalledOnce();
    expect(document.querySelector(".station-screen-slot .task-selection")).not.toBeNull();
  });

  it("keeps setup open when the reset fails, with the failure for setup to show", async () => {
    const resetCredentialFromSetup = vi.fn(async () => Promise.reject(new Error(t("setup.resetCredentialFailed"))));
    const props = await openedSetup({ resetCredentialFromSetup })();
    await expect(props.resetCredential!()).rejects.toThrow(t("setup.resetCredentialFailed"));
    expect(document.querySelector(".station-screen-slot [data-screen]")).toHaveAttribute("data-screen", "setup-printer");
  });

  it("passes the sound settings and takes their changes", async () => {
    const props = await openedSetup({ readSound: async () => ({ muted: true, volume: 0.4 }) })();
    expect(props.sound).toEqual({ muted: true, volume: 0.4 });
    // Without a reset of its own in the deps, setup gets the root's credential reset.
    expect(props.resetCredential).toBeTypeOf("function");
    expect(props.repairBlockedReason).toBeUndefined();
  });
});

describe("the floor's update indicator", () => {
  it("shows the updater's offer and opens the update centre from it", async () => {
    const close = vi.fn(async () => undefined);
    const candidate: UpdateCandidateHandle = {
      currentVersion: "2.1.0",
      version: "2.2.0",
      publishedAt: new Date(Date.now() - 3_600_000).toISOString(),
      origin: "yandex",
      fallbackReason: null,
      downloadAndInstall: async () => undefined,
      close,
    };
    const updater: StationUpdaterPort = { check: vi.fn(async () => candidate), relaunch: async () => undefined };
    render(<ApplicationRoot deps={deps({ updater, screens: { ...placeholderScreens, Login: SignIn } }).root} />);
    await screen.findByTestId("operator-status");
    const button = await screen.findByRole("button", { name: `! ${t("updates.indicatorAvailable", { version: "2.2.0" })}` });
    expect(button).toHaveAttribute("data-update-severity", "info");
    expect(updater.check).toHaveBeenCalledOnce();
    act(() => button.click());
    expect(await screen.findByRole("heading", { name: t("updates.title") })).toBeInTheDocument();
    expect(screen.getByTestId("available-version")).toHaveTextContent("2.2.0");
    act(() => screen.getByRole("button", { name: t("updates.back") }).click());
    // Leaving the centre closes the candidate it was offered.
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(screen.queryByRole("heading", { name: t("updates.title") })).toBeNull();
  });

  it("shows none without an updater", async () => {
    render(<ApplicationRoot deps={deps({ screens: { ...placeholderScreens, Login: SignIn } }).root} />);
    await screen.findByTestId("operator-status");
    expect(document.querySelector(".station-update-indicator")).toBeNull();
    expect(screen.getByTestId("sync-status")).toHaveTextContent("0");
  });
});

describe("a credential the server rejected", () => {
  function rejecting() {
    const boundaries: NonNullable<ApiClientOptions["credentialBoundary"]>[] = [];
    const createApiClient: RootDeps["createApiClient"] = (_record, options) => {
      if (options?.credentialBoundary) boundaries.push(options.credentialBoundary);
      return { get: async <T,>() => ({ items: [] }) as T, post: async () => undefined, download: async () => new Blob(), whoami: async () => ({ ok: true }) };
    };
    return { boundaries, createApiClient };
  }

  it("leaves the floor, seals, then pairs again for the same owner; a changed identity afterwards fails the recovery", async () => {
    const { boundaries, createApiClient } = rejecting();
    let finish: ((r: Awaited<ReturnType<RecoveryPort["recoverCredential"]>>) => void) | undefined;
    const owner = { serverOrigin: "http://127.0.0.1:1", tenantId: "t-1", deviceId: "d-1", kind: "station" as const };
    const cleared = { ...enrolled, apiKey: undefined };
    const recovery: RecoveryPort = {
      ...recoveryStoreAbsent,
      recoverCredential: () => new Promise((resolve) => (finish = resolve)),
    };
    let paired: (() => void) | null = null;
    const Pairing = (props: PairingScreenProps) => {
      paired = props.onEnrolled;
      return <main data-screen="pairing" data-owner={JSON.stringify(props.expectedOwner)} />;
    };
    const { root, logged } = deps({ records: [enrolled], createApiClient, recovery, screens: { ...placeholderScreens, Login: SignIn, Pairing } });
    render(<ApplicationRoot deps={root} />);
    await screen.findByTestId("operator-status");
    const boundary = boundaries.at(-1)!;

    // A report for a generation that is no longer current changes nothing.
    const { createCredentialGeneration } = await import("../../link/credentialGeneration");
    act(() => boundary.onCredentialRejected!({ machineId: "m-1", generation: createCredentialGeneration("old") }));
    expect(screen.getByTestId("operator-status")).toBeInTheDocument();

    act(() => boundary.onCredentialRejected!({ machineId: "m-1", generation: boundary.generation }));
    expect(screen.getByRole("status")).toHaveTextContent(t("enroll.recoverySealing"));
    expect(document.querySelector(".station-status-bar")).toBeNull();

    await waitFor(() => expect(finish).toBeTypeOf("function"));
    act(() => finish!({ recovery: { owner, phase: "sealed" }, summary, record: cleared }));
    await waitFor(() => expect(document.querySelector("[data-screen=pairing]")).toHaveAttribute("data-owner", JSON.stringify(owner)));

    root.config.readConfig = async () => ({ ...enrolled, deviceId: "d-2" });
    act(() => paired!());
    expect(await screen.findByRole("button", { name: t("enroll.retryRecovery") })).toBeInTheDocument();
    expect(logged).toContain("station: credential recovery failed");
  });
});

describe("changing the operator on the floor", () => {
  // Generous bounds for a loaded machine; each wait ends at its event.
  const EVENT = { timeout: 10_000 };
  it("shows the switch card in the floor's place while its work settles, and the switch's error when it does not", async () => {
    const rests: Array<() => void> = [];
    function Floor({ floorWork }: FloorProps) {
      useEffect(() => floorWork.register({ idle: () => new Promise<void>((r) => rests.push(r)) }), [floorWork]);
      return <main data-screen="floor-slot" />;
    }
    render(<ApplicationRoot deps={deps({ screens: { ...placeholderScreens, Login: SignIn, Floor } }).root} />);
    await waitFor(() => expect(document.querySelector("[data-screen=floor-slot]")).not.toBeNull(), EVENT);
    act(() => screen.getByRole("button", { name: t("operatorSwitch.action") }).click());
    expect(document.querySelector("[data-screen=operator-switch-settling]")).toHaveTextContent(t("operatorSwitch.pending"));
    expect(document.querySelector("[data-screen=floor-slot]")).toBeNull();
    // The work comes to rest: signed out, and the next operator (signed in at once) is on the floor.
    await act(async () => rests.shift()!());
    await waitFor(() => expect(document.querySelector("[data-screen=floor-slot]")).not.toBeNull(), EVENT);

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      act(() => screen.getByRole("button", { name: t("operatorSwitch.action") }).click());
      await act(() => vi.advanceTimersByTimeAsync(floorWorkBarrierMs));
    } finally {
      vi.useRealTimers();
    }
    expect(document.querySelector("[data-screen=operator-switch-failed]")).toHaveTextContent(t("operatorSwitch.error"));
    expect(screen.getByTestId("operator-status")).toHaveTextContent("Anna");
  });
});
