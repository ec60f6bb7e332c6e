// The inventory end-to-end runs' station: the packed interface in Chromium
// on the development host, paired with the test server's demo world, a
// socat pseudo-terminal scanner, and the helpers that scan one code and
// wait for the check screen to take it, answer its date dialogs, kill the
// host and start it again on the same folder, and compare what the station
// committed with what the server received.
import { dirname } from "node:path";
import type { Browser, Page } from "playwright-core";
import { expect } from "vitest";
import { demoSeed, INVENTORY_WORLD, startBackoffice, type Backoffice } from "../../../backoffice/src/index";
import type { InventorySnapshotCode } from "../../../backoffice/src/inventoryRecords";
import { connectDevhost, disconnect } from "../../src/bridge";
import { catalogues } from "../../src/foundation/texts";
import { startDevhostAt, type DevhostProcess } from "../../test/devhost-process";
import { startSocatScanner } from "../../test/station-setup";
import type { StationDb } from "../../src/store/station-db";
import { EVENT, openStation, routeOriginTo, type Station } from "../stationPage";
import { enterPairingCode, ONLINE_LOGIN, reloadAtPairing, signInOperator, stationDb, storeHardware } from "./stationSetup";

export const R = catalogues.ru;
export const CHECK = INVENTORY_WORLD.check;
export const fill = (template: string, values: Record<string, string | number>) =>
  Object.entries(values).reduce((t, [k, v]) => t.replaceAll(`{{${k}}}`, String(v)), template);

/** The operators who can sign in: the demo's one, and a second when the run asks for her. */
export type RunOperator = "first" | "second";

/** An event of this station as the station committed it or the server received it. */
export interface EventByOperator {
  eventId: string;
  operatorId: string;
}

export interface InventoryRun {
  bo: Backoffice;
  /** The operator ids by who signs in. */
  operators: Record<RunOperator, string>;
  page(): Page;
  host(): DevhostProcess;
  scan(value: string): void;
  signIn(who?: RunOperator): Promise<void>;
  /** Kills the host (kill -9) and starts it again on its folder; the page is loaded from the new host. */
  restart(): Promise<void>;
  /** Events the station recorded for the check inventory (any commit state). */
  events(): Promise<number>;
  /** The check inventory's snapshot codes as the server holds them. */
  codes(inventoryId?: string): InventorySnapshotCode[];
  close(): Promise<void>;
}

export interface InventoryRunOptions {
  /** Runs on the test server before the station pairs (fault rules the pairing must meet). */
  beforePairing?(bo: Backoffice): void;
  /** The host's command line (for example its test clock). */
  args?: string[];
  /** A second operator of the tenant, who signs in with `signIn("second")`. */
  secondOperator?: boolean;
}

const SECOND_OPERATOR = { operatorId: "9d4f1a2b-6c3e-4f5a-8b7c-0e1d2c3b4a59", name: "Irina Sokolova", login: "002", pin: "603418", badge: "BADGE-INV-2" };

export async function startInventoryRun(browser: Browser, options: InventoryRunOptions = {}): Promise<InventoryRun> {
  const { seed, secrets } = demoSeed({ pairingCode: "51729364", operatorPin: "482915", operatorBadge: "BADGE-INV" });
  const first = seed.operators![0]!;
  if (options.secondOperator) seed.operators = [first, { ...SECOND_OPERATOR, tenantId: first.tenantId, role: "operator" }];
  const bo = await startBackoffice({ seed, pinIterations: 10_000 });
  options.beforePairing?.(bo);
  const pty = await startSocatScanner({ prefix: "dorvane-inventory-scanner-" });
  const station: Station = await openStation(browser, bo, options.args ? { args: options.args } : {});
  const page = station.page;
  // The server built into the interface, routed to the test server after every start.
  const origin = new URL((await page.getAttribute("[data-screen=pairing]", "data-server-url")) || bo.url).origin;
  let host: DevhostProcess = station.host;
  const folder = dirname(station.host.configHome);
  const db = stationDb(station);
  await storeHardware(db, { scanners: [{ port: pty.port, baud: 9600 }] });
  await reloadAtPairing(page);
  await enterPairingCode(page, secrets.pairingCode);

  async function signIn(who: RunOperator = "first") {
    await page.waitForSelector(ONLINE_LOGIN, EVENT);
    if (who === "second" && !options.secondOperator) throw new Error("this run has no second operator");
    if (who === "second") await signInOperator(page, SECOND_OPERATOR.pin, SECOND_OPERATOR.login);
    else await signInOperator(page, secrets.operator.pin);
    await page.waitForSelector("[data-screen-kind=floor]", EVENT);
  }
  await signIn();

  return {
    bo,
    operators: { first: first.operatorId, second: SECOND_OPERATOR.operatorId },
    page: () => page,
    host: () => host,
    scan: (value) => pty.scan(value),
    signIn,
    async restart() {
      disconnect();
      await host.kill();
      host = await startDevhostAt(folder, options.args ?? []);
      connectDevhost({ url: host.url, token: host.token });
      await page.unrouteAll({ behavior: "ignoreErrors" });
      await routeOriginTo(page, origin, bo, host.url);
      await page.goto(`${host.url}/#devhost-token=${host.token}`);
      await page.waitForSelector("[data-screen=login]", EVENT);
    },
    async events() {
      const rows = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_scan_events_mirror WHERE inventory_id = ? AND snapshot_id = ?", [
        CHECK.id,
        CHECK.snapshotId,
      ]);
      return Number(rows[0]!.n);
    },
    codes: (inventoryId = CHECK.id) => bo.control.state.inventories.get(inventoryId)!.snapshots.at(-1)!.codes,
    async close() {
      pty.stop();
      disconnect();
      await station.context.close().catch(() => undefined);
      await host.stop();
      await bo.close();
    },
  };
}

