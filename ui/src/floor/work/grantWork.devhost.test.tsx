// The work screen of a station holding installed offline grants: scans and
// the close at capacity go the grant-aware way, and a scan the grants deny
// flashes "WRITE FAILED" and leaves no row behind. The real database and test
// clock of a development host, grants issued by the back-office test server,
// labels sent to a loopback TCP printer.
import { act, render, screen, waitFor } from "@testing-library/react";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from "vitest";
import { SHIFT_WORLD, startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { startTcpPrinter, type TcpPrinter } from "../../../test/tcp-printer";
import { invoke } from "../../bridge";
import { createHardwareBridge } from "../../devices/hardware/hardwareBridge";
import type { RasterizeText } from "../../devices/labels";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { readHardwareConfig, writeHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { sampleGrantClock } from "../../link/grantClock";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, SHIFT, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { runShiftGrantStep } from "../../link/grants/taskEntry";
import { readShiftContext, readShiftMirror } from "../../store/ingest";
import { awaitShiftBundleDownloads, downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { GRANT_COMMAND_TABLES_SQL } from "../../store/schema/grant-command-tables";
import { createStationDb, type StationDb } from "../../store/station-db";
import { km } from "../../../test/fixtures/floor/journal/journalFixtures";
import { ProductionWorkScreen } from "./ProductionWorkScreen";
import { createWorkSession } from "./workSession";
import type { WorkSession } from "./workSessionApi";

const dir = mkdtempSync(join(tmpdir(), "dorvane-grant-work-"));
const clockFile = join(dir, "clock.json");
connectedDevhost(["--test-clock", clockFile]);
const OPERATOR = "op-1";
const CAPACITY = 3;

const seed = () => {
  const world = grantWorldSeed();
  for (const shift of world.shifts ?? []) if (shift.id === SHIFT) Object.assign(shift, { boxCapacity: CAPACITY });
  return world;
};

const blockRasterizer: RasterizeText = (_text, request) => {
  const height = Math.max(1, request.fontSizePx);
  return { hex: "FF".repeat(2 * height), totalBytes: 2 * height, bytesPerRow: 2, width: 16, height };
};

let bo: Backoffice;
let db: StationDb;
let client: StationApiClient;
let generation: CredentialGeneration;
let printer: TcpPrinter;

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  rmSync(clockFile, { force: true });
  await bo.control.reset(seed());
  await db.run(
    ["DROP TRIGGER offline_grant_event_evidence_no_delete", "DELETE FROM offline_grant_event_evidence", GRANT_COMMAND_TABLES_SQL[276]!].join(";\n"),
  );
  await emptyTables(db, [
    ...GRANT_INSTALL_TABLES,
    "offline_grant_scan_commands",
    "offline_grant_box_close_commands",
    "offline_grant_event_commands",
    "offline_grant_consumption",
    "offline_grant_decisions",
    "operators_mirror",
    "codes_mirror",
    "scan_events_mirror",
    "outbox",
    "boxes_mirror",
    "pallets_mirror",
    "printer_destinations",
  ]);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(API_KEY);
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  expect(await downloadShiftBundle(client, db, SHIFT, generation)).toBe(true);
  const sampleClock = () => sampleGrantClock(invoke);
  await runShiftGrantStep({ db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, sampleClock }, SHIFT);
  printer = await startTcpPrinter();
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, {
    ...config,
    printerRouting: {
      printers: [{ id: "p", name: "Box printer", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: "p", duplicate: null, pallet: "p" },
    },
  });
});
// Sessions a failed test left open are disposed after it.
let sessions: WorkSession[] = [];
afterEach(async () => {
  for (const session of sessions) session.dispose();
  sessions = [];
  await awaitShiftBundleDownloads();
  await printer.close();
});

async function open(): Promise<{ session: WorkSession; scan(text: string): void; gtin14: string }> {
  const record = await readShiftMirror(db, SHIFT);
  const context = (await readShiftContext(db, SHIFT))!;
  let listener: ((text: string) => void) | null = null;
  const session = createWorkSession({
    db,
    shiftId: SHIFT,
    terminalId: DEVICE,
    currentOperatorId: () => OPERATOR,
    context,
    record,
    issuerPrefix: record!.issuerPrefix,
    boxCapacity: record!.boxCapacity,
    palletBoxCapacity: record!.palletBoxCapacity,
    verificationRequired: false,
    printing: { db, settings: () => readHardwareConfig(db), print: createHardwareBridge().print, rasterizeText: blockRasterizer },
    productLabels: null,
    grants: { generation, options: { sampleClock: () => sampleGrantClock(invoke) } },
    playTone: () => undefined,
    pendingDeliveries: () => 0,
    onLeave: () => undefined,
  });
  sessions.push(session);
  session.start();
  render(
    <ProductionWorkScreen
      session={session}
      db={db}
      shiftId={SHIFT}
      terminalId={DEVICE}
      title={context.number ?? SHIFT}
      productName={context.productName}
      gtin14={context.gtin14}
      counterparty={context.counterpartyName}
      plannedQty={context.plannedQty}
      boxCapacity={record!.boxCapacity}
      palletBoxCapacity={record!.palletBoxCapacity}
      scanSource={{
        start(l) {
          listener = l;
          return () => (listener = null);
        },
      }}
      printers={[]}
      onSetUpPrinter={() => undefined}
      onBackToShifts={() => undefined}
    />,
  );
  await screen.findByText(t("box.progress", { items: 0, capacity: CAPACITY }), { exact: false });
  return { session, scan: (text) => act(() => listener?.(text)), gtin14: context.gtin14! };
}

const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);

