// The pairing screen against the real back-office test server and the real
// enrolment file and database of the development host.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { connectedDevhost } from "../../../../test/devhost";
import type { ScanListener, ScanSource } from "../../../devices/hardware";
import { translate as t } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import { stationOwnerKey, type DeviceRecoverySteps, type StationOwner } from "../../../link/pairing";
import { CODE, LINE_NAME, noDeviceRecovery, ORGANISATION, OTHER_STATION, pairingSeed, STATION, TENANT } from "../../../../test/fixtures/link/pairing/pairingFixtures";
import { applyMigrations } from "../../../store/migrations";
import { readOperatorsMirror } from "../../../store/roster";
import { migrationStatements } from "../../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../../store/station-db";
import { readStationConfig, writeStationConfig } from "../../../link/stationConfig";
import { EnrollmentScreen, type EnrollmentScreenProps } from "./EnrollmentScreen";
import { stationEnrollmentServices } from "./services";

const devhost = connectedDevhost();
let bo: Backoffice;
let db: StationDb;
let machineId: string;

const SCHEMA = migrationStatements.filter((s) =>
  ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login", "device_replacement_drain"].includes(s.object) || s.owner === "deviceRecovery",
);

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: pairingSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db, SCHEMA);
  machineId = (await readStationConfig()).machineId;
});
afterAll(() => bo?.close());
beforeEach(async () => {
  await bo.control.reset(pairingSeed());
  await db.run("DELETE FROM station_meta; DELETE FROM operators_mirror; DELETE FROM operators_mirror_b;");
  await db.run("DELETE FROM station_device_recovery; DELETE FROM station_device_owners;");
  await writeStationConfig({ machineId });
});

// A hand-driven clock for the success view's wait.
function manualClock() {
  let now = 0;
  const pending: Array<{ at: number; run: () => void; cancelled: boolean }> = [];
  return {
    later: (ms: number, run: () => void) => {
      const entry = { at: now + ms, run, cancelled: false };
      pending.push(entry);
      return () => void (entry.cancelled = true);
    },
    advance: (ms: number) =>
      act(() => {
        now += ms;
        for (const e of pending.filter((p) => !p.cancelled && p.at <= now)) {
          e.cancelled = true;
          e.run();
        }
      }),
  };
}

