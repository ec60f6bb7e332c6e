// @vitest-environment node
// Boxes and pallets with their real parts: shifts and SSCC blocks downloaded
// from the test server into the real database of a development host, labels
// sent by its native `print_bytes` to loopback TCP listeners and read back
// by an independent ZPL renderer and barcode decoder.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ready } from "zpl-renderer-js";
import { prepareZXingModule, readBarcodes } from "zxing-wasm/reader";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { startDevhostAt, type KillableDevhost } from "../../../test/killable-devhost";
import { startTcpPrinter, type TcpPrinter } from "../../../test/tcp-printer";
import { connectDevhost, disconnect } from "../../bridge";
import { buildSscc, isValidSscc } from "../../devices/codes";
import { createHardwareBridge } from "../../devices/hardware/hardwareBridge";
import type { RasterizeText } from "../../devices/labels";
import type { PrinterProfile } from "../../devices/hardware/printTarget";
import { readHardwareConfig, writeHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration, sealCredentialGeneration } from "../../link/credentialGeneration";
import { OfflineGrantDeniedError } from "../../link/grants/offlineGrantDenied";
import { readShiftContext, readShiftMirror } from "../../store/ingest";
import { awaitShiftBundleDownloads, downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type SqlValue, type StationDb } from "../../store/station-db";
import { createScanProcessor, loadAcceptedCodeKeys, scanShiftOf } from "../journal";
import { gtin, km } from "../../../test/fixtures/floor/journal/journalFixtures";
import { containerDestination as destinationKey } from "../../devices/printers/destinations";
import {
  appendBoxException,
  appendPalletException,
  countBoxExceptions,
  countPalletExceptions,
  deleteBoxExceptionsThrough,
  deletePalletExceptionsThrough,
  INVALID_EXCEPTION_CEILING,
  INVALID_EXCEPTION_LIMIT,
  markLabelPrinted,
  oldestBoxExceptionAt,
  oldestPalletExceptionAt,
  readBlockingBoxPrint,
  readBoxExceptions,
  readBoxOrdinal,
  readClosedPallets,
  readOpenPallet,
  readPalletBoxes,
  readPalletPrintRecovery,
  recordLabelSkipped,
  recordLabelVerified,
  recordPrintFailure,
  closeBoxWithGrants,
  closeBoxWithoutGrants,
  closePalletWithoutGrants,
  containerTemplate,
  createBoxWork,
  printContainerLabel,
  boxLabelValues,
  createSerialJobs,
  INVALID_EXCEPTION_REASON,
  LAST_SCAN_UNAVAILABLE,
  OPEN_BOX_UNAVAILABLE,
  CLOSED_BOX_UNAVAILABLE,
  readBoxPrintRecovery,
  readClosedBoxes,
  scanningHeld,
  readOpenBox,
  readPalletExceptions,
  type BoxWorkDeps,
  type CloseContext,
} from ".";

const require = createRequire(import.meta.url);
const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
const API_KEY = "key-of-the-station";
const TODAY = "2026-12-16";
const BOXES = SHIFT_WORLD.shifts.aggregation;
const PALLETS = SHIFT_WORLD.shifts.aggregationWithPallets;
const PREFIX = SHIFT_WORLD.issuerPrefix;
const YOGURT = gtin("0460123456790".slice(0, 13));
const KEFIR = gtin("0460123456789".slice(0, 13));

// Boxes of three codes; pallets of two boxes of two codes.
function seed(): SeedData {
  const world = shiftWorld({ tenantId: TENANT, lineId: LINE }, TODAY);
  for (const shift of world.shifts) {
    if (shift.id === BOXES) shift.boxCapacity = 3;
    if (shift.id === PALLETS) Object.assign(shift, { boxCapacity: 2, palletBoxCapacity: 2, status: "active", openedAt: `${TODAY}T06:00:00.000Z` });
  }
  return {
    tenants: [{ id: TENANT, organizationName: "Dairy" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
    devices: [{ id: "d-1", tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }],
    ...world,
  };
}

let root: string;
let host: KillableDevhost;
let db: StationDb;
let bo: Backoffice;
let boxPrinter: TcpPrinter;
let palletPrinter: TcpPrinter;

async function startHost(): Promise<void> {
  host = await startDevhostAt(root);
  connectDevhost({ url: host.url, token: host.token });
  db = createStationDb();
  await applyMigrations(db);
}

// The station goes down and comes back on the same database.
async function restartHost(): Promise<void> {
  disconnect();
  await host.stop();
  await startHost();
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "dorvane-boxes-"));
  await startHost();
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  prepareZXingModule({ overrides: { wasmBinary: readFileSync(require.resolve("zxing-wasm/reader/zxing_reader.wasm")) } });
});

afterAll(async () => {
  disconnect();
  await host?.stop();
  await bo?.close();
  rmSync(root, { recursive: true, force: true });
});

const TABLES = [
  "boxes_mirror",
  "pallets_mirror",
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "box_exceptions_mirror",
  "pallet_exceptions_mirror",
  "printer_destinations",
  "sscc_pool",
  "shift_mirror",
  "product_mirror",
  "offline_grant_install_state",
  "operators_mirror",
];

function profile(id: string, printer: TcpPrinter): PrinterProfile {
  return { id, name: `Printer ${id}`, target: printer.target, language: "zpl", dpi: 203 };
}

beforeEach(async () => {
  await db.run(TABLES.map((t) => `DELETE FROM ${t}`).join("; "));
  const client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
  const generation = createCredentialGeneration(API_KEY);
  expect(await downloadShiftBundle(client, db, BOXES, generation)).toBe(true);
  expect(await downloadShiftBundle(client, db, PALLETS, generation)).toBe(true);
  boxPrinter = await startTcpPrinter();
  palletPrinter = await startTcpPrinter();
  const config = await readHardwareConfig(db);
  await writeHardwareConfig(db, {
    ...config,
    printerRouting: {
      printers: [profile("boxes", boxPrinter), profile("pallets", palletPrinter)],
      assignments: { box: "boxes", duplicate: null, pallet: "pallets" },
    },
  });
});

afterEach(async () => {
  await awaitShiftBundleDownloads();
  await boxPrinter.close();
  await palletPrinter.close();
  await bo.control.reset(seed());
});

// Text outside printable ASCII ("3 шт.") is drawn by the page's canvas,
// which a test process does not have: a solid block of the requested height
// stands in for it.
const blockRasterizer: RasterizeText = (_text, request) => {
  const width = 16;
  const height = Math.max(1, request.fontSizePx);
  const bytesPerRow = width / 8;
  return { hex: "FF".repeat(bytesPerRow * height), totalBytes: bytesPerRow * height, bytesPerRow, width, height };
};

// A clock that moves one second per reading.
function steppingClock(start = Date.parse(`${TODAY}T08:00:00.000Z`)) {
  let t = start;
  return () => new Date((t += 1000));
}

