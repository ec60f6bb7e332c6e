// The warehouse road in the application root, against the real native side
// and the back-office test server: the inventory task joined from the list
// or by its sheet's barcode, the check screen with its first scans, leaving
// back to the list, the pointer taken up again after a restart of the page
// and ignored when another credential wrote it or while the device hands
// over its evidence, and no sign-out meanwhile.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useEffect } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { inventoryCodes, startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { CHECK, DEVICE_A, FROM, GTIN, INV_TENANT, inventorySeed, KEY_A, OTHER_LINE, TO } from "../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { ApplicationRoot } from "../../host/root/ApplicationRoot";
import type { RootDeps } from "../../host/root/deps";
import { placeholderScreens } from "../../../test/fixtures/host/root/placeholders";
import { productionDeps } from "../../host/root/productionDeps";
import { stationScreens } from "../../host/screens/slots";
import type { LoginScreenProps } from "../../host/root/slots";
import { EVIDENCE_RECOVERY_KEY, publishEvidenceRecovery } from "../../link/replacement";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../../host/windowMode";
import { clearInventory } from "../../../test/fixtures/store/inventoryStoreFixtures";
import { readOperatorsMirror } from "../../store/roster";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { FLOOR_TASK_POINTER_KEY } from "../inventory/delivery/receipts";
import { createStationFloorScreen } from "./stationFloor";

connectedDevhost();
const EVENT = { timeout: 30_000 };
const db = createStationDb();
let bo: Backoffice;
// The seed's codes, made the same way the server made them.
const codes = inventoryCodes({ gtin14: GTIN, count: 300, productionDateFrom: FROM, productionDateTo: TO, boxes: { count: 10, size: 20 }, boxPrefix: "4601234", firstBoxSerial: 900_000, salt: "a" });
const seed = () => inventorySeed({ checkCodes: 300 });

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
  bo.control.clearFaults();
  await clearInventory(db);
  await db.run("DELETE FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]);
  // A recovery of an earlier test made another credential the owner's active one.
  await db.run("DELETE FROM station_device_recovery");
  await db.run("DELETE FROM station_device_owners");
  await configCommands().readConfig().then((fresh) =>
    configCommands().writeConfig({ ...fresh, deviceId: DEVICE_A, tenantId: "9f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f", deviceName: "Station A", lineName: "Line A", apiKey: KEY_A, serverUrl: bo.url }),
  );
});
afterEach(() => cleanup());

function SignInAtOnce({ db: stationDb, onSignedIn, rosterRefresh }: LoginScreenProps) {
  useEffect(() => {
    void (rosterRefresh?.() ?? Promise.resolve())
      .then(() => readOperatorsMirror(stationDb))
      .then((list) => {
        const first = list.find((o) => o.active);
        if (first) onSignedIn(first);
      });
  }, [stationDb, onSignedIn, rosterRefresh]);
  return <main data-screen="login">{t("login.title")}</main>;
}

function root() {
  const base = productionDeps();
  const deps: RootDeps = {
    ...base,
    windowMode: createWindowModeController({ logError: () => undefined }),
    defaultServerOrigin: bo.url,
    log: () => undefined,
    screens: { ...placeholderScreens, Pairing: stationScreens(db, placeholderScreens).Pairing, Login: SignInAtOnce, Floor: createStationFloorScreen(db) },
  };
  return render(<ApplicationRoot deps={deps} />);
}

function scan(text: string) {
  act(() => {
    for (const key of [...text, "Enter"]) window.dispatchEvent(new KeyboardEvent("keydown", { key }));
  });
}

const pointer = async () => (await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]))[0]?.value ?? null;

async function openWarehouse() {
  const button = await screen.findByTestId("task-category", {}, EVENT);
  await waitFor(() => expect(button.textContent).toBe(t("inventory.categories.warehouse", { count: 2 })), EVENT);
  act(() => button.click());
  await screen.findByText(t("inventory.assignedTitle", { line: "Line A" }), {}, EVENT);
}

const answer = () => screen.findByTestId("inventory-answer", {}, EVENT);

