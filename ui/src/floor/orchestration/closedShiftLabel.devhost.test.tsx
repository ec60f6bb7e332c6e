// A product label left unfinished on a shift that was closed elsewhere
// meanwhile, through the application root against the real native side and
// the back-office test server, printing to a loopback TCP printer: the floor
// offers the label before any task, its shift opens with the closed-shift
// instruction, and once the label is verified the task list comes back.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { startTcpPrinter } from "../../../test/tcp-printer";
import { GS } from "../../devices/codes";
import { readHardwareConfig, writeHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { ApplicationRoot } from "../../host/root/ApplicationRoot";
import type { RootDeps } from "../../host/root/deps";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import { productionDeps } from "../../host/root/productionDeps";
import type { LoginScreenProps } from "../../host/root/slots";
import { createWindowModeController } from "../../host/windowMode";
import { apiPath, createStationApiClient } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { configCommands } from "../../link/stationConfig";
import { readShiftContext, readShiftMirror } from "../../store/ingest";
import { downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { readOperatorsMirror } from "../../store/roster";
import { createStationDb } from "../../store/station-db";
import { createShiftClosePort } from "../close";
import { createFloorScreen } from "./FloorScreen";
import { stationProductLabelResume } from "./productLabelResume";

connectedDevhost();
const W = SHIFT_WORLD;
const EVENT = { timeout: 20_000 };
let bo: Backoffice;

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: { tenants: [] }, pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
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

function root() {
  const db = createStationDb();
  const base = productionDeps();
  const deps: RootDeps = {
    ...base,
    windowMode: createWindowModeController({ logError: () => undefined }),
    defaultServerOrigin: bo.url,
    log: () => undefined,
    screens: { ...placeholderScreens, Login: SignInAtOnce, Floor: createFloorScreen({ shiftClose: createShiftClosePort(db), productLabels: stationProductLabelResume(db) }) },
  };
  render(<ApplicationRoot deps={deps} />);
}

const card = async (shiftId: string) => {
  await waitFor(() => expect(document.querySelector(`[data-shift-id="${shiftId}"]`)).not.toBeNull(), EVENT);
  return document.querySelector<HTMLElement>(`[data-shift-id="${shiftId}"]`)!;
};

function scan(text: string) {
  act(() => {
    for (const key of [...text, "Enter"]) window.dispatchEvent(new KeyboardEvent("keydown", { key }));
  });
}

describe("an unfinished label of a shift closed meanwhile", () => {
  const DEVICE = "5d6e7f80-91a2-4b3c-8d4e-5f60718293a4";
  const OPERATOR = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const KEY = "label-station-key";
  const VALIDATION = W.shifts.validation;
  const labelSeed = (): SeedData => ({
    tenants: [{ id: "t-1", organizationName: "Org" }],
    lines: [{ id: "l-1", tenantId: "t-1", name: "Line 1" }],
    devices: [{ id: DEVICE, tenantId: "t-1", name: "Station 7", lineId: "l-1", apiKey: KEY }],
    operators: [{ operatorId: OPERATOR, tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
    ...shiftWorld({ tenantId: "t-1", lineId: "l-1" }, "2026-12-16"),
  });
  it("is offered first, finished under the closed-shift instruction, and then the task list comes", async () => {
    await bo.control.reset(labelSeed());
    const fresh = await configCommands().readConfig();
    await configCommands().writeConfig({ ...fresh, deviceId: DEVICE, tenantId: "t-1", deviceName: "Station 7", lineName: "Line 1", apiKey: KEY, serverUrl: bo.url });
    const db = createStationDb();
    await applyMigrations(db);
    const client = createStationApiClient({ machineId: "m", serverUrl: bo.url, apiKey: KEY });
    const generation = createCredentialGeneration(KEY);
    await client.post(apiPath`/shifts/${VALIDATION}/open`, { entryMethod: "list" });
    expect(await downloadShiftBundle(client, db, VALIDATION, generation)).toBe(true);
    const printer = await startTcpPrinter();
    try {
      const config = await readHardwareConfig(db);
      const duplicate = { id: "dup", name: "Duplicate printer", target: printer.target, language: "zpl" as const, dpi: 203 as const };
      await writeHardwareConfig(db, { ...config, printerRouting: { printers: [duplicate], assignments: { box: null, pallet: null, duplicate: "dup" } } });

      root();
      await card(W.shifts.aggregation);
      scan(`dorvane:shift:v1:${VALIDATION}`);
      const gtin14 = (await readShiftContext(db, VALIDATION))!.gtin14!;
      const raw = `01${gtin14}21CL0001${GS}93Ab1c`;
      await screen.findByText(t("productLabels.waiting"), { exact: false }, EVENT);
      scan(raw);
      await printer.received(1);
      await waitFor(async () => expect(await db.all("SELECT status FROM product_label_jobs WHERE shift_id = ?", [VALIDATION])).toEqual([{ status: "awaiting_verification" }]), EVENT);

      // Closed elsewhere; the station's next download of the shift stores it closed.
      bo.control.shiftEntry.close(VALIDATION);
      expect(await downloadShiftBundle(client, db, VALIDATION, generation)).toBe(true);
      expect((await readShiftMirror(db, VALIDATION))!.status).toBe("closed");
      // The operator pauses with the label still awaiting its scan.
      act(() => screen.getAllByRole("button", { name: t("work.pause") })[0]!.click());

      const offer = await screen.findByRole("dialog", { name: t("productLabels.resumeTitle") }, EVENT);
      act(() => within(offer).getByRole("button", { name: t("productLabels.resume") }).click());
      expect(await screen.findByText(t("productLabels.closedHint"), undefined, EVENT)).toBeInTheDocument();
      scan(raw);
      await waitFor(async () => expect(await db.all("SELECT status FROM product_label_jobs WHERE shift_id = ?", [VALIDATION])).toEqual([{ status: "completed" }]), EVENT);
      // The footer's pause, and the label dialog's while it still shows the verified label.
      act(() => screen.getAllByRole("button", { name: t("work.pause") })[0]!.click());
      await card(W.shifts.aggregation);
      expect(screen.queryByRole("dialog", { name: t("productLabels.resumeTitle") })).toBeNull();
      expect(printer.labels).toHaveLength(1);
    } finally {
      await printer.close();
    }
  });
});

