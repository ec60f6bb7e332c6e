// "Close shift" on the real work screen inside the application root, against
// the real native side and the back-office test server: the missed plan asks
// for a deviation reason, the closure is recorded and delivered, and the
// floor goes back to the task list.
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
import type { LoginScreenProps } from "../../host/root/slots";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../../host/windowMode";
import { km } from "../../../test/fixtures/floor/journal/journalFixtures";
import { readOperatorsMirror } from "../../store/roster";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { createFloorScreen } from "../orchestration/FloorScreen";
import { stationProductLabelResume } from "../orchestration/productLabelResume";
import { SHIFT_CLOSE_REASONS } from "../shift";
import { startTcpPrinter } from "../../../test/tcp-printer";
import { readHardwareConfig, writeHardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { ShiftClosePort } from "../orchestration/ports";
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
  ...withPalletsActive(shiftWorld({ tenantId: "t-1", lineId: "l-1" }, "2026-12-16")),
});

// The shift with pallets runs already, so the station rejoins it.
function withPalletsActive(world: ReturnType<typeof shiftWorld>): ReturnType<typeof shiftWorld> {
  for (const shift of world.shifts) {
    if (shift.id === W.shifts.aggregationWithPallets) Object.assign(shift, { status: "active", openedAt: "2026-12-16T06:00:00.000Z" });
  }
  return world;
}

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
      screens: { ...placeholderScreens, Login: SignInAtOnce, Floor: createFloorScreen({ shiftClose: createShiftClosePort(db), productLabels: stationProductLabelResume(db), grantSteps: () => null }) },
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

describe("closing a shift with an open pallet", () => {
  it("asks about the pallet, prints its label, then runs the audit and the close as one queue job", async () => {
    const printer = await startTcpPrinter();
    const db = createStationDb();
    const canvas = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(fakeCanvas2d as never);
    try {
      await applyMigrations(db);
      const config = await readHardwareConfig(db);
      await writeHardwareConfig(db, {
        ...config,
        printerRouting: {
          printers: [{ id: "p", name: "Label printer", target: printer.target, language: "zpl", dpi: 203 }],
          assignments: { box: "p", duplicate: null, pallet: "p" },
        },
      });
      const order: string[] = [];
      const plain = createShiftClosePort(db);
      const shiftClose: ShiftClosePort = {
        close: async (request, withGrants, generation) => {
          order.push("close");
          await plain.close(request, withGrants, generation);
        },
      };
      const base = productionDeps();
      const deps: RootDeps = {
        ...base,
        windowMode: createWindowModeController({ logError: () => undefined }),
        defaultServerOrigin: bo.url,
        log: () => undefined,
        offlineGrants: null,
        screens: {
          ...placeholderScreens,
          Login: SignInAtOnce,
          Floor: createFloorScreen({
            shiftClose,
            productLabels: stationProductLabelResume(db),
            grantSteps: () => null,
            audit: async () => {
              order.push("audit");
              return { complete: true, hardIssues: 0 };
            },
          }),
        },
      };
      render(<ApplicationRoot deps={deps} />);
      const selector = `[data-shift-id="${W.shifts.aggregationWithPallets}"]`;
      await waitFor(() => expect(document.querySelector(selector)).not.toBeNull(), EVENT);
      act(() => within(document.querySelector<HTMLElement>(selector)!).getByRole("button", { name: t("shifts.rejoin") }).click());
      const footer = await screen.findByTestId("work-footer", undefined, EVENT);
      await screen.findByTestId("pallet-strip", undefined, EVENT);

      // One closed box of this terminal already stands on the open pallet.
      const shiftId = W.shifts.aggregationWithPallets;
      await db.run("INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at) VALUES ('pallet-1', ?, 'd-1', '2026-12-16T07:00:00.000Z')", [shiftId]);
      await db.run(
        `INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at, closed_at, sscc, pallet_id, print_state)
         VALUES ('box-on-pallet', ?, 'd-1', '2026-12-16T07:00:00.000Z', '2026-12-16T07:10:00.000Z', '146012345000000017', 'pallet-1', 'printed')`,
        [shiftId],
      );

      const close = within(footer).getByRole("button", { name: t("work.closeShift") });
      await waitFor(() => expect(close).toBeEnabled(), EVENT);
      act(() => close.click());
      const ask = await screen.findByRole("dialog", { name: t("work.palletOpenAtClose", { count: 1, capacity: 40 }) }, EVENT);
      // A code scanned while the question is up is not taken.
      scan(km("04601234567909", "PALQ001"));
      act(() => within(ask).getByRole("button", { name: t("work.palletOpenAtCloseConfirm") }).click());

      const closed = await screen.findByRole("dialog", { name: t("pallet.closed") }, EVENT);
      await printer.received(1);
      expect(order).toEqual([]);
      const next = await within(closed).findByRole("button", { name: t("pallet.continue") }, EVENT);
      act(() => next.click());

      // The plan of 1200 is missed: the reason, then the close with it.
      const reason = await screen.findByRole("dialog", { name: t("work.closeReasonTitle") }, EVENT);
      expect(order).toEqual(["audit", "close"]);
      await act(async () => within(reason).getByRole("button", { name: t("work.closeReasonConfirm") }).click());
      await waitFor(() => expect(screen.queryByTestId("work-footer")).toBeNull(), EVENT);
      expect(order).toEqual(["audit", "close", "close"]);

      const pallets = await db.all<{ sscc: string | null }>("SELECT sscc FROM pallets_mirror WHERE pallet_id = 'pallet-1'");
      expect(pallets[0]!.sscc).toMatch(/^1\d{17}$/);
      expect(printer.labels[0]).toContain(pallets[0]!.sscc!.slice(1));
      expect(await db.all("SELECT status FROM shift_mirror WHERE id = ?", [shiftId])).toEqual([{ status: "closed" }]);
      await waitFor(() => expect(bo.control.requests({ method: "POST", path: "/station/shift-closures" })).toHaveLength(1), EVENT);
      const [sent] = bo.control.requests({ method: "POST", path: "/station/shift-closures" });
      expect(JSON.parse(sent!.body)).toMatchObject({ shiftId, closedBoxCount: 1, reasonCode: SHIFT_CLOSE_REASONS[0] });
      expect(await db.all("SELECT COUNT(*) AS n FROM scan_events_mirror WHERE shift_id = ?", [shiftId])).toEqual([{ n: 0 }]);
    } finally {
      canvas.mockRestore();
      await printer.close();
    }
  });
});

// The test DOM has no canvas: label text is drawn as blank rows of its width.
function fakeCanvas2d(this: HTMLCanvasElement) {
  const canvas = this;
  return {
    font: "",
    fillStyle: "",
    textBaseline: "",
    measureText: (text: string) => ({ width: text.length * 8 }),
    fillRect: () => undefined,
    fillText: () => undefined,
    getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(255), width: w, height: h, canvas }),
  };
}