describe("the warehouse road", () => {
  it("joins from the list, counts, leaves, and the pointer is gone", async () => {
    root();
    await openWarehouse();
    const item = document.querySelector<HTMLElement>(`[data-inventory-id="${CHECK}"]`)!;
    act(() => within(item).getByRole("button", { name: t("inventory.continueLabel", { number: "INV-A-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    // The first day of the task's range is the date on first open.
    await waitFor(() => expect(screen.getByTestId("inventory-active-date").textContent).not.toBe(t("inventory.work.loadingDate")), EVENT);
    // A scan is seen once the screen's scanner subscription stands.
    await waitFor(() => expect(document.querySelector('.inventory-check__scan[data-scanner-listening="true"]')).not.toBeNull(), EVENT);
    expect((await db.all<{ d: string }>("SELECT active_production_date AS d FROM inventory_terminal_state WHERE inventory_id = ?", [CHECK]))[0]!.d).toBe(FROM);
    // A loose code of the first day (the boxes hold the first 200).
    const loose = codes.slice(200).find((c) => c.expected && c.sourceProductionDate === FROM)!;
    scan(loose.canonicalRaw);
    await waitFor(async () => expect((await answer()).textContent).toContain(t("inventory.work.verdict.expected")), EVENT);
    await waitFor(() => expect(screen.getByTestId("progress-verified").textContent).toContain("1"), EVENT);
    scan(loose.canonicalRaw);
    await waitFor(async () => expect((await answer()).textContent).toContain(t("inventory.work.verdict.duplicateHere")), EVENT);
    expect(await pointer()).not.toBeNull();

    // Signing out does nothing while the inventory is active.
    act(() => screen.getAllByRole("button", { name: t("operatorSwitch.action") })[0]!.click());
    const switchDialog = await screen.findByRole("dialog", { name: t("operatorSwitch.confirmTitle") }, EVENT);
    const confirm = within(switchDialog).getByRole("button", { name: t("operatorSwitch.confirm") });
    await act(async () => confirm.click());
    expect(screen.getByText(t("inventory.work.title"))).toBeInTheDocument();
    expect(document.querySelector("[data-screen=login]")).toBeNull();
    const stay = screen.queryByRole("dialog", { name: t("operatorSwitch.confirmTitle") }) && screen.queryAllByRole("button", { name: t("operatorSwitch.stay") })[0];
    if (stay) act(() => stay.click());

    // The scan reaches the server first: under load its delivery can still
    // be retrying when the leave is pressed, and a leave with work pending
    // is refused and keeps the pointer. This road is the leave after it.
    const delivered = () => bo.control.inventories.view(CHECK).results.filter((r) => r.winner.deviceId === DEVICE_A);
    await waitFor(() => expect(delivered()).toHaveLength(1), EVENT);
    act(() => screen.getByTestId("inventory-leave").click());
    await screen.findByTestId("task-category", {}, EVENT);
    expect(await pointer()).toBeNull();
    expect(delivered()).toHaveLength(1);
  });

  it("asks before joining another line's task by its sheet, and takes it up again after a restart", async () => {
    const first = root();
    await openWarehouse();
    scan("INV-B-1-SHEET");
    const dialog = await screen.findByRole("dialog", { name: t("inventory.confirmation.title") }, EVENT);
    expect(within(dialog).getByTestId("confirmation-current-line").textContent).toBe("Line A");
    act(() => within(dialog).getByRole("button", { name: t("inventory.confirmation.join", { number: "INV-B-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    expect(JSON.parse((await pointer())!).inventoryId).toBe(OTHER_LINE);

    // The page starts again: the root finds the inventory by its pointer.
    first.unmount();
    root();
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    expect(screen.getByTestId("inventory-number").textContent).toBe("INV-B-1");
  });

  it("closes the other-line confirmation when the join fails, and shows why", async () => {
    root();
    await openWarehouse();
    bo.control.fault({ method: "POST", path: `/station/inventories/${OTHER_LINE}/join`, status: 503, times: 1 });
    scan("INV-B-1-SHEET");
    const dialog = await screen.findByRole("dialog", { name: t("inventory.confirmation.title") }, EVENT);
    act(() => within(dialog).getByRole("button", { name: t("inventory.confirmation.join", { number: "INV-B-1" }) }).click());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull(), EVENT);
    expect(screen.getByTestId("warehouse-message").textContent).toBe(t("inventory.joinFailed"));
    expect(await pointer()).toBeNull();
    // The sheet scanned again asks again and joins.
    scan("INV-B-1-SHEET");
    const again = await screen.findByRole("dialog", { name: t("inventory.confirmation.title") }, EVENT);
    act(() => within(again).getByRole("button", { name: t("inventory.confirmation.join", { number: "INV-B-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
  });

  it("drops the inventory when the server rejects the credential: after the recovery pairing only its pointer can bring it back", async () => {
    root();
    await openWarehouse();
    const item = document.querySelector<HTMLElement>(`[data-inventory-id="${CHECK}"]`)!;
    act(() => within(item).getByRole("button", { name: t("inventory.continueLabel", { number: "INV-A-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);

    bo.control.revokeDevice(DEVICE_A);
    act(() => void window.dispatchEvent(new Event("online")));
    await screen.findByLabelText(t("enroll.code"), {}, EVENT);
    // Meanwhile the pointer stops naming a credential of this owner: the
    // floor must ask it again instead of keeping the task it had.
    const foreign = (await pointer())!.replace(/"credentialOwnership":"[0-9a-f]{64}"/, `"credentialOwnership":"${"f".repeat(64)}"`);
    await db.run("UPDATE station_meta SET value = ? WHERE key = ?", [foreign, FLOOR_TASK_POINTER_KEY]);
    bo.control.issuePairingCode({ code: "55556666", tenantId: INV_TENANT, deviceId: DEVICE_A });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText(t("enroll.code")), "55556666{Enter}");

    await screen.findByTestId("task-category", {}, EVENT).catch((e: unknown) => {
      throw new Error(`the task list after the recovery; the floor shows ${screen.queryByText(t("inventory.work.title")) ? "the inventory" : "something else"}: ${String(e)}`);
    });
    expect(screen.queryByText(t("inventory.work.title"))).toBeNull();
    expect((await configCommands().readConfig()).apiKey).not.toBe(KEY_A);
  });

  it("after a credential rejection and the recovery pairing, the inventory read again from its pointer can be left", async () => {
    root();
    await openWarehouse();
    const item = document.querySelector<HTMLElement>(`[data-inventory-id="${CHECK}"]`)!;
    act(() => within(item).getByRole("button", { name: t("inventory.continueLabel", { number: "INV-A-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    bo.control.revokeDevice(DEVICE_A);
    act(() => void window.dispatchEvent(new Event("online")));
    await screen.findByLabelText(t("enroll.code"), {}, EVENT);
    bo.control.issuePairingCode({ code: "55556666", tenantId: INV_TENANT, deviceId: DEVICE_A });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText(t("enroll.code")), "55556666{Enter}");

    // The new credential is the same owner's: the inventory comes back from its pointer.
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    act(() => screen.getByTestId("inventory-leave").click());
    await screen.findByTestId("task-category", {}, EVENT).catch((e: unknown) => {
      throw new Error(`the task list after leaving; the status line reads ${screen.queryByTestId("inventory-status-line")?.textContent}: ${String(e)}`);
    });
    expect(await pointer()).toBeNull();
  });

  it("ignores a pointer another credential wrote", async () => {
    const first = root();
    await openWarehouse();
    const item = document.querySelector<HTMLElement>(`[data-inventory-id="${CHECK}"]`)!;
    act(() => within(item).getByRole("button", { name: t("inventory.continueLabel", { number: "INV-A-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    first.unmount();
    const foreign = (await pointer())!.replace(/"credentialOwnership":"[0-9a-f]{64}"/, `"credentialOwnership":"${"f".repeat(64)}"`);
    await db.run("UPDATE station_meta SET value = ? WHERE key = ?", [foreign, FLOOR_TASK_POINTER_KEY]);
    root();
    await screen.findByTestId("task-category", {}, EVENT);
    expect(screen.queryByText(t("inventory.work.title"))).toBeNull();
  });

  it("takes up no pointer while the device hands over its evidence after a replacement", async () => {
    const first = root();
    await openWarehouse();
    const item = document.querySelector<HTMLElement>(`[data-inventory-id="${CHECK}"]`)!;
    act(() => within(item).getByRole("button", { name: t("inventory.continueLabel", { number: "INV-A-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    first.unmount();
    const record = await configCommands().readConfig();
    await publishEvidenceRecovery(db, {
      deviceId: DEVICE_A,
      deviceName: "Station A",
      tenantId: record.tenantId!,
      organizationName: "Org",
      apiKey: KEY_A,
      serverUrl: bo.url,
      operators: [],
      recovery: {
        version: 1,
        purpose: "replacement_evidence_recovery",
        operatorRoster: "preserve_sealed",
        executionId: "c0ffee00-0000-4000-8000-0000000000aa",
        intentId: "c0ffee00-0000-4000-8000-0000000000bb",
        credentialEpoch: 1,
        requestedAt: "2030-01-01T00:00:00.000Z",
        expiresAt: "2030-01-02T00:00:00.000Z",
      },
    });
    try {
      root();
      await screen.findByRole("heading", { name: t("replacement.title") }, EVENT);
      expect(screen.queryByText(t("inventory.work.title"))).toBeNull();
      expect(await pointer()).not.toBeNull();
    } finally {
      await db.run("DELETE FROM station_meta WHERE key = ?", [EVIDENCE_RECOVERY_KEY]);
    }
  });

  it("drops the inventory being counted when a device replacement begins: the drain screen stands in its place", async () => {
    root();
    await openWarehouse();
    const item = document.querySelector<HTMLElement>(`[data-inventory-id="${CHECK}"]`)!;
    act(() => within(item).getByRole("button", { name: t("inventory.continueLabel", { number: "INV-A-1" }) }).click());
    await screen.findByText(t("inventory.work.title"), {}, EVENT);
    bo.control.replacement.plan(DEVICE_A);
    try {
      act(() => void window.dispatchEvent(new Event("online")));
      await screen.findByRole("heading", { name: t("replacement.title") }, EVENT);
      expect(screen.queryByText(t("inventory.work.title"))).toBeNull();
      // Dropped, not left: the pointer stays for the drain's resume list.
      expect(await pointer()).not.toBeNull();
    } finally {
      await db.run("DELETE FROM device_replacement_drain");
    }
  });
});
