// The check screen on the real SQLite through the development host and the
// real test server: the date dialog keeps to the task's range, a held date
// mismatch blocks intake (and drops what was read meanwhile) until the
// operator decides, a code another station claimed is named as such, a
// failed write asks for the scan again, and a failed leave keeps the task.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { inventoryCodes, startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { CHECK, CHECK_SNAPSHOT, DEVICE_A, DEVICE_B, FROM, GTIN, inventorySeed, KEY_A, OPERATOR, SECOND_OPERATOR, TO } from "../../../../../backoffice/test/inventoryFixtures";
import { connectedDevhost } from "../../../../test/devhost";
import type { ScanListener, ScanSource } from "../../../devices/hardware";
import { translate as t } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import { createStationApiClient, type StationApiClient } from "../../../link/api";
import { createCredentialGeneration, createFloorWorkRegistry, sealCredentialGeneration, type CredentialGeneration } from "../../../link/credentialGeneration";
import { clearInventory } from "../../../../test/fixtures/store/inventoryStoreFixtures";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb } from "../../../store/station-db";
import { joinInventoryTask, fetchInventoryTasks } from "../../tasks/inventoryJoin";
import { activateInventoryFloorTask, type ActiveInventoryFloorTask } from "../join/floorTask";
import { FLOOR_TASK_POINTER_KEY } from "../delivery/receipts";
import { InventoryCheckScreen } from "./InventoryCheckScreen";
import { InventoryWorkScreen } from "./InventoryWorkScreen";

connectedDevhost();
const EVENT = { timeout: 30_000 };
const db = createStationDb();
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let joined: ActiveInventoryFloorTask;
const codes = inventoryCodes({ gtin14: GTIN, count: 400, productionDateFrom: FROM, productionDateTo: TO, boxes: { count: 10, size: 20 }, boxPrefix: "4601234", firstBoxSerial: 900_000, salt: "a" });
const seed = () => inventorySeed({ checkCodes: 400 });
const loose = codes.slice(200).filter((c) => c.expected);
const onDate = (date: string) => loose.filter((c) => c.sourceProductionDate === date);
const OTHER_DAY = "2026-02-25";

