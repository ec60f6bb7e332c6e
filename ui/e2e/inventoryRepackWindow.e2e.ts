// A repack inventory in the real station window under Xvfb, driven through
// WebKitWebDriver: a fresh profile pairs with the test server, the operator
// signs in, the repack inventory is joined by its task barcode from a
// pseudo-terminal scanner, an old box and three bottles fill a new box of
// 3, and its label reaches a loopback TCP printer with the box's SSCC.
// Pictures of the repack screen are kept in test-results/window/.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, INVENTORY_WORLD, type Backoffice } from "../../backoffice/src/index";
import { startBackofficeOnBuildPort } from "../test/build-port";
import { catalogues } from "../src/foundation/texts";
import { PATIENCE_MS } from "../test/patience";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { ENTER, openStationWindow, type Session, type StationWindow } from "../test/webdriver";

const R = catalogues.ru;
const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const REPACK = INVENTORY_WORLD.repack;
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

const textOf = (testId: string) => session.execute<string | null>(`return document.querySelector('[data-testid=${testId}]')?.textContent ?? null;`);

beforeAll(async () => {
  printer = await startTcpPrinter();
  ptyFolder = mkdtempSync(join(tmpdir(), "dorvane-repack-scanner-"));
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
  bo = await startBackofficeOnBuildPort({ seed, port: Number(server.port), pinIterations: 10_000 });
  bo.control.state.inventories.get(REPACK.id)!.boxCapacity = 3;

  const hardware = {
    scanners: [{ port, baud: 9600 }],
    printer: null,
    printerLanguage: "zpl",
    printerDpi: 203,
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

describe("the repack screen in the station window", () => {
  it("fills one box of 3 and prints its label", { timeout: 300_000 }, async () => {
    const field = await session.waitFor("[data-screen=pairing] input");
    await session.type(field, secrets.pairingCode + ENTER);
    await session.waitFor("[data-screen=login][data-online=true]");
    await press(R.login.useLogin);
    await keypad(R.login.loginKeypad, secrets.operator.login);
    await press(R.login.next);
    await keypad(R.login.pinKeypad, secrets.operator.pin);
    await press(R.login.submit);
    await session.click(await session.waitFor("[data-testid=task-category]"));
    await session.waitFor("[data-testid=warehouse-tasks]");
    scanner(REPACK.barcode);
    await session.waitFor("[data-testid=inventory-repack]", PATIENCE_MS);
    await until(async () => (await textOf("repack-prompt")) === R.inventory.repack.awaiting, "the source-box prompt");
    await until(async () => (await textOf("repack-active-date")) !== "—", "the production date");

    const codes = bo!.control.state.inventories.get(REPACK.id)!.snapshots.at(-1)!.codes;
    const byBox = new Map<string, typeof codes>();
    for (const c of codes) if (c.parentSscc) byBox.set(c.parentSscc, [...(byBox.get(c.parentSscc) ?? []), c]);
    const [old, kids] = [...byBox.entries()]
      .map(([sscc, all]) => [sscc, all.filter((k) => k.expected && !k.protected)] as const)
      .find(([, k]) => k.length >= 3 && new Set(k.map((c) => c.sourceProductionDate)).size === 1 && k[0]!.sourceProductionDate !== null)!;
    scanner(old);
    await until(async () => /^\d{18}$/.test((await textOf("repack-new-sscc")) ?? ""), "the new box");
    const sscc = (await textOf("repack-new-sscc"))!;
    scanner(kids[0]!.canonicalRaw);
    await until(async () => (await textOf("repack-count")) === "1 / 3", "the first bottle");
    await keep("station-window-repack-scanning");
    scanner(kids[1]!.canonicalRaw);
    await until(async () => (await textOf("repack-count")) === "2 / 3", "the second bottle");
    scanner(kids[2]!.canonicalRaw);
    await until(async () => (await textOf("repack-print-title")) === R.inventory.repack.print.printed, "the label printed");
    await printer.received(1);
    expect(printer.labels[0]).toContain(sscc);
    expect(await textOf("repack-print-sscc")).toBe(sscc);
    await keep("station-window-repack-printed");
  });
});