async function floor(shiftId: string, overrides: Partial<BoxWorkDeps> = {}) {
  const record = (await readShiftMirror(db, shiftId))!;
  const context = (await readShiftContext(db, shiftId))!;
  const acceptedKeys = await loadAcceptedCodeKeys(db);
  const jobs = createSerialJobs();
  const now = steppingClock();
  const tones: string[] = [];
  const logs: string[] = [];
  const work = createBoxWork(
    {
      db,
      shiftId,
      terminalId: "term-1",
      issuerPrefix: record.issuerPrefix!,
      boxCapacity: record.boxCapacity,
      palletBoxCapacity: record.palletBoxCapacity,
      shift: context,
      boxTemplate: containerTemplate(record.boxLabelTemplateSpec),
      palletTemplate: containerTemplate(record.palletLabelTemplateSpec),
      printing: { db, settings: () => readHardwareConfig(db), print: createHardwareBridge().print, rasterizeText: blockRasterizer },
      verificationRequired: false,
      currentOperatorId: () => "op-1",
      acceptedKeys,
      errorTone: () => tones.push("error"),
      log: (message) => logs.push(message),
      now,
      ...overrides,
    },
    jobs,
  );
  const processor = createScanProcessor({
    db,
    shift: scanShiftOf(shiftId, context)!,
    terminalId: "term-1",
    currentOperatorId: () => "op-1",
    acceptedKeys,
    ready: Promise.resolve(),
    productLabels: null,
    box: work.scanBox,
    now,
  });
  const scan = (text: string) => jobs(() => processor.processScan(text));
  await work.start();
  return { work, scan, tones, logs, acceptedKeys, record };
}

async function boxRow(boxId: string): Promise<Record<string, unknown>> {
  return (await db.all("SELECT * FROM boxes_mirror WHERE box_id = ?", [boxId]))[0]!;
}

async function decode(zpl: string, widthMm: number, heightMm: number) {
  const { api } = await ready;
  const png = Buffer.from(await api.zplToBase64Async(zpl, widthMm, heightMm, 8), "base64");
  return readBarcodes(new Uint8Array(png), { formats: ["Code128"], tryHarder: true, textMode: "Plain" });
}

