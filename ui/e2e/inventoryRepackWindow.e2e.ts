// A repack inventory in the real station window under Xvfb, driven through
// WebKitWebDriver: a fresh profile pairs with the test server, the operator
// signs in, the repack inventory is joined by its task barcode from a
// pseudo-terminal scanner, an old box and three bottles fill a new box of
// 3, and its label reaches a loopback TCP printer with the box's SSCC.
// Pictures of the repack screen are kept in test-results/window/.
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, INVENTORY_WORLD, type Backoffice } from "../../backoffice/src/index";
import { catalogues } from "../src/foundation/texts";
import { PATIENCE_MS } from "../test/patience";
import { onePrinter, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { openStationWindow, type Session, type StationWindow } from "../test/webdriver";
import { keepPicture, pair, signInOperator, startServerForBuild, storeHardware, textOf as textIn, until } from "../test/window-setup";
import { keepPictureOnFailure } from "./support/windowPictures";

const R = catalogues.ru;
const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const REPACK = INVENTORY_WORLD.repack;
const ARTEFACTS = resolve(__dirname, "../test-results/window");

let station: StationWindow;
let session: Session;
let bo: Backoffice | undefined;
let printer: TcpPrinter;
let pty: SocatScanner | undefined;
let scanner: (line: string) => void;

const keep = (name: string) => keepPicture(session, ARTEFACTS, name);
const textOf = (testId: string) => textIn(session, testId);

beforeAll(async () => {
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ prefix: "dorvane-repack-scanner-" });
  scanner = pty.scan;

  station = await openStationWindow();
  session = station.session;
  bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });
  bo.control.state.inventories.get(REPACK.id)!.boxCapacity = 3;

  await storeHardware(session, { port: pty.port, baud: 9600 }, {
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

describe("the repack screen in the station window", () => {
  it("fills one box of 3 and prints its label", { timeout: 300_000 }, async () => {
    await pair(session, secrets.pairingCode);
    await signInOperator(session, secrets.operator);
    await session.clickFound(() => session.waitFor("[data-testid=task-category]"), "the task category");
    await session.waitFor("[data-testid=warehouse-tasks]");
    scanner(REPACK.barcode);
    await session.waitFor("[data-testid=inventory-repack]", PATIENCE_MS);
    await until(async () => (await textOf("repack-prompt")) === R.inventory.repack.awaiting, "the source-box prompt");
    await until(async () => (await textOf("repack-active-date")) !== "—", "the production date");
    // A line the scanner sends before the work's scan subscription stands is not read.
    await session.waitFor('[data-testid=repack-prompt][data-scanner-listening="true"]', PATIENCE_MS);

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
