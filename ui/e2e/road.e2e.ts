// The whole production road in the real station window under Xvfb, driven
// through WebKitWebDriver: a fresh profile pairs with the back-office test
// server by its seeded code, the operator signs in by PIN, the seeded
// aggregation shift is entered by its form read from a pseudo-terminal
// scanner, a box fills to its capacity from that scanner and closes, its
// SSCC label reaches a loopback TCP printer, is read back from the printed
// ZPL and scanned to verify it, and the sync engine delivers every scan and
// the box to the test server exactly once. Screenshots of the pairing, work
// and box-closed screens are kept in test-results/window/.
import { rmSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BOX_LABEL_SPEC, demoSeed, gtin14, SHIFT_WORLD, type Backoffice } from "../../backoffice/src/index";
import { GS } from "../src/devices/codes";
import { scanBackZpl } from "../test/scan-back";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { openStationWindow, type Session, type StationWindow } from "../test/webdriver";
import { boxHolds as holds, enterShiftByForm, keepPicture, pair, signInOperator, startServerForBuild, storeHardware, until } from "../test/window-setup";
import { keepPictureOnFailure } from "./support/windowPictures";

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const CAPACITY = seed.shifts!.find((s) => s.id === SHIFT)!.boxCapacity!;
const GTIN = gtin14("0460123456790");
const ARTEFACTS = resolve(__dirname, "../test-results/window");
// The sync engine is nudged every 15 s; on a loaded machine a delivery may
// take a few rounds.
const DELIVERY_PATIENCE_MS = 180_000;

const markingCode = (serial: string) => `01${GTIN}21${serial}${GS}91EE10${GS}92crypto+tail=`;
const serials = Array.from({ length: CAPACITY }, (_, i) => `ROAD${String(i + 1).padStart(3, "0")}`);

let station: StationWindow;
let session: Session;
let bo: Backoffice | undefined;
let printer: TcpPrinter;
let pty: SocatScanner | undefined;
let scanner: (line: string) => void;

const keep = (name: string) => keepPicture(session, ARTEFACTS, name);
const boxHolds = (items: number) => holds(session, items, CAPACITY);

beforeAll(async () => {
  rmSync(ARTEFACTS, { recursive: true, force: true });
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ prefix: "dorvane-road-scanner-" });
  scanner = pty.scan;

  station = await openStationWindow();
  session = station.session;
  // The station pairs with the server its interface was built for: the
  // test server takes that loopback address.
  bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });

  // What the set-up screen stores: the scanner on the pseudo-terminal, the
  // box printer on the TCP listener, printed labels verified by a scan.
  await storeHardware(session, { port: pty.port, baud: 9600 }, {
    verifyPrintedLabel: true,
    printerRouting: onePrinter("box", { id: "box-printer", name: "Box printer", target: printer.target }),
  });
});

keepPictureOnFailure(() => session, ARTEFACTS);

afterAll(async () => {
  await station?.close();
  pty?.stop();
  await printer?.close();
  await bo?.close();
});

describe("the whole road in the station window", () => {
  it("pairs a fresh profile with the seeded code", async () => {
    await keep("station-window-pairing");
    await pair(session, secrets.pairingCode);
    expect(bo!.control.state.devices.size).toBe(1);
  });

  it("signs the operator in by PIN and lists the seeded shifts", async () => {
    await signInOperator(session, secrets.operator);
    await session.waitFor(`[data-shift-id="${SHIFT}"]`);
  });

  it("enters the aggregation shift by its form read from the pseudo-terminal scanner", async () => {
    await enterShiftByForm(session, scanner, SHIFT);
    // Scans count from the moment the screen shows its open box; one read
    // before that is dropped, as the intake rules say.
    await until(() => boxHolds(0), "the open, empty box");
  });

  it("fills a box from the scanner, one verdict at a time, until it closes at capacity", async () => {
    for (const [n, serial] of serials.entries()) {
      scanner(markingCode(serial));
      if (n + 1 < CAPACITY) await until(() => boxHolds(n + 1), `scan ${n + 1} in the box`);
      if (n + 1 === Math.floor(CAPACITY / 2)) await keep("station-window-work");
    }
    await until(() => printer.labels.length === 1, "the box label on the printer");
    await session.waitFor("[data-testid=expected-sscc]");
    await keep("station-window-box-closed");
  });

  it("reads the printed SSCC label back and scans it to verify the box", async () => {
    const found = await scanBackZpl(printer.labels[0]!, BOX_LABEL_SPEC as { widthMm: number; heightMm: number; dpi: 203 });
    const sscc = found.find((c) => c.format === "Code128")?.text ?? "";
    expect(sscc).toMatch(/^00\d{18}$/);
    const expected = (await session.text(await session.waitFor("[data-testid=expected-sscc]"))).replace(/\s/g, "");
    expect(sscc.slice(2)).toBe(expected);
    scanner(sscc);
    await until(async () => (await session.find("[data-testid=expected-sscc]")) === null, "the verification dialog to close");
    await until(async () => (await session.find("[data-testid=box-readout]")) === null || (await boxHolds(0)), "the next box");
  });

  it("delivers every scan and the box to the test server exactly once", async () => {
    const sync = bo!.control.sync;
    const delivered = () => {
      const boxes = sync.boxes().map((b) => b.record as { boxId: string; sscc: string });
      return sync.items().length >= CAPACITY && boxes.length > 0;
    };
    await until(delivered, "the sync engine's delivery", DELIVERY_PATIENCE_MS);
    const items = sync.items().map((i) => (i.record as { code: { serial: string } | null }).code?.serial);
    expect([...items].sort()).toEqual([...serials].sort());
    const boxIds = new Set(sync.boxes().map((b) => (b.record as { boxId: string }).boxId));
    expect(boxIds.size).toBe(1);
    expect(new Set(sync.batches().map((b) => b.batchId)).size).toBe(sync.batches().length);
  });
});
