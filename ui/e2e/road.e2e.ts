// The whole production road in the real station window under Xvfb, driven
// through WebKitWebDriver: a fresh profile pairs with the back-office test
// server by its seeded code, the operator signs in by PIN, the seeded
// aggregation shift is entered by its form read from a pseudo-terminal
// scanner, a box fills to its capacity from that scanner and closes, its
// SSCC label reaches a loopback TCP printer, is read back from the printed
// ZPL and scanned to verify it, and the sync engine delivers every scan and
// the box to the test server exactly once. Screenshots of the pairing, work
// and box-closed screens are kept in test-results/window/.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { BOX_LABEL_SPEC, demoSeed, gtin14, SHIFT_WORLD, type Backoffice } from "../../backoffice/src/index";
import { startBackofficeOnBuildPort } from "../test/build-port";
import { catalogues } from "../src/foundation/texts";
import { GS } from "../src/devices/codes";
import { PATIENCE_MS } from "../test/patience";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { ENTER, openStationWindow, type Session, type StationWindow } from "../test/webdriver";

const R = catalogues.ru;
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
let socat: ChildProcess | undefined;
let ptyFolder: string;
let scanner: (line: string) => void;

async function keep(name: string) {
  mkdirSync(ARTEFACTS, { recursive: true });
  writeFileSync(join(ARTEFACTS, `${name}.png`), await session.screenshot());
}

async function until(done: () => boolean | Promise<boolean>, what: string, patienceMs = PATIENCE_MS) {
  const giveUpAt = Date.now() + patienceMs;
  while (!(await done())) {
    if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function press(name: string, scope?: string) {
  await session.click(await session.button(name, scope));
}

async function keypad(name: string, digits: string) {
  for (const d of digits) await press(d, `[role=group][aria-label="${name}"]`);
}

const readout = () => session.execute<string | null>("return document.querySelector('[data-testid=box-readout]')?.textContent ?? null;");
const progress = (items: number) => R.box.progress.replace("{{items}}", String(items)).replace("{{capacity}}", String(CAPACITY));
// The readout is the progress and its unit.
const boxHolds = async (items: number) => ((await readout()) ?? "").startsWith(`${progress(items)} `);

beforeAll(async () => {
  rmSync(ARTEFACTS, { recursive: true, force: true });
  printer = await startTcpPrinter();
  ptyFolder = mkdtempSync(join(tmpdir(), "dorvane-road-scanner-"));
  const port = join(ptyFolder, "scanner0");
  socat = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "ignore"] });
  await until(() => existsSync(port), "the pseudo-terminal");
  scanner = (line) => void socat!.stdin!.write(`${line}\r\n`);

  station = await openStationWindow();
  session = station.session;
  const pairing = await session.waitFor("[data-screen=pairing]");
  // The station pairs with the server its interface was built for: the
  // test server takes that loopback address.
  const server = new URL((await session.attribute(pairing, "data-server-url")) ?? "");
  if (server.protocol !== "http:" || server.hostname !== "127.0.0.1" || !server.port)
    throw new Error(`the station was built for ${server.origin}; build it with VITE_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:<port> (as the test command does)`);
  bo = await startBackofficeOnBuildPort({ seed, port: Number(server.port), pinIterations: 10_000 });

  // What the set-up screen stores: the scanner on the pseudo-terminal, the
  // box printer on the TCP listener, printed labels verified by a scan.
  const hardware = {
    scanners: [{ port, baud: 9600 }],
    printer: null,
    printerLanguage: "zpl",
    printerDpi: 203,
    verifyPrintedLabel: true,
    printerRouting: {
      printers: [{ id: "box-printer", name: "Box printer", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: "box-printer", duplicate: null, pallet: null },
    },
  };
  await session.executeAsync(
    `const [text] = args;
     const db = 'sqlite:station-mirror.db';
     await window.__dorvane.invoke('plugin:sql|load', { db });
     await window.__dorvane.invoke('plugin:sql|execute', { db,
       query: "INSERT INTO station_meta (key, value) VALUES ('hardware_config', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       values: [text] });`,
    JSON.stringify(hardware),
  );
  await session.refresh();
  await session.waitFor("[data-screen=pairing]");
});

// A failed step leaves a picture of the window beside the others.
afterEach(async (context) => {
  if (context.task.result?.state === "fail" && session) await keep(`failed-${context.task.name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => undefined);
});

afterAll(async () => {
  await station?.close();
  socat?.kill();
  if (ptyFolder) rmSync(ptyFolder, { recursive: true, force: true });
  await printer?.close();
  await bo?.close();
});

describe("the whole road in the station window", () => {
  it("pairs a fresh profile with the seeded code", async () => {
    await keep("station-window-pairing");
    const field = await session.waitFor("[data-screen=pairing] input");
    await session.type(field, secrets.pairingCode + ENTER);
    await session.waitFor("[data-screen=login][data-online=true]");
    expect(bo!.control.state.devices.size).toBe(1);
  });

  it("signs the operator in by PIN and lists the seeded shifts", async () => {
    await press(R.login.useLogin);
    await keypad(R.login.loginKeypad, secrets.operator.login);
    await press(R.login.next);
    await keypad(R.login.pinKeypad, secrets.operator.pin);
    await press(R.login.submit);
    await session.waitFor(`[data-shift-id="${SHIFT}"]`);
  });

  it("enters the aggregation shift by its form read from the pseudo-terminal scanner", async () => {
    scanner(`dorvane:shift:v1:${SHIFT}`);
    await session.waitFor(`[data-testid=work-screen][data-shift-id="${SHIFT}"]`);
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