it("scans and closes the box at capacity under strict grants, its label at the printer", async () => {
  const { session, scan, gtin14 } = await open();
  for (const serial of ["G1", "G2", "G3"]) scan(km(gtin14, serial));
  // The close and its label run inside the third scan's turn of the queue.
  await printer.received(1, {
    contrary: async () =>
      !session.queue.busy() && session.queue.pending() === 0 && (await db.all("SELECT box_id FROM boxes_mirror WHERE closed_at IS NOT NULL")).length === 0
        ? "the queue took all three codes and no box is closed"
        : null,
  });
  await act(() => session.queue.idle());
  expect(await count("offline_grant_scan_commands")).toBe(3);
  expect(await count("offline_grant_box_close_commands")).toBe(1);
  expect(await db.all("SELECT print_state FROM boxes_mirror WHERE closed_at IS NOT NULL")).toEqual([{ print_state: "printed" }]);
  session.dispose();
});

it("flashes WRITE FAILED for a new code once the wall clock was set back, and writes no row", async () => {
  const { session, scan, gtin14 } = await open();
  setClock({ wallOffsetMs: -600_000 });
  const seen: string[] = [];
  const observer = new MutationObserver(() => {
    const shown = screen.queryByTestId("work-flash");
    if (shown && seen.length === 0) seen.push(shown.textContent ?? "");
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  scan(km(gtin14, "LATE1"));
  await act(() => session.queue.idle());
  await waitFor(() => expect(seen).toHaveLength(1));
  observer.disconnect();
  // "WRITE FAILED" / "ОШИБКА ЗАПИСИ"
  expect(seen[0]).toContain(t("signal.systemError"));
  expect([await count("codes_mirror"), await count("scan_events_mirror"), await count("outbox")]).toEqual([0, 0, 0]);
  expect(await db.all("SELECT decision_json FROM offline_grant_decisions")).toEqual([
    { decision_json: JSON.stringify({ allow: false, reason: "clock_untrusted", mode: "strict" }) },
  ]);
  session.dispose();
});

function setClock(value: unknown) {
  writeFileSync(clockFile, JSON.stringify(value));
}
