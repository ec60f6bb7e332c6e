// "Close shift" on the real work screen inside the application root, against
// the real native side and the back-office test server: the missed plan asks
// for a deviation reason, the closure is recorded and delivered, and the
// floor goes back to the task list.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { ApplicationRoot } from "../../host/root/ApplicationRoot";
import type { RootDeps } from "../../host/root/deps";
import { placeholderScreens } from "../../host/root/placeholders";
import { productionDeps } from "../../host/root/productionDeps";
import type { LoginScreenProps } from "../../host/root/slots";
import { configCommands } from "../../host/stationConfig";
import { createWindowModeController } from "../../host/windowMode";
import { km } from "../journal/journalFixtures";
import { readOperatorsMirror } from "../../store/roster";
import { createStationDb } from "../../store/station-db";
import { createFloorScreen } from "../orchestration/FloorScreen";
import { createShiftClosePort } from ".";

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
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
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

function scan(text: string) {
  act(() => {
    for (const key of [...text, "Enter"]) window.dispatchEvent(new KeyboardEvent("keydown", { key }));
  });
}

describe("closing the shift from the work screen", () => {
  it("asks for the deviation reason, records the closure and goes back to the list", async () => {
    const base = productionDeps();
    const db = createStationDb();
    const deps: RootDeps = {
      ...base,
      windowMode: createWindowModeController({ logError: () => undefined }),
      defaultServerOrigin: bo.url,
      log: () => undefined,
      // A station without offline grants: the close goes the plain way.
      offlineGrants: null,
      screens: { ...placeholderScreens, Login: SignInAtOnce, Floor: createFloorScreen({ shiftClose: createShiftClosePort(db), grantSteps: () => null }) },
    };
    render(<ApplicationRoot deps={deps} />);
    const selector = `[data-shift-id="${W.shifts.aggregation}"]`;
    await waitFor(() => expect(document.querySelector(selector)).not.toBeNull(), EVENT);
    act(() => within(document.querySelector<HTMLElement>(selector)!).getByRole("button", { name: t("shifts.rejoin") }).click());
    const footer = await screen.findByTestId("work-footer", undefined, EVENT);
    const close = within(footer).getByRole("button", { name: t("work.closeShift") });
    await waitFor(() => expect(close).toBeEnabled(), EVENT);
    act(() => close.click());

    const dialog = await screen.findByRole("dialog", { name: t("work.closeReasonTitle") }, EVENT);
    // A code scanned while the close is under way is not taken.
    scan(km("04601234567909", "CLOSE01"));
    act(() => within(dialog).getByRole("radio", { name: t("work.closeReasons.equipment_stop") }).click());
    await act(async () => within(dialog).getByRole("button", { name: t("work.closeReasonConfirm") }).click());

    // Back on the task list: the other shifts' cards are shown again.
    await waitFor(() => expect(screen.queryByTestId("work-footer")).toBeNull(), EVENT);
    await waitFor(() => expect(document.querySelector(`[data-shift-id="${W.shifts.aggregationWithPallets}"]`)).not.toBeNull(), EVENT);
    // The root's sync engine, nudged by the close, delivers the closure.
    await waitFor(() => expect(bo.control.requests({ method: "POST", path: "/station/shift-closures" })).toHaveLength(1), EVENT);
    const [sent] = bo.control.requests({ method: "POST", path: "/station/shift-closures" });
    expect(JSON.parse(sent!.body)).toMatchObject({ shiftId: W.shifts.aggregation, operatorId: "op-1", plannedQtySnapshot: 480, actualQty: 0, reasonCode: "equipment_stop" });
    await waitFor(async () => expect(await db.all("SELECT event_id FROM shift_close_outbox")).toEqual([]), EVENT);
    expect(await db.all("SELECT COUNT(*) AS n FROM scan_events_mirror WHERE shift_id = ?", [W.shifts.aggregation])).toEqual([{ n: 0 }]);
    expect(await db.all("SELECT status FROM shift_mirror WHERE id = ?", [W.shifts.aggregation])).toEqual([{ status: "closed" }]);
  });
});
