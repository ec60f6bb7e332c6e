// One unit of the seeded printing shift in the real station window under
// Xvfb, driven through WebKitWebDriver: a fresh profile pairs with the test
// server, the operator signs in, the validation shift is entered by its form
// from a pseudo-terminal scanner, and one complete code from that scanner
// prints a duplicate Data Matrix on a loopback TCP printer. The printed label
// is read back by an independent renderer and decoder, and that text, written
// to the scanner, verifies it. Pictures of the verification dialog and of the
// panel after it are kept in test-results/window/.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { GS } from "../src/devices/codes";
import { catalogues } from "../src/foundation/texts";
import { PATIENCE_MS } from "../test/patience";
import { scanBackZpl } from "../test/scan-back";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { ENTER, openStationWindow, type Session, type StationWindow } from "../test/webdriver";

const R = catalogues.ru;
const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const SHIFT = SHIFT_WORLD.shifts.validation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const CODE = `01${GTIN}21WIN0001${GS}93Ab1c`;
const ARTEFACTS = resolve(__dirname, "../test-results/window");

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

// The build's port is shared by every window test of this build: when
// another one holds it, wait for it to finish (bounded by the hook's time).
async function backofficeOnBuildPort(port: number): Promise<Backoffice> {
  const giveUpAt = Date.now() + 240_000;
  for (;;) {
    try {
      return await startBackoffice({ seed, port, pinIterations: 10_000 });
    } catch (error) {
      if ((error as Error).name !== "PortTakenError" || Date.now() > giveUpAt) throw error;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

const textOf = (testId: string) => session.execute<string | null>(`return document.querySelector('[data-testid=${testId}]')?.textContent ?? null;`);

beforeAll(async () => {
  printer = await startTcpPrinter();
  ptyFolder = mkdtempSync(join(tmpdir(), "dorvane-label-window-"));
  const port = join(ptyFolder, "scanner0");
  socat = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "ignore"] });
  await until(() => existsSync(port), "the pseudo-terminal");
  scanner = (line) => void socat!.stdin!.write(`${line}\r\n`);

  station = await openStationWindow();
  session = station.session;
  const pairing = await session.waitFor("[data-screen=pairing]");
  const server = new URL((await session.attribute(pairing, "data-server-url")) ?? "");
  if (server.protocol !== "http:" || server.hostname !== "127.0.0.1" || !server.port)
    throw new Error(`the station was built for ${server.origin}; build it with VITE_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:<port>`);
  bo = await backofficeOnBuildPort(Number(server.port));

  // What the set-up screen stores: the scanner on the pseudo-terminal, the
  // duplicate printer on the TCP listener.
  const hardware = {
    scanners: [{ port, baud: 9600 }],
    printer: null,
    printerLanguage: "zpl",
    printerDpi: 203,
    printerRouting: {
      printers: [{ id: "dup", name: "Duplicate printer", target: printer.target, language: "zpl", dpi: 203 }],
      assignments: { box: null, duplicate: "dup", pallet: null },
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

describe("a product label in the station window", () => {
  it("pairs, signs in and enters the printing shift, whose panel waits for a scan", async () => {
    const field = await session.waitFor("[data-screen=pairing] input");
    await session.type(field, secrets.pairingCode + ENTER);
    await session.waitFor("[data-screen=login][data-online=true]");
    await press(R.login.useLogin);
    await keypad(R.login.loginKeypad, secrets.operator.login);
    await press(R.login.next);
    await keypad(R.login.pinKeypad, secrets.operator.pin);
    await press(R.login.submit);
    await session.waitFor(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`);
    scanner(`dorvane:shift:v1:${SHIFT}`);
    await session.waitFor("[data-testid=product-label-panel]");
    await until(async () => ((await textOf("product-label-state")) ?? "").includes(R.productLabels.waiting), "the waiting panel");
    await until(async () => (await textOf("validation-history")) !== null, "the validation status");
  });

  it("prints one unit's duplicate, holds the floor until its label is scanned back, and then shows it verified", async () => {
    scanner(CODE);
    await until(() => printer.labels.length === 1, "the duplicate label on the printer");
    const read = await scanBackZpl(printer.labels[0]!, { widthMm: 40, heightMm: 25, dpi: 203 });
    expect(read).toEqual([{ format: "DataMatrix", symbology: "]d2", text: CODE }]);
    await session.waitFor("[data-testid=product-label-verification][data-awaiting=true]");
    expect(await textOf("product-label-instruction")).toBe(R.productLabels.scanHint);
    await keep("station-window-label-verification");
    scanner(read[0]!.text);
    await until(async () => (await session.find("[data-testid=product-label-verification]")) === null, "the verification dialog to close");
    await until(async () => ((await textOf("product-label-state")) ?? "").includes(R.productLabels.verified), "the verified panel");
    expect(await textOf("product-label-state")).toContain(`…${"WIN0001".slice(-6)}`);
    await until(async () => ((await textOf("validation-counts")) ?? "").includes("Обработано: 1"), "the processed count");
    // The panel itself, once the 650 ms flash of the verified label is gone.
    await until(async () => (await session.find("[data-testid=work-flash]")) === null, "the flash to end");
    await keep("station-window-label-panel");
    expect(printer.labels).toHaveLength(1);
  });
});