/** Opens the warehouse category and joins the check inventory by its task barcode. */
export async function joinCheckByBarcode(run: InventoryRun): Promise<void> {
  const page = run.page();
  await page.getByTestId("task-category").click();
  await page.getByTestId("warehouse-tasks").waitFor(EVENT);
  run.scan(CHECK.barcode);
  // Scans are seen once the date is read and the scanner subscription stands.
  await page.locator('.inventory-check__scan[data-scanner-listening="true"]').waitFor(EVENT);
}

/** What became of one scan: recorded, or set aside at the date dialog. */
export type ScanFate = "recorded" | "skipped";

const DATE_APPLY = new RegExp(`^${fill(R.inventory.work.sourceDate.apply, { date: ".+" })}$`);

/**
 * Scans one code and waits until the station recorded it; a held date
 * mismatch is answered the way an operator keeps the count going: a mixed
 * box is counted as is, a single date in range is adopted, any other is skipped.
 */
export async function scanAndWait(run: InventoryRun, value: string): Promise<ScanFate> {
  const page = run.page();
  const before = await run.events();
  run.scan(value);
  const dialog = page.locator(".inventory-check__source-date");
  const fate = async () => ((await run.events()) > before ? "recorded" : (await dialog.count()) > 0 ? "held" : "waiting");
  // A line the scanner sent while the screen was still subscribing to it is
  // never read: sent once more, it is (at worst a repeat is counted as one).
  const first = await expect
    .poll(fate, { timeout: 10_000, interval: 25 })
    .not.toBe("waiting")
    .then(() => true, () => false);
  if (!first) run.scan(value);
  for (;;) {
    const state = await expect
      .poll(fate, { ...EVENT, interval: 25 })
      .not.toBe("waiting")
      .then(fate);
    if (state === "recorded") return "recorded";
    const accept = dialog.getByRole("button", { name: R.inventory.work.sourceDate.accept, exact: true });
    const apply = dialog.getByRole("button", { name: DATE_APPLY });
    if ((await accept.count()) > 0) await accept.click();
    else if ((await apply.count()) > 0) await apply.click();
    else {
      await dialog.getByRole("button", { name: R.inventory.work.sourceDate.skip, exact: true }).click();
      return "skipped";
    }
    await dialog.waitFor({ state: "detached", ...EVENT });
  }
}

const byEventId = (a: EventByOperator, b: EventByOperator) => a.eventId.localeCompare(b.eventId);

/**
 * The events the station committed in the inventory's snapshot, by event
 * id. Every committed event, check scan, repack action or print outcome,
 * wrote its outbox row in the step that committed it; events that failed
 * wrote none and are scanned again under a new id.
 */
export async function committedEvents(db: StationDb, inventoryId: string, snapshotId: string): Promise<EventByOperator[]> {
  const rows = await db.all<{ event_id: string; operator_id: string }>(
    "SELECT event_id, operator_id FROM inventory_scan_events_mirror WHERE inventory_id = ? AND snapshot_id = ? AND commit_state = 'committed'",
    [inventoryId.toLowerCase(), snapshotId.toLowerCase()],
  );
  return rows.map((r) => ({ eventId: r.event_id, operatorId: r.operator_id })).sort(byEventId);
}

/** The events the server received from the device in the inventory, each time it received one, by event id. */
export function receivedEvents(run: InventoryRun, inventoryId: string, deviceId: string): EventByOperator[] {
  return run.bo.control.inventories
    .view(inventoryId)
    .events.filter((e) => e.deviceId === deviceId)
    .map((e) => ({ eventId: e.event.eventId, operatorId: e.event.operatorId }))
    .sort(byEventId);
}

/** The rows left in the inventory's outbox. */
export async function outboxRows(db: StationDb, inventoryId: string): Promise<number> {
  const rows = await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_outbox WHERE inventory_id = ?", [inventoryId.toLowerCase()]);
  return Number(rows[0]!.n);
}