function scanner() {
  const listeners = new Set<ScanListener>();
  const source: ScanSource = {
    start(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return { source, scan: (text: string) => act(() => listeners.forEach((l) => l(text))), listening: () => listeners.size };
}

function setup(props: Partial<EnrollmentScreenProps> = {}) {
  const onEnrolled = vi.fn();
  const scan = scanner();
  const all: EnrollmentScreenProps = {
    machineId,
    pairingServerUrl: bo.url,
    scanSource: scan.source,
    exec: db,
    onEnrolled,
    ...props,
  };
  const view = render(<EnrollmentScreen {...all} />);
  return { onEnrolled, scan, view, rerender: (more: Partial<EnrollmentScreenProps>) => view.rerender(<EnrollmentScreen {...all} {...more} />) };
}

const codeField = () => screen.getByLabelText(t("enroll.code")) as HTMLInputElement;
const pairButton = () => screen.getByRole("button", { name: t("enroll.submit") });
const owner = (deviceId = STATION): StationOwner => ({ serverOrigin: new URL(bo.url).origin, tenantId: TENANT, deviceId, kind: "station" });
const successText = `${t("enroll.success")} — ${ORGANISATION} — ${LINE_NAME}`;

async function enter(code: string) {
  const user = userEvent.setup();
  await user.type(codeField(), code);
  return user;
}

describe("pairing with a code", () => {
  it("connects with the seeded code, installs the answer and goes on 900 ms later", async () => {
    const clock = manualClock();
    const a = setup({ services: { ...stationEnrollmentServices(), later: clock.later } });
    const user = await enter(CODE);
    await user.click(pairButton());
    expect(await screen.findByRole("status", {}, { timeout: 15_000 })).toHaveTextContent(successText);
    // The text appears once the enrolment is written.
    const written = await readStationConfig();
    expect(written).toMatchObject({ machineId, tenantId: TENANT, organizationName: ORGANISATION, lineName: LINE_NAME, serverUrl: bo.url });
    expect(written.apiKey).toBeTruthy();
    expect(statSync(join(devhost().dataDir, "station.json")).mode & 0o777).toBe(0o600);
    expect((await readOperatorsMirror(db)).map((o) => o.login).sort()).toEqual(["001", "002"]);

    clock.advance(500);
    // A code scanned meanwhile does not hold the station on this view.
    await a.scan.scan("12345678");
    clock.advance(399);
    expect(a.onEnrolled).not.toHaveBeenCalled();
    clock.advance(1);
    expect(a.onEnrolled).toHaveBeenCalledTimes(1);
    expect(a.onEnrolled).toHaveBeenCalledWith(written);
  });

  it("never calls onEnrolled when the screen goes before the 900 ms are up", async () => {
    const clock = manualClock();
    const a = setup({ services: { ...stationEnrollmentServices(), later: clock.later } });
    await a.scan.scan(CODE);
    fireEvent.click(pairButton());
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent(t("enroll.success")), { timeout: 15_000 });
    a.view.unmount();
    expect(a.scan.listening()).toBe(0);
    clock.advance(5_000);
    expect(a.onEnrolled).not.toHaveBeenCalled();
  });

  it.each<[string, () => void, string, "new" | "retry" | "back"]>([
    ["an unknown code", () => {}, "enroll.errors.invalid", "new"],
    ["an expired code", () => bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, expiresAt: 0 }), "enroll.errors.expired", "new"],
    ["an HTML 502", () => bo.control.fault({ path: "/station/pair", status: 502, html: true }), "enroll.errors.unavailable", "retry"],
    ["a success with an extra member", () => bo.control.fault({ path: "/station/pair", status: 200, body: { extra: 1 } }), "enroll.errors.invalid_response", "back"],
  ])("shows %s with its text and leaves the enrolment unchanged", async (_, arrange, key, action) => {
    arrange();
    setup();
    const user = await enter("11112222");
    await user.keyboard("{Enter}");
    expect(await screen.findByText(t(key as "enroll.errors.invalid"), {}, { timeout: 15_000 })).toBeInTheDocument();
    expect(screen.getByRole("heading")).toHaveTextContent(t("enroll.recoveryTitle"));
    expect(await readStationConfig()).toEqual({ machineId });
    const buttons = screen.getAllByRole("button").map((b) => b.textContent);
    if (action === "new") {
      expect(screen.getByText(t("enroll.cabinetRecovery"))).toBeInTheDocument();
      expect(buttons).toEqual([t("enroll.enterNewCode")]);
      await user.click(screen.getByRole("button", { name: t("enroll.enterNewCode") }));
      expect(codeField().value).toBe("");
    } else {
      expect(buttons).toEqual(action === "retry" ? [t("enroll.retry"), t("enroll.returnToPairing")] : [t("enroll.returnToPairing")]);
      await user.click(screen.getByRole("button", { name: t("enroll.returnToPairing") }));
      expect(codeField().value).toBe("11112222");
    }
  });

  it("tries again with the same code after the server could not be reached", async () => {
    bo.control.fault({ path: "/station/pair", status: 502, html: true, times: 1 });
    setup();
    const user = await enter(CODE);
    await user.click(pairButton());
    await user.click(await screen.findByRole("button", { name: t("enroll.retry") }, { timeout: 15_000 }));
    expect(await screen.findByRole("status", {}, { timeout: 15_000 })).toHaveTextContent(successText);
  });
});

describe("code entry", () => {
  it("takes digits only, up to eight; Backspace removes one, Delete clears; the keypad edits the same code", async () => {
    setup();
    const user = userEvent.setup();
    await user.type(codeField(), "12a3-4 5678999");
    expect(codeField().value).toBe("12345678");
    expect(pairButton()).toBeEnabled();
    await user.keyboard("{Backspace}");
    expect(codeField().value).toBe("1234567");
    expect(pairButton()).toBeDisabled();
    const keypad = screen.getByRole("group", { name: t("enroll.keypad") });
    await user.click(within(keypad).getByRole("button", { name: "9" }));
    expect(codeField().value).toBe("12345679");
    await user.click(codeField());
    await user.keyboard("{Delete}");
    expect(codeField().value).toBe("");
    fireEvent.change(codeField(), { target: { value: "98x76543210" } });
    expect(codeField().value).toBe("98765432");
  });

  it("takes a scanned code of exactly eight digits without submitting it", async () => {
    const a = setup();
    await a.scan.scan("1234567");
    expect(codeField().value).toBe("");
    await a.scan.scan("12345678");
    expect(codeField().value).toBe("12345678");
    await a.scan.scan("\u00ff\u0000".repeat(4));
    expect(codeField().value).toBe("12345678");
    expect(bo.control.requests({ path: "/station/pair" })).toEqual([]);
  });

  it("asks for setup when no pairing server is known, and cannot pair", async () => {
    setup({ pairingServerUrl: null });
    expect(screen.getByText(t("enroll.errors.setup_required"))).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: t("enroll.returnToPairing") }));
    await userEvent.setup().type(codeField(), CODE);
    expect(pairButton()).toBeDisabled();
  });
});