// A label follows the close of its box or pallet, and is awaited only after
// the call that closed it has returned: while no row of that table is
// closed, no label is coming, and the wait says so at once.
async function labels(printer: TcpPrinter, count: number, table: "boxes_mirror" | "pallets_mirror" = "boxes_mirror"): Promise<void> {
  await printer.received(count, {
    contrary: async () => {
      const [row] = await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table} WHERE closed_at IS NOT NULL`);
      return Number(row!.n) === 0 ? `no row of ${table} is closed` : null;
    },
  });
}

async function scanInto(scan: (t: string) => Promise<unknown>, gtin14: string, serials: string[]) {
  for (const serial of serials) await scan(km(gtin14, serial));
}

describe("closing at capacity", () => {
  it("closes the box with the third accepted code, prints one label with its SSCC and only then opens the next box", async () => {
    const nudges: string[] = [];
    const { work, scan } = await floor(BOXES, { nudgeTopUp: () => nudges.push("top-up") });
    const first = work.snapshot().openBox!;
    expect(first.itemCount).toBe(0);
    await scanInto(scan, YOGURT, ["A1", "A2"]);
    expect(work.snapshot().openBox).toEqual({ boxId: first.boxId, itemCount: 2 });
    expect(boxPrinter.labels).toHaveLength(0);

    await scan(km(YOGURT, "A3"));
    await labels(boxPrinter, 1);
    expect(boxPrinter.labels).toHaveLength(1);
    const closed = await boxRow(first.boxId);
    const sscc = String(closed.sscc);
    // Both shifts' box blocks share the prefix; serials leave the lowest block first.
    expect(sscc).toBe(buildSscc(0, PREFIX, 100000));
    expect(closed).toMatchObject({ print_state: "printed", print_error_code: null, closed_by: "op-1", pallet_id: null, acked_at: null });
    expect(boxPrinter.labels[0]).toContain(sscc);
    expect(nudges).toEqual(["top-up"]);

    const [code] = await decode(boxPrinter.labels[0]!, 58, 40);
    expect(code?.symbologyIdentifier).toBe("]C1");
    expect(code?.text).toBe("00" + sscc);

    const next = work.snapshot().openBox!;
    expect(next.boxId).not.toBe(first.boxId);
    expect(next.itemCount).toBe(0);
    expect(String((await boxRow(next.boxId)).opened_at) > String(closed.closed_at)).toBe(true);
    await scan(km(YOGURT, "A4"));
    expect((await readOpenBox(db, BOXES))).toMatchObject({ boxId: next.boxId, itemCount: 1 });
    await labels(boxPrinter, 1);
    expect(boxPrinter.labels).toHaveLength(1);
  });

  it("closes the pallet after its second box with extension digit 1; the pallet label arrives and scans back", async () => {
    const { work, scan } = await floor(PALLETS);
    await scanInto(scan, KEFIR, ["P1", "P2"]);
    expect(work.snapshot().notice).toBeNull();
    const pallet = (await db.all<{ pallet_id: string; closed_at: string | null }>("SELECT pallet_id, closed_at FROM pallets_mirror"))[0]!;
    expect(pallet.closed_at).toBeNull();
    await scanInto(scan, KEFIR, ["P3", "P4"]);
    await labels(palletPrinter, 1, "pallets_mirror");
    await labels(boxPrinter, 2);
    expect(boxPrinter.labels).toHaveLength(2);

    const notice = work.snapshot().notice;
    expect(notice).toMatchObject({ kind: "pallet", view: "printed", pallet: { palletId: pallet.pallet_id, boxCount: 2 } });
    const stored = (await db.all("SELECT * FROM pallets_mirror WHERE pallet_id = ?", [pallet.pallet_id]))[0]!;
    expect(stored.sscc).toBe(buildSscc(1, PREFIX, 5000));
    expect(stored).toMatchObject({ print_state: "printed", closed_by: "op-1" });
    // Scanning waits on the pallet dialog; "Continue" opens the next box.
    expect(work.snapshot().openBox).toBeNull();
    const [code] = await decode(palletPrinter.labels[0]!, 100, 70);
    expect(code?.symbologyIdentifier).toBe("]C1");
    expect(code?.text).toBe("00" + String(stored.sscc));

    await work.continueAfterPallet();
    expect(work.snapshot().notice).toBeNull();
    expect(work.snapshot().openBox?.itemCount).toBe(0);
    const boxes = await db.all<{ pallet_id: string }>("SELECT pallet_id FROM boxes_mirror WHERE closed_at IS NOT NULL");
    expect(boxes.map((b) => b.pallet_id)).toEqual([pallet.pallet_id, pallet.pallet_id]);
  });
});

describe("a printer that is down", () => {
  it("shows the transport failure, survives a restart with the stored code and prints exactly once when retried", async () => {
    await boxPrinter.down();
    const first = await floor(BOXES);
    const boxId = first.work.snapshot().openBox!.boxId;
    await scanInto(first.scan, YOGURT, ["D1", "D2", "D3"]);
    const notice = first.work.snapshot().notice;
    expect(notice).toMatchObject({ kind: "boxPrintFailed", code: "transport_failed", box: { boxId, itemCount: 3 }, printer: { id: "boxes" } });
    expect(first.logs).toContain("station: box label transport failed");
    expect(await boxRow(boxId)).toMatchObject({ print_state: "pending", print_error_code: "transport_failed" });
    expect(first.work.snapshot().openBox).toBeNull();
    expect(scanningHeld(first.work.snapshot())).toBe(true);
    expect(await readOpenBox(db, BOXES)).toBeNull();

    await restartHost();
    const second = await floor(BOXES);
    const recovered = second.work.snapshot().notice;
    expect(recovered).toMatchObject({ kind: "boxPrintFailed", code: "transport_failed", box: { boxId, sscc: String((await boxRow(boxId)).sscc) } });
    expect(second.work.snapshot().openBox).toBeNull();

    await boxPrinter.up();
    await second.work.retryBoxPrint();
    await labels(boxPrinter, 1);
    expect(boxPrinter.labels).toHaveLength(1);
    expect(await boxRow(boxId)).toMatchObject({ print_state: "printed", print_error_code: null });
    expect(second.work.snapshot().notice).toBeNull();
    expect(second.work.snapshot().openBox?.itemCount).toBe(0);
    expect(scanningHeld(second.work.snapshot())).toBe(false);
    await second.work.retryBoxPrint();
    await labels(boxPrinter, 1);
    expect(boxPrinter.labels).toHaveLength(1);
  });

  it("goes on without a label when the operator confirms it: the box is skipped", async () => {
    await boxPrinter.down();
    const { work, scan } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["S1", "S2", "S3"]);
    await work.continueWithoutLabel();
    const row = await boxRow(boxId);
    expect(row).toMatchObject({ print_state: "skipped", print_error_code: null, acked_at: null });
    expect(row.print_skipped_at).not.toBeNull();
    expect(work.snapshot().notice).toBeNull();
    expect(work.snapshot().openBox?.boxId).not.toBe(boxId);
  });

  it("shows an interrupted print for a pending box without a stored code", async () => {
    await boxPrinter.down();
    const first = await floor(BOXES);
    const boxId = first.work.snapshot().openBox!.boxId;
    await scanInto(first.scan, YOGURT, ["I1", "I2", "I3"]);
    await db.run("UPDATE boxes_mirror SET print_error_code = NULL WHERE box_id = ?", [boxId]);
    const again = await floor(BOXES);
    expect(again.work.snapshot().notice).toMatchObject({ kind: "boxPrintFailed", code: "interrupted", box: { boxId } });
  });

  it("shows the printer its retry uses for a box whose printer was never pinned (stopped before the pin), and prints there", async () => {
    // The host dies as the label's printer is being pinned, after the box was stamped.
    let killAtPin = true;
    const killing: StationDb = {
      ...db,
      run: (async (sql: string, values?: readonly SqlValue[]) => {
        if (killAtPin && sql.includes("INSERT INTO printer_destinations")) {
          killAtPin = false;
          await host.kill();
        }
        return db.run(sql, values);
      }) as StationDb["run"],
    };
    const first = await floor(BOXES, { printing: { db: killing, settings: () => readHardwareConfig(db), print: createHardwareBridge().print, rasterizeText: blockRasterizer } });
    const boxId = first.work.snapshot().openBox!.boxId;
    await scanInto(first.scan, YOGURT, ["U1", "U2", "U3"]).catch(() => undefined);
    disconnect();
    await startHost();
    expect(await boxRow(boxId)).toMatchObject({ print_state: "pending", print_error_code: null });
    expect(await db.all("SELECT 1 FROM printer_destinations")).toEqual([]);

    const again = await floor(BOXES);
    expect(again.work.snapshot().notice).toMatchObject({ kind: "boxPrintFailed", code: "interrupted", box: { boxId }, printer: { id: "boxes" } });
    await again.work.retryBoxPrint();
    await boxPrinter.received(1);
    expect(await boxRow(boxId)).toMatchObject({ print_state: "printed" });
  });

  it("saves a printed label whose result could not be stored without sending it again", async () => {
    await db.run(
      "CREATE TRIGGER test_refuse_printed BEFORE UPDATE OF print_state ON boxes_mirror WHEN NEW.print_state = 'printed' BEGIN SELECT RAISE(ABORT, 'refused'); END",
    );
    try {
      const { work, scan, logs } = await floor(BOXES);
      const boxId = work.snapshot().openBox!.boxId;
      await scanInto(scan, YOGURT, ["R1", "R2", "R3"]);
      await labels(boxPrinter, 1);
      expect(boxPrinter.labels).toHaveLength(1);
      expect(work.snapshot().notice).toMatchObject({ kind: "boxResultNotSaved", box: { boxId } });
      expect(logs).toContain("station: failed to persist printed box label");
      await db.run("DROP TRIGGER test_refuse_printed");
      await work.saveBoxResult();
      expect(await boxRow(boxId)).toMatchObject({ print_state: "printed" });
      await labels(boxPrinter, 1);
      expect(boxPrinter.labels).toHaveLength(1);
      expect(work.snapshot().notice).toBeNull();
    } finally {
      await db.run("DROP TRIGGER IF EXISTS test_refuse_printed");
    }
  });
});

describe("verification by scanning the label", () => {
  it("tells a text that is no SSCC and another SSCC from the box's own, which records the verification", async () => {
    const { work, scan } = await floor(BOXES, { verificationRequired: true });
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["V1", "V2", "V3"]);
    const sscc = String((await boxRow(boxId)).sscc);
    expect(work.snapshot().notice).toMatchObject({ kind: "verify", box: { sscc }, problem: null });
    await work.verificationScan("not a code");
    expect(work.snapshot().notice).toMatchObject({ kind: "verify", problem: "notSscc" });
    await work.verificationScan(buildSscc(0, PREFIX, 999));
    expect(work.snapshot().notice).toMatchObject({ kind: "verify", problem: "mismatch" });
    await work.printAgain();
    await labels(boxPrinter, 2);
    expect(boxPrinter.labels).toHaveLength(2);
    expect(boxPrinter.labels[1]).toBe(boxPrinter.labels[0]);
    await work.verificationScan(`]C100${sscc}`);
    const row = await boxRow(boxId);
    expect(row.print_state).toBe("printed");
    expect(row.print_verified_at).not.toBeNull();
    expect(work.snapshot().notice).toBeNull();
    expect(work.snapshot().openBox?.boxId).not.toBe(boxId);
  });

  it("brings a printed, unverified box back to verification after a restart", async () => {
    const first = await floor(BOXES, { verificationRequired: true });
    const boxId = first.work.snapshot().openBox!.boxId;
    await scanInto(first.scan, YOGURT, ["W1", "W2", "W3"]);
    const again = await floor(BOXES, { verificationRequired: true });
    expect(again.work.snapshot().notice).toMatchObject({ kind: "verify", box: { boxId } });
    expect(await readBoxPrintRecovery(db, BOXES, "term-1", false)).toBeNull();
    await again.work.skipVerification();
    expect(await boxRow(boxId)).toMatchObject({ print_state: "skipped" });
  });
});

describe("closes that cannot go ahead", () => {
  it("keeps the box open with its items when the pool has no serials, with the run-out dialog and an error tone", async () => {
    await db.run("DELETE FROM sscc_pool");
    const { work, scan, tones } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["N1", "N2", "N3"]);
    expect(work.snapshot().notice).toEqual({ kind: "noSerials" });
    expect(tones).toEqual(["error"]);
    expect(await readOpenBox(db, BOXES)).toMatchObject({ boxId, itemCount: 3 });
    expect(boxPrinter.labels).toHaveLength(0);
  });

  it("answers empty for a box without items and for a terminal without an open pallet", async () => {
    const { work } = await floor(PALLETS);
    expect(await work.closeBox()).toEqual({ kind: "empty" });
    const context: CloseContext = { db, issuerPrefix: PREFIX, palletBoxCapacity: 2, terminalId: "term-1" };
    expect(await closePalletWithoutGrants(context, PALLETS, "op-1")).toEqual({ kind: "empty" });
  });

  it("answers already-closed to the second of two closes racing for one box", async () => {
    const { work, scan } = await floor(PALLETS);
    const boxId = work.snapshot().openBox!.boxId;
    await scan(km(KEFIR, "X1"));
    // Both closes hold at their stamp until both have got there.
    let arrived = 0;
    let release!: () => void;
    const bothThere = new Promise<void>((resolve) => (release = resolve));
    const gated: StationDb = {
      ...db,
      run: db.run,
      atomic: db.atomic,
      all: (async (sql: string, values?: readonly SqlValue[]) => {
        if (sql.startsWith("UPDATE boxes_mirror\nSET sscc")) {
          arrived += 1;
          if (arrived === 2) release();
          await bothThere;
        }
        return db.all(sql, values);
      }) as StationDb["all"],
    };
    const context: CloseContext = { db: gated, issuerPrefix: PREFIX, palletBoxCapacity: 2, terminalId: "term-1" };
    const results = await Promise.all([closeBoxWithoutGrants(context, PALLETS, "op-1"), closeBoxWithoutGrants(context, PALLETS, "op-2")]);
    expect(results.map((r) => r.kind).sort()).toEqual(["already-closed", "closed"]);
    const closed = await db.all("SELECT box_id, sscc FROM boxes_mirror WHERE closed_at IS NOT NULL");
    expect(closed).toHaveLength(1);
    expect(closed[0]!.box_id).toBe(boxId);
    expect(isValidSscc(String(closed[0]!.sscc))).toBe(true);
    // Only one open pallet for the terminal, whichever close made it.
    expect(await db.all("SELECT pallet_id FROM pallets_mirror WHERE closed_at IS NULL")).toHaveLength(1);
  });

  it("refuses the plain close under installed grants, and the guarded close refuses rather than closing plainly", async () => {
    const { work, scan } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scan(km(YOGURT, "G1"));
    const pool = () => db.all("SELECT from_serial, next_serial FROM sscc_pool ORDER BY extension_digit, from_serial");
    const poolBefore = await pool();
    await db.run(
      `INSERT INTO offline_grant_install_state (id, tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode)
VALUES (1, 't-1', 'd-1', 'station', 1, 0, 'strict')`,
    );
    const context: CloseContext = { db, issuerPrefix: PREFIX, palletBoxCapacity: null, terminalId: "term-1" };
    const plain = closeBoxWithoutGrants(context, BOXES, "op-1");
    await expect(plain).rejects.toBeInstanceOf(OfflineGrantDeniedError);
    await expect(closeBoxWithoutGrants(context, BOXES, "op-1")).rejects.toMatchObject({ reason: "grant_aware_owner_required" });

    const generation = createCredentialGeneration(API_KEY);
    await expect(closeBoxWithGrants(context, BOXES, "op-1", generation)).rejects.toMatchObject({ reason: "operator_unauthorized" });
    await db.run(
      "INSERT INTO operators_mirror (operator_id, name, login, role, pin_hash, badge_hash, active) VALUES ('op-1', 'Anna', 'anna', 'operator', 'x', NULL, 1)",
    );
    // Strict grants without any grant for the shift: the decision denies, nothing closes.
    await expect(closeBoxWithGrants(context, BOXES, "op-1", generation)).rejects.toMatchObject({ reason: "missing_grant" });
    await sealCredentialGeneration(generation);
    await expect(closeBoxWithGrants(context, BOXES, "op-1", generation)).rejects.toMatchObject({ reason: "stale_credential" });
    expect(await readOpenBox(db, BOXES)).toMatchObject({ boxId, itemCount: 1 });
    expect(await pool()).toEqual(poolBefore);

    // Observed, the same close goes ahead: the denial is recorded, the work goes on.
    await db.run("UPDATE offline_grant_install_state SET mode = 'observe'");
    const observing = createCredentialGeneration(API_KEY);
    expect(await closeBoxWithGrants(context, BOXES, "op-1", observing)).toMatchObject({ kind: "closed", itemCount: 1 });
    expect(await pool()).not.toEqual(poolBefore);
  });

  it("closes plainly through the guarded close without the installation", async () => {
    const { scan } = await floor(BOXES);
    await scan(km(YOGURT, "G1"));
    const context: CloseContext = { db, issuerPrefix: PREFIX, palletBoxCapacity: null, terminalId: "term-1" };
    expect(await closeBoxWithGrants(context, BOXES, "op-1", createCredentialGeneration(API_KEY))).toMatchObject({ kind: "closed", itemCount: 1 });
  });
});

describe("exceptions", () => {
  it("undoes the last code of the open box and only that once", async () => {
    const { work, scan, acceptedKeys } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["U1", "U2"]);
    const [last] = await db.all<{ code_hash: string; scanned_at: string }>("SELECT code_hash, scanned_at FROM codes_mirror ORDER BY scanned_at DESC");
    await work.undoLastScan();
    expect(acceptedKeys.has(last!.code_hash)).toBe(false);
    expect(work.snapshot().openBox).toEqual({ boxId, itemCount: 1 });
    expect(await db.all("SELECT kind, box_id, code_hash, target_scanned_at, reason FROM box_exceptions_mirror")).toEqual([
      { kind: "undo", box_id: boxId, code_hash: last!.code_hash, target_scanned_at: last!.scanned_at, reason: null },
    ]);
    await expect(work.undoLastScan()).rejects.toThrow(LAST_SCAN_UNAVAILABLE);
    // The undone code can be scanned again.
    await scan(km(YOGURT, "U2"));
    expect(work.snapshot().openBox).toEqual({ boxId, itemCount: 2 });
  });

  it("clears the open box: every code leaves it and the accepted keys", async () => {
    const { work, scan, acceptedKeys } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["C1", "C2"]);
    await work.clearBox();
    expect(acceptedKeys.size).toBe(0);
    expect(await db.all("SELECT * FROM codes_mirror WHERE box_id = ?", [boxId])).toEqual([]);
    expect(await db.all("SELECT kind, code_hash, reason FROM box_exceptions_mirror")).toEqual([{ kind: "clear", code_hash: null, reason: null }]);
    expect(work.snapshot().openBox).toEqual({ boxId, itemCount: 0 });
  });

  it.each([
    ["empty", "", false],
    ["blank", "   ", false],
    ["501 characters", "x".repeat(501), false],
    ["one character", "x", true],
    ["500 characters after trimming", ` ${"я".repeat(500)} `, true],
  ])("disassembles a closed box with a reason that is %s only when it has 1 to 500 characters", async (_name, reason, allowed) => {
    const { work, scan, acceptedKeys } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["Z1", "Z2", "Z3"]);
    if (!allowed) {
      await expect(work.disassembleBox(boxId, reason)).rejects.toThrow(INVALID_EXCEPTION_REASON);
      expect(await db.all("SELECT * FROM box_exceptions_mirror")).toEqual([]);
      expect((await readClosedBoxes(db, BOXES, "term-1")).map((b) => b.boxId)).toEqual([boxId]);
      return;
    }
    await work.disassembleBox(boxId, reason);
    expect(await db.all("SELECT kind, box_id, reason FROM box_exceptions_mirror")).toEqual([{ kind: "disassemble", box_id: boxId, reason: reason.trim() }]);
    expect((await boxRow(boxId)).disassembled_at).not.toBeNull();
    expect(await db.all("SELECT * FROM codes_mirror WHERE box_id = ?", [boxId])).toEqual([]);
    expect(acceptedKeys.size).toBe(0);
    expect(await readClosedBoxes(db, BOXES, "term-1")).toEqual([]);
    await expect(work.disassembleBox(boxId, "again")).rejects.toThrow(CLOSED_BOX_UNAVAILABLE);
  });

  it("reprints a closed box with its reason and leaves its print state as it was", async () => {
    const { work, scan } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["K1", "K2", "K3"]);
    const before = await boxRow(boxId);
    const outcome = await work.reprintBox(boxId, "Damaged label");
    expect(outcome.kind).toBe("printed");
    await labels(boxPrinter, 2);
    expect(boxPrinter.labels).toHaveLength(2);
    expect(boxPrinter.labels[1]).toBe(boxPrinter.labels[0]);
    expect(await boxRow(boxId)).toEqual(before);
    expect(await db.all("SELECT kind, reason FROM box_exceptions_mirror")).toEqual([{ kind: "reprint", reason: "Damaged label" }]);
    await expect(work.reprintBox(boxId, "")).rejects.toThrow(INVALID_EXCEPTION_REASON);
  });

  it("refuses clear and undo without an open box", async () => {
    await db.run("DELETE FROM sscc_pool");
    await boxPrinter.down();
    const { work } = await floor(BOXES);
    // Recovery left nothing to show; remove the open box under the screen.
    await db.run("DELETE FROM boxes_mirror");
    await expect(work.clearBox()).rejects.toThrow(OPEN_BOX_UNAVAILABLE);
    await expect(work.undoLastScan()).rejects.toThrow(LAST_SCAN_UNAVAILABLE);
  });

  it("stores a pallet exception reason of 600 characters as its first 500; pallet disassembly marks the pallet", async () => {
    const { work, scan } = await floor(PALLETS);
    await scanInto(scan, KEFIR, ["Q1", "Q2", "Q3", "Q4"]);
    await work.continueAfterPallet();
    const [pallet] = await db.all<{ pallet_id: string }>("SELECT pallet_id FROM pallets_mirror WHERE closed_at IS NOT NULL");
    await appendPalletException(db, {
      kind: "reprint",
      palletId: pallet!.pallet_id,
      shiftId: PALLETS,
      terminalId: "term-1",
      operatorId: "op-1",
      reason: "r".repeat(600),
      occurredAt: `${TODAY}T09:00:00.000Z`,
    });
    const [stored] = await readPalletExceptions(db, 10);
    expect(stored!.reason).toBe("r".repeat(500));
    await expect(work.disassemblePallet(pallet!.pallet_id, "p".repeat(501))).rejects.toThrow(INVALID_EXCEPTION_REASON);
    const reprinted = await work.reprintPallet(pallet!.pallet_id, "Label damaged");
    expect(reprinted.kind).toBe("printed");
    await labels(palletPrinter, 2, "pallets_mirror");
    expect(palletPrinter.labels).toHaveLength(2);
    await work.disassemblePallet(pallet!.pallet_id, "Pallet damaged");
    const rows = await db.all("SELECT kind, reason FROM pallet_exceptions_mirror ORDER BY id");
    expect(rows).toEqual([
      { kind: "reprint", reason: "r".repeat(500) },
      { kind: "reprint", reason: "Label damaged" },
      { kind: "disassemble", reason: "Pallet damaged" },
    ]);
    expect((await db.all("SELECT disassembled_at FROM pallets_mirror WHERE pallet_id = ?", [pallet!.pallet_id]))[0]!.disassembled_at).not.toBeNull();
  });
});

describe("print outcomes", () => {
  const sscc = buildSscc(0, PREFIX, 777);
  const key = destinationKey("box", BOXES, "term-1", sscc);

  async function outcome(change: { template?: "none"; raster?: "none"; route?: "none"; pin?: "refused"; printer?: "down" }) {
    if (change.route === "none") {
      const config = await readHardwareConfig(db);
      await writeHardwareConfig(db, { ...config, printerRouting: { printers: [], assignments: { box: null, duplicate: null, pallet: null } } });
    }
    if (change.pin === "refused") {
      await db.run("CREATE TRIGGER test_refuse_pin BEFORE INSERT ON printer_destinations BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    if (change.printer === "down") await boxPrinter.down();
    const record = (await readShiftMirror(db, BOXES))!;
    const context = (await readShiftContext(db, BOXES))!;
    const logs: string[] = [];
    try {
      const result = await printContainerLabel(
        change.template === "none" ? null : containerTemplate(record.boxLabelTemplateSpec),
        boxLabelValues(context, { sscc, itemCount: 3, closedAt: `${TODAY}T09:00:00.000Z` }),
        key,
        {
          db,
          settings: () => readHardwareConfig(db),
          print: createHardwareBridge().print,
          ...(change.raster === "none" ? {} : { rasterizeText: blockRasterizer }),
          log: (m) => logs.push(m),
        },
      );
      return { result, logs };
    } finally {
      await db.run("DROP TRIGGER IF EXISTS test_refuse_pin");
    }
  }

  it.each([
    ["no template", { template: "none" }, "template_missing"],
    ["a pin that cannot be stored", { pin: "refused" }, "persistence_failed"],
    ["no printer for boxes", { route: "none" }, "printer_unconfigured"],
    ["text the process cannot draw", { raster: "none" }, "render_failed"],
    ["a printer that is down", { printer: "down" }, "transport_failed"],
  ] as const)("answers a failure code for %s", async (_name, change, code) => {
    const { result, logs } = await outcome(change);
    expect(result).toMatchObject({ kind: "failed", code });
    if (code === "persistence_failed") expect(logs).toEqual(["station: print destination could not be saved"]);
    expect(boxPrinter.labels).toHaveLength(0);
  });

  it("prints on the pinned printer and answers the bytes it sent", async () => {
    const { result } = await outcome({});
    expect(result.kind).toBe("printed");
    await labels(boxPrinter, 1);
    expect(result.kind === "printed" && Buffer.from(result.bytes).toString("latin1")).toBe(boxPrinter.labels[0]);
    expect(await db.all("SELECT job_id, attempt_id FROM printer_destinations")).toEqual([{ job_id: sscc, attempt_id: "label" }]);
  });

  it("reads a damaged stored template as none", () => {
    expect(containerTemplate({ widthMm: "wide" })).toBeNull();
    expect(containerTemplate(null)).toBeNull();
  });
});

describe("pallets by hand and after a restart", () => {
  it("closes a pallet early by hand and, with its printer down, brings it back after a restart as failed", async () => {
    await palletPrinter.down();
    const { work, scan } = await floor(PALLETS);
    await scanInto(scan, KEFIR, ["H1", "H2"]);
    const open = (await readOpenPallet(db, PALLETS, "term-1"))!;
    const [closedBox] = await readClosedBoxes(db, PALLETS, "term-1");
    expect(open).toMatchObject({ boxCount: 1, lastBoxSscc: closedBox!.sscc });
    expect(await readPalletBoxes(db, open.palletId, PALLETS, "term-1")).toEqual([{ boxId: closedBox!.boxId, sscc: closedBox!.sscc, closedAt: closedBox!.closedAt }]);

    const result = await work.closePallet();
    expect(result).toMatchObject({ kind: "closed", palletId: open.palletId, boxCount: 1 });
    expect(work.snapshot().notice).toMatchObject({ kind: "pallet", view: "failed", code: "transport_failed" });
    expect(await readClosedPallets(db, PALLETS, "term-1")).toMatchObject([{ palletId: open.palletId, boxCount: 1, printState: "pending", printErrorCode: "transport_failed" }]);

    const again = await floor(PALLETS);
    expect(again.work.snapshot().notice).toMatchObject({ kind: "pallet", view: "failed", code: "transport_failed", pallet: { palletId: open.palletId } });
    await again.work.continueWithoutPalletLabel();
    expect((await db.all("SELECT print_state FROM pallets_mirror WHERE pallet_id = ?", [open.palletId]))[0]).toEqual({ print_state: "skipped" });
    expect(again.work.snapshot().notice).toBeNull();
    expect(await readPalletPrintRecovery(db, PALLETS, "term-1")).toBeNull();
  });

  it("shows a pending pallet without a code as unknown; 'The label already printed' records it as verified", async () => {
    const { work, scan } = await floor(PALLETS);
    await scanInto(scan, KEFIR, ["J1", "J2"]);
    await palletPrinter.down();
    await work.closePallet();
    // As if the station stopped while the label was on its way.
    await db.run("UPDATE pallets_mirror SET print_error_code = NULL");
    const again = await floor(PALLETS);
    expect(again.work.snapshot().notice).toMatchObject({ kind: "pallet", view: "unknown", code: null });
    await again.work.palletAlreadyPrinted();
    const [row] = await db.all<Record<string, unknown>>("SELECT print_state, print_verified_at FROM pallets_mirror");
    expect(row!.print_state).toBe("printed");
    expect(row!.print_verified_at).not.toBeNull();
    expect(again.work.snapshot().openBox?.itemCount).toBe(0);
  });
});

describe("print states and readers", () => {
  async function closedBoxId(): Promise<string> {
    await boxPrinter.down();
    const { work, scan } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["T1", "T2", "T3"]);
    return boxId;
  }

  it("moves a print state only forward", async () => {
    const boxId = await closedBoxId();
    expect(await recordPrintFailure(db, "box", boxId, "render_failed")).toBe(true);
    expect(await markLabelPrinted(db, "box", boxId)).toBe(true);
    expect(await markLabelPrinted(db, "box", boxId)).toBe(false);
    expect(await recordPrintFailure(db, "box", boxId, "transport_failed")).toBe(false);
    await db.run("UPDATE boxes_mirror SET acked_at = 'acked' WHERE box_id = ?", [boxId]);
    expect(await recordLabelVerified(db, "box", boxId, `${TODAY}T10:00:00.000Z`)).toBe(true);
    expect(await recordLabelVerified(db, "box", boxId, `${TODAY}T11:00:00.000Z`)).toBe(false);
    expect(await recordLabelSkipped(db, "box", boxId, `${TODAY}T11:00:00.000Z`)).toBe(false);
    expect(await boxRow(boxId)).toMatchObject({ print_state: "printed", print_error_code: null, print_verified_at: `${TODAY}T10:00:00.000Z`, acked_at: null });
    expect(await markLabelPrinted(db, "box", "no-such-box")).toBe(false);
  });

  it("finds the blocking pending box of an active shift only while it has no box label template", async () => {
    const boxId = await closedBoxId();
    expect(await readBlockingBoxPrint(db, BOXES, "term-1")).toBeNull();
    await db.run("UPDATE shift_mirror SET box_label_template_spec = NULL WHERE id = ?", [BOXES]);
    expect(await readBlockingBoxPrint(db, BOXES, "term-1")).toMatchObject({ boxId, printState: "pending" });
    expect(await readBlockingBoxPrint(db, BOXES, "term-2")).toBeNull();
  });

  it("numbers boxes of a shift and terminal from 1 in the order they were opened", async () => {
    await openBoxAt("b-2", "2026-12-16T08:00:00.000Z");
    await openBoxAt("b-1", "2026-12-16T08:00:00.000Z");
    await openBoxAt("b-0", "2026-12-16T07:00:00.000Z");
    expect([await readBoxOrdinal(db, "b-0"), await readBoxOrdinal(db, "b-1"), await readBoxOrdinal(db, "b-2")]).toEqual([1, 2, 3]);
  });

  async function openBoxAt(boxId: string, at: string) {
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at) VALUES (?, ?, 'term-1', ?)", [boxId, BOXES, at]);
  }
});

describe("the exception rows the sync engine reads", () => {
  const boxRowOf = (at: string) => ({
    kind: "reprint" as const,
    boxId: "b-1",
    codeHash: null,
    targetScannedAt: null,
    shiftId: BOXES,
    terminalId: "term-1",
    operatorId: "op-1",
    reason: "Damaged label",
    at,
  });

  it("reads by id up to a ceiling, counts, tells the oldest and deletes through a ceiling", async () => {
    for (const at of ["2026-12-16T09:00:02Z", "2026-12-16T09:00:01Z", "2026-12-16T09:00:03Z"]) await appendBoxException(db, boxRowOf(at));
    const all = await readBoxExceptions(db, 10);
    expect(all.map((r) => r.at)).toEqual(["2026-12-16T09:00:02Z", "2026-12-16T09:00:01Z", "2026-12-16T09:00:03Z"]);
    expect(await readBoxExceptions(db, 10, all[1]!.id)).toHaveLength(2);
    expect(await readBoxExceptions(db, 1)).toHaveLength(1);
    expect(await countBoxExceptions(db)).toBe(3);
    expect(await oldestBoxExceptionAt(db)).toBe("2026-12-16T09:00:01Z");
    await deleteBoxExceptionsThrough(db, all[1]!.id);
    expect((await readBoxExceptions(db, 10)).map((r) => r.id)).toEqual([all[2]!.id]);

    expect(await countPalletExceptions(db)).toBe(0);
    expect(await oldestPalletExceptionAt(db)).toBeNull();
    await appendPalletException(db, { kind: "disassemble", palletId: "p-1", shiftId: BOXES, terminalId: null, operatorId: null, reason: "Pallet damaged", occurredAt: "2026-12-16T09:00:05Z" });
    const [pallet] = await readPalletExceptions(db, 5);
    expect(await oldestPalletExceptionAt(db)).toBe("2026-12-16T09:00:05Z");
    await deletePalletExceptionsThrough(db, pallet!.id);
    expect(await countPalletExceptions(db)).toBe(0);
  });

  it.each([0, -1, 1.5, Number.NaN, 2 ** 60])("refuses a read limit of %s", async (limit) => {
    await expect(readBoxExceptions(db, limit)).rejects.toThrow(INVALID_EXCEPTION_LIMIT);
    await expect(readPalletExceptions(db, limit)).rejects.toThrow(INVALID_EXCEPTION_LIMIT);
  });

  it.each([1.5, Number.NaN, Number.POSITIVE_INFINITY])("refuses a ceiling of %s", async (ceiling) => {
    await expect(readBoxExceptions(db, 1, ceiling)).rejects.toThrow(INVALID_EXCEPTION_CEILING);
    await expect(deleteBoxExceptionsThrough(db, ceiling)).rejects.toThrow(INVALID_EXCEPTION_CEILING);
    await expect(deletePalletExceptionsThrough(db, ceiling)).rejects.toThrow(INVALID_EXCEPTION_CEILING);
  });

  it("refuses a box exception the store's rule does not allow", async () => {
    await expect(appendBoxException(db, { ...boxRowOf("2026-12-16T09:00:00Z"), reason: null })).rejects.toMatch(
      /CHECK constraint failed: .*kind = 'undo'/s,
    );
    expect(await countBoxExceptions(db)).toBe(0);
  });
});

describe("hostile scanned and typed text", () => {
  it.each([
    ["a lone surrogate", "\ud800" + "0".repeat(17)],
    ["a huge text", "0".repeat(1_000_000)],
    ["a nested JSON text", "[".repeat(10_000)],
    ["an SSCC with a bad check digit", "046012340001000006"],
  ])("reads %s at verification as not an SSCC", async (_name, text) => {
    const { work, scan } = await floor(BOXES, { verificationRequired: true });
    await scanInto(scan, YOGURT, ["H1", "H2", "H3"]);
    await work.verificationScan(text);
    expect(work.snapshot().notice).toMatchObject({ kind: "verify", problem: "notSscc" });
  });

  it.each([
    ["not text", 42],
    ["a huge text", "x".repeat(1_000_000)],
    ["only a lone surrogate too many", "x".repeat(500) + "\ud800"],
  ])("refuses a reason that is %s", async (_name, reason) => {
    const { work, scan } = await floor(BOXES);
    const boxId = work.snapshot().openBox!.boxId;
    await scanInto(scan, YOGURT, ["E1", "E2", "E3"]);
    await expect(work.disassembleBox(boxId, reason as string)).rejects.toThrow(INVALID_EXCEPTION_REASON);
  });
});

describe("closing by hand and changing the printer", () => {
  it("ignores a second close request while the first is running or waiting", async () => {
    const { work, scan } = await floor(BOXES);
    await scan(km(YOGURT, "M1"));
    const [first, second] = await Promise.all([work.closeBox(), work.closeBox()]);
    expect(first).toMatchObject({ kind: "closed", itemCount: 1 });
    expect(second).toBeNull();
    await labels(boxPrinter, 1);
    expect(await db.all("SELECT box_id FROM boxes_mirror WHERE closed_at IS NOT NULL")).toHaveLength(1);
  });

  it("moves a failed label to another configured printer with compare-and-set; the retry prints there", async () => {
    await boxPrinter.down();
    const { work, scan } = await floor(BOXES);
    await scanInto(scan, YOGURT, ["O1", "O2", "O3"]);
    const notice = work.snapshot().notice;
    if (notice?.kind !== "boxPrintFailed") throw new Error("expected the failure dialog");
    const boxes = profile("boxes", boxPrinter);
    const pallets = profile("pallets", palletPrinter);
    const stranger: PrinterProfile = { ...pallets, id: "gone", name: "Removed" };
    await expect(work.changePrinter(boxes, stranger)).rejects.toThrow("Print attempt unavailable");
    await expect(work.changePrinter(pallets, boxes)).rejects.toThrow("Print destination changed");
    await work.changePrinter(boxes, pallets);
    expect(work.snapshot().notice).toMatchObject({ kind: "boxPrintFailed", printer: { id: "pallets" } });
    await work.retryBoxPrint();
    await labels(palletPrinter, 1, "pallets_mirror");
    expect(palletPrinter.labels[0]).toContain(notice.box.sscc);
    expect(boxPrinter.labels).toHaveLength(0);
    expect(await boxRow(notice.box.boxId)).toMatchObject({ print_state: "printed" });
    // With the dialog gone there is no attempt left to move.
    await expect(work.changePrinter(pallets, boxes)).rejects.toThrow("Print attempt unavailable");
  });
});

describe("a close that fails half-way", () => {
  it("keeps the box open when the close fails before its stamp", async () => {
    await db.run("CREATE TRIGGER test_refuse_stamp BEFORE UPDATE OF sscc ON boxes_mirror BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
      const { work, scan, logs } = await floor(BOXES);
      const boxId = work.snapshot().openBox!.boxId;
      await scanInto(scan, YOGURT, ["F1", "F2", "F3"]);
      expect(logs).toContain("station: closeCurrentBox failed");
      expect(work.snapshot().notice).toBeNull();
      expect(work.snapshot().openBox).toEqual({ boxId, itemCount: 3 });
    } finally {
      await db.run("DROP TRIGGER test_refuse_stamp");
    }
  });

  it("shows the label flow of a box stamped before its pallet close failed", async () => {
    await db.run("CREATE TRIGGER test_refuse_pallet BEFORE UPDATE OF sscc ON pallets_mirror BEGIN SELECT RAISE(ABORT, 'refused'); END");
    try {
      const { work, scan, logs } = await floor(PALLETS);
      await scanInto(scan, KEFIR, ["L1", "L2"]);
      const second = work.snapshot().openBox!.boxId;
      await scanInto(scan, KEFIR, ["L3", "L4"]);
      expect(logs).toContain("station: closeCurrentBox failed");
      expect(work.snapshot().notice).toMatchObject({ kind: "boxPrintFailed", code: "interrupted", box: { boxId: second } });
      await work.retryBoxPrint();
      expect(await boxRow(second)).toMatchObject({ print_state: "printed" });
    } finally {
      await db.run("DROP TRIGGER test_refuse_pallet");
    }
  });
});

describe("print recovery that cannot be read", () => {
  it("shows the failed recovery with scanning held, and a retry that reads it opens the box", async () => {
    let refuse = true;
    const flaky: StationDb = {
      ...db,
      all: (async (sql: string, values?: readonly SqlValue[]) => {
        if (refuse && sql.includes("b.print_state = 'pending'")) throw new Error("database unavailable");
        return db.all(sql, values);
      }) as StationDb["all"],
    };
    const { work, logs } = await floor(BOXES, { db: flaky });
    expect(work.snapshot()).toMatchObject({ restored: false, notice: { kind: "recoveryFailed" }, openBox: null });
    expect(scanningHeld(work.snapshot())).toBe(true);
    expect(logs).toContain("station: failed to restore box print recovery");
    refuse = false;
    await work.start();
    expect(work.snapshot()).toMatchObject({ restored: true, notice: null, openBox: { itemCount: 0 } });
  });
});

describe("a station killed between a container's last item and its close", () => {
  // The host dies outright and a new one starts on the same files.
  async function killAndRestart(): Promise<void> {
    disconnect();
    await host.kill();
    await startHost();
  }

  it("closes a box found holding its capacity before any scan, with its label; the next code goes into the next box", async () => {
    const first = await floor(BOXES);
    const boxId = first.work.snapshot().openBox!.boxId;
    await scanInto(first.scan, YOGURT, ["K1", "K2"]);
    // The third code is committed, then the station dies before the close.
    const record = (await readShiftMirror(db, BOXES))!;
    const context = (await readShiftContext(db, BOXES))!;
    const processor = createScanProcessor({
      db,
      shift: scanShiftOf(BOXES, context)!,
      terminalId: "term-1",
      currentOperatorId: () => "op-1",
      acceptedKeys: first.acceptedKeys,
      ready: Promise.resolve(),
      productLabels: null,
      box: { ...first.work.scanBox, refresh: () => host.kill() },
      now: steppingClock(Date.parse(`${TODAY}T09:00:00.000Z`)),
    });
    await processor.processScan(km(YOGURT, "K3")).catch(() => undefined);
    await killAndRestart();
    expect(record.boxCapacity).toBe(3);
    expect(await readOpenBox(db, BOXES)).toMatchObject({ boxId, itemCount: 3 });

    const second = await floor(BOXES);
    const closed = await boxRow(boxId);
    expect(closed).toMatchObject({ print_state: "printed", closed_by: "op-1" });
    await boxPrinter.received(1);
    expect(boxPrinter.labels[0]).toContain(String(closed.sscc));
    const next = second.work.snapshot().openBox!;
    expect(next).toMatchObject({ itemCount: 0 });
    expect(next.boxId).not.toBe(boxId);

    await second.scan(km(YOGURT, "K4"));
    expect(await readOpenBox(db, BOXES)).toMatchObject({ boxId: next.boxId, itemCount: 1 });
    const counts = await db.all<{ box_id: string; n: number }>("SELECT box_id, COUNT(*) AS n FROM codes_mirror GROUP BY box_id ORDER BY n DESC");
    expect(counts).toEqual([
      { box_id: boxId, n: 3 },
      { box_id: next.boxId, n: 1 },
    ]);
  });

  it("closes a pallet found holding its capacity after the label of its last box, before the next box opens", async () => {
    // The host dies as the pallet's close takes its serial, after the box was stamped.
    let killAtPalletSerial = false;
    const killing: StationDb = {
      ...db,
      all: (async (sql: string, values?: readonly SqlValue[]) => {
        if (killAtPalletSerial && sql.includes("UPDATE sscc_pool") && values?.[1] === 1) {
          killAtPalletSerial = false;
          await host.kill();
        }
        return db.all(sql, values);
      }) as StationDb["all"],
    };
    const first = await floor(PALLETS, { db: killing });
    await scanInto(first.scan, KEFIR, ["Q1", "Q2"]);
    killAtPalletSerial = true;
    await scanInto(first.scan, KEFIR, ["Q3", "Q4"]).catch(() => undefined);
    disconnect();
    await startHost();
    const [pallet] = await db.all<{ pallet_id: string }>("SELECT pallet_id FROM pallets_mirror WHERE closed_at IS NULL");
    expect(await readOpenPallet(db, PALLETS, "term-1")).toMatchObject({ palletId: pallet!.pallet_id, boxCount: 2 });

    const second = await floor(PALLETS);
    expect(second.work.snapshot().notice).toMatchObject({ kind: "boxPrintFailed", code: "interrupted" });
    await second.work.retryBoxPrint();
    expect(second.work.snapshot().notice).toMatchObject({ kind: "pallet", view: "printed", pallet: { palletId: pallet!.pallet_id, boxCount: 2 } });
    expect(await readOpenPallet(db, PALLETS, "term-1")).toBeNull();
    await palletPrinter.received(1);
    await second.work.continueAfterPallet();
    expect(second.work.snapshot().openBox).toMatchObject({ itemCount: 0 });
    await scanInto(second.scan, KEFIR, ["Q5", "Q6"]);
    const perPallet = await db.all<{ pallet_id: string; n: number }>(
      "SELECT pallet_id, COUNT(*) AS n FROM boxes_mirror WHERE closed_at IS NOT NULL GROUP BY pallet_id ORDER BY n DESC",
    );
    expect(perPallet.map((r) => r.n)).toEqual([2, 1]);
    expect(perPallet[0]!.pallet_id).toBe(pallet!.pallet_id);
  });
});