function scanSource() {
  const listeners = new Set<ScanListener>();
  const source: ScanSource = {
    start(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
  return { source, scan: (raw: string) => act(() => [...listeners].forEach((l) => l(raw))), listening: () => listeners.size > 0 };
}

const events = async () => Number((await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_scan_events_mirror WHERE inventory_id = ?", [CHECK]))[0]!.n);

function show(source: ScanSource, over: { onLeft?: () => void; client?: StationApiClient; operatorId?: string; asFloor?: boolean } = {}) {
  const Screen = over.asFloor ? InventoryWorkScreen : InventoryCheckScreen;
  return render(
    <Screen
      db={db}
      inventory={joined.inventory}
      deviceId={DEVICE_A}
      operatorId={over.operatorId ?? OPERATOR}
      scanSource={source}
      client={over.client ?? client}
      generation={generation}
      offlineGrantNotice={null}
      pointerValue={joined.pointerValue}
      onLeft={over.onLeft ?? (() => undefined)}
      floorWork={createFloorWorkRegistry()}
      hardware={{} as never}
      hardwareBridge={{} as never}
      onOpenPrinterSetup={() => undefined}
      onPrintRecovery={() => undefined}
    />,
  );
}

// Open: the date is read and the screen listens to its scanner.
async function opened(listening: () => boolean): Promise<void> {
  await waitFor(() => expect(screen.getByTestId("inventory-active-date").textContent).not.toBe(t("inventory.work.loadingDate")), EVENT);
  await waitFor(() => expect(listening()).toBe(true), EVENT);
}

// Delivered by the store's word: the status line may still show the
// count from before the scan's event was queued.
const delivered = () =>
  waitFor(async () => {
    expect(await db.all("SELECT 1 FROM inventory_outbox WHERE inventory_id = ?", [CHECK])).toHaveLength(0);
    expect(screen.getByTestId("inventory-status-line").textContent).toBe(t("inventory.work.pendingSync", { count: 0 }));
  }, EVENT).catch((e: unknown) => {
    throw new Error(`sync error: ${screen.getByTestId("inventory-status-line").getAttribute("data-sync-error")}: ${String(e)}`);
  });

beforeAll(async () => {
  installLayoutShims();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed() });
  client = createStationApiClient({ machineId: "m-1", apiKey: KEY_A, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(seed());
  bo.control.clearFaults();
  await clearInventory(db);
  await db.run("DELETE FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]);
  generation = createCredentialGeneration(KEY_A);
  const task = (await fetchInventoryTasks(client)).find((x) => x.inventoryId === CHECK)!;
  joined = (await joinInventoryTask({ client, db, task, operatorId: OPERATOR, generation, isCurrent: () => true, activate: activateInventoryFloorTask }))!;
});
afterEach(() => cleanup());

describe("the check screen", () => {
  it("applies no date outside the task's range, and one inside it from the next scan", async () => {
    const { source, listening } = scanSource();
    show(source);
    await opened(listening);
    act(() => screen.getByRole("button", { name: t("inventory.work.change") }).click());
    const dialog = await screen.findByRole("dialog", { name: t("inventory.work.dateDialogTitle") });
    const input = within(dialog).getByTestId("inventory-date-input") as HTMLInputElement;
    const apply = within(dialog).getByTestId("inventory-apply-date");
    for (const outside of ["2026-02-19", "2026-03-02"]) {
      fireEvent.change(input, { target: { value: outside } });
      expect(input.value).toBe(outside);
      expect(apply).toBeDisabled();
    }
    fireEvent.change(input, { target: { value: OTHER_DAY } });
    act(() => apply.click());
    await waitFor(async () => expect((await db.all<{ d: string }>("SELECT active_production_date AS d FROM inventory_terminal_state"))[0]!.d).toBe(OTHER_DAY), EVENT);
  });

  it("holds a code of another date until the operator decides, dropping what was read meanwhile", async () => {
    const { source, scan, listening } = scanSource();
    show(source);
    await opened(listening);
    const [other, another] = onDate(OTHER_DAY);
    // The first code names the date; the next of another date is held.
    scan(onDate(FROM)[0]!.canonicalRaw);
    await waitFor(async () => expect(await events()).toBe(1), EVENT);
    scan(other!.canonicalRaw);
    const dialog = await screen.findByRole("dialog", { name: t("inventory.work.sourceDate.title") }, EVENT);
    // Intake stops while the scan is held: a code read meanwhile is dropped.
    scan(onDate(FROM)[1]!.canonicalRaw);
    act(() => within(dialog).getByRole("button", { name: t("inventory.work.sourceDate.skip") }).click());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull(), EVENT);
    expect(listening()).toBe(true);
    expect(await events()).toBe(1);

    scan(another!.canonicalRaw);
    const again = await screen.findByRole("dialog", { name: t("inventory.work.sourceDate.title") }, EVENT);
    const adopt = within(again).getByRole("button", { name: /25/ });
    act(() => adopt.click());
    await waitFor(async () => expect(await events()).toBe(2), EVENT);
    await waitFor(() => expect(screen.getByTestId("inventory-answer").textContent).toContain(t("inventory.work.verdict.expected")), EVENT);
    expect((await db.all<{ d: string }>("SELECT active_production_date AS d FROM inventory_terminal_state"))[0]!.d).toBe(OTHER_DAY);
  });

  it("names a code another station claimed first", async () => {
    const code = onDate(FROM)[0]!;
    bo.control.inventories.claimElsewhere(CHECK, { codeHash: code.codeHash, deviceId: DEVICE_B });
    const { source, scan, listening } = scanSource();
    show(source);
    await opened(listening);
    // The progress page with the other station's claim is stored first.
    await waitFor(async () => expect(await db.all("SELECT 1 FROM inventory_code_results_mirror WHERE code_hash = ?", [code.codeHash])).toHaveLength(1), EVENT);
    scan(code.canonicalRaw);
    await waitFor(() => expect(screen.getByTestId("inventory-answer").textContent).toContain(t("inventory.work.verdict.duplicateOther")), EVENT);
    expect(screen.getByTestId("inventory-answer").textContent).toContain(t("inventory.work.verdict.terminalOther"));
  });

  it("asks for the scan again when the write fails", async () => {
    const { source, scan, listening } = scanSource();
    show(source);
    await opened(listening);
    await sealCredentialGeneration(generation);
    scan(onDate(FROM)[0]!.canonicalRaw);
    await waitFor(() => expect(screen.getByTestId("inventory-answer").textContent).toContain(t("inventory.work.verdict.writeFailed")), EVENT);
  });

  it("takes a second operator's turn: the first operator's queued scan and the second's are delivered, and the second leaves", async () => {
    const first = scanSource();
    bo.control.fault({ method: "POST", path: `/station/inventories/${CHECK}/event-batches`, status: 503, body: { message: "away" } });
    const firstTurn = show(first.source, { asFloor: true });
    await opened(first.listening);
    first.scan(onDate(FROM)[0]!.canonicalRaw);
    await waitFor(() => expect(screen.getByTestId("inventory-answer").textContent).toContain(t("inventory.work.verdict.expected")), EVENT);
    firstTurn.unmount();
    expect(await db.all("SELECT 1 FROM inventory_outbox WHERE inventory_id = ?", [CHECK])).toHaveLength(1);
    bo.control.clearFaults();

    const second = scanSource();
    let left = 0;
    show(second.source, { asFloor: true, operatorId: SECOND_OPERATOR, onLeft: () => left++ });
    await opened(second.listening);
    await waitFor(async () => expect(await db.all("SELECT operator_id FROM inventory_terminal_state")).toEqual([{ operator_id: SECOND_OPERATOR }]), EVENT);
    second.scan(onDate(FROM)[1]!.canonicalRaw);
    await waitFor(async () => expect(await events()).toBe(2), EVENT);
    await delivered();
    expect(bo.control.inventories.view(CHECK).events.map((e) => e.event.operatorId)).toEqual([OPERATOR, SECOND_OPERATOR]);
    act(() => screen.getByTestId("inventory-leave").click());
    await waitFor(() => expect(left).toBe(1), EVENT);
  });

  it("says its events do not go out while their delivery keeps failing, and no more once they are delivered", async () => {
    bo.control.fault({ method: "POST", path: `/station/inventories/${CHECK}/event-batches`, status: 503 });
    const { source, scan, listening } = scanSource();
    show(source);
    await opened(listening);
    scan(onDate(FROM)[0]!.canonicalRaw);
    const failing = `${t("inventory.work.pendingSync", { count: 1 })} — ${t("shell.syncStuck")}`;
    await waitFor(() => expect(screen.getByTestId("inventory-status-line").textContent).toBe(failing), EVENT);
    // The server takes them again: the next retry delivers, and the line says so.
    bo.control.clearFaults();
    await delivered();
  });

  it("keeps the task and its scans when leaving fails, and leaves once the server answers", async () => {
    const { source, scan, listening } = scanSource();
    let left = 0;
    show(source, { onLeft: () => left++ });
    await opened(listening);
    scan(onDate(FROM)[0]!.canonicalRaw);
    await waitFor(() => expect(screen.getByTestId("inventory-answer").textContent).toContain(t("inventory.work.verdict.expected")), EVENT);
    await delivered();
    bo.control.fault({ method: "POST", path: `/station/inventories/${CHECK}/leave`, status: 500, times: 1 });
    act(() => screen.getByTestId("inventory-leave").click());
    await waitFor(() => expect(screen.getByTestId("inventory-status-line").textContent).toBe(t("inventory.work.leaveFailed")), EVENT);
    // It failed at the server, not on work still pending here.
    expect(bo.control.requests({ method: "POST", path: `/station/inventories/${CHECK}/leave` })).toHaveLength(1);
    expect(left).toBe(0);
    expect(await db.all("SELECT 1 FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toHaveLength(1);
    // Scanning goes on after the failed leave.
    await waitFor(() => expect(listening()).toBe(true), EVENT);
    scan(onDate(FROM)[1]!.canonicalRaw);
    await waitFor(async () => expect(await events()).toBe(2), EVENT);
    await waitFor(async () => expect(await db.all("SELECT 1 FROM inventory_outbox WHERE inventory_id = ?", [CHECK])).toHaveLength(0), EVENT);
    act(() => screen.getByTestId("inventory-leave").click());
    await waitFor(() => expect(left).toBe(1), EVENT);
    expect(await db.all("SELECT 1 FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY])).toHaveLength(0);
    expect(bo.control.inventories.view(CHECK).results.map((r) => r.winner.deviceId)).toEqual([DEVICE_A, DEVICE_A]);
    expect(CHECK_SNAPSHOT).toBe(joined.inventory.snapshotId);
  });
});