describe("recovery pairing", () => {
  it("restores the saved owner and shows mismatch for a code of another device", async () => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, deviceId: OTHER_STATION });
    bo.control.issuePairingCode({ code: "77778888", tenantId: TENANT, deviceId: STATION });
    // The station's old key was sealed for this owner.
    await db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, ?, ?, 'sealed', 'old')", [
      machineId,
      stationOwnerKey(owner()),
    ]);
    setup({ expectedOwner: owner(), expectedDeviceId: STATION });
    expect(screen.getByText(t("enroll.savedIdentity", { device: STATION, tenant: TENANT, server: new URL(bo.url).origin }))).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: t("enroll.serviceMode") })).toBeNull();
    const user = await enter("55556666");
    await user.keyboard("{Enter}");
    expect(await screen.findByText(t("enroll.errors.mismatch"), {}, { timeout: 15_000 })).toBeInTheDocument();
    expect(await readStationConfig()).toEqual({ machineId });

    await user.click(screen.getByRole("button", { name: t("enroll.returnToPairing") }));
    await user.type(codeField(), "{Delete}77778888{Enter}");
    expect(await screen.findByRole("status", {}, { timeout: 15_000 })).toHaveTextContent(`${t("enroll.success")} — ${ORGANISATION} — ${LINE_NAME}`);
    expect(await readStationConfig()).toMatchObject({ deviceId: STATION, tenantId: TENANT });
    expect(await db.all("SELECT phase, candidate_hash FROM station_device_recovery")).toEqual([{ phase: "active", candidate_hash: null }]);
  });

  it("needs an owner to match for an expected device or sealed work", async () => {
    setup({ expectedDeviceId: STATION });
    const user = await enter(CODE);
    await user.click(pairButton());
    expect(await screen.findByText(t("enroll.errors.owner_unresolved"))).toBeInTheDocument();
    expect(bo.control.requests({ path: "/station/pair" })).toEqual([]);
  });

  it("finishes an interrupted restore without a new request", async () => {
    const finished: DeviceRecoverySteps = {
      ...noDeviceRecovery,
      readRecoveryOwner: async () => ({ owner: null, phase: "restoring" }),
      ensureRecoveryRow: async () => ({ owner: owner(), phase: "active" }),
    };
    await writeStationConfig({ machineId, organizationName: "Org R", lineName: "Line R", deviceId: STATION, tenantId: TENANT, apiKey: "k", serverUrl: bo.url });
    setup({ services: { ...stationEnrollmentServices(), recoverySteps: finished } });
    const user = await enter("00000000");
    await user.click(pairButton());
    expect(await screen.findByRole("status")).toHaveTextContent(`${t("enroll.success")} — Org R — Line R`);
    expect(bo.control.requests({ path: "/station/pair" })).toEqual([]);
  });
});

describe("service connection", () => {
  it("checks the key at the server and writes only machine id, key and URL", async () => {
    await bo.control.seed({ devices: [{ id: "svc-1", tenantId: TENANT, name: "Service", lineId: null, apiKey: "service-key" }] });
    setup();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: t("enroll.serviceMode") }));
    expect(screen.getByText(t("enroll.serviceWarning"))).toBeInTheDocument();
    const connect = screen.getByRole("button", { name: t("enroll.serviceConnect") });
    expect(connect).toBeDisabled();
    expect((screen.getByLabelText(t("enroll.serverUrl")) as HTMLInputElement).value).toBe(bo.url);
    await user.type(screen.getByLabelText(t("enroll.apiKey")), "wrong-key");
    await user.click(connect);
    expect(await screen.findByText(t("enroll.errors.service"), {}, { timeout: 15_000 })).toBeInTheDocument();
    expect(await readStationConfig()).toEqual({ machineId });

    await user.clear(screen.getByLabelText(t("enroll.apiKey")));
    await user.type(screen.getByLabelText(t("enroll.apiKey")), "service-key");
    await user.click(connect);
    expect(await screen.findByRole("status", {}, { timeout: 15_000 })).toHaveTextContent(t("enroll.success"));
    expect(await readStationConfig()).toEqual({ machineId, apiKey: "service-key", serverUrl: bo.url });
  });

  it("never sends the key to an address with user info", async () => {
    setup();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: t("enroll.serviceMode") }));
    const url = screen.getByLabelText(t("enroll.serverUrl"));
    await user.clear(url);
    await user.type(url, bo.url.replace("http://", "http://u:p@"));
    await user.type(screen.getByLabelText(t("enroll.apiKey")), "service-key");
    await user.click(screen.getByRole("button", { name: t("enroll.serviceConnect") }));
    expect(await screen.findByText(t("enroll.errors.service"))).toBeInTheDocument();
    expect(bo.control.requests({})).toEqual([]);
  });
});

describe("identity properties", () => {
  it("start the screen afresh when they change", async () => {
    const a = setup();
    await userEvent.setup().type(codeField(), "1234");
    a.rerender({ pairingServerUrl: null });
    expect(screen.getByText(t("enroll.errors.setup_required"))).toBeInTheDocument();
    a.rerender({ pairingServerUrl: bo.url });
    expect(codeField().value).toBe("");
  });
});
