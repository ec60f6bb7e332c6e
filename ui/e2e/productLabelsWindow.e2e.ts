// One unit of the seeded printing shift in the real station window under
// Xvfb, driven through WebKitWebDriver: a fresh profile pairs with the test
// server, the operator signs in, the validation shift is entered by its form
// from a pseudo-terminal scanner, and one complete code from that scanner
// prints a duplicate Data Matrix on a loopback TCP printer. The printed label
// is read back by an independent renderer and decoder, and that text, written
// to the scanner, verifies it. Pictures of the verification dialog and of the
// panel after it are kept in test-results/window/.
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, SHIFT_WORLD, type Backoffice } from "../../backoffice/src/index";
import { GS } from "../src/devices/codes";
import { catalogues } from "../src/foundation/texts";
import { scanBackZpl } from "../test/scan-back";
import { onePrinter, shiftForm, startSocatScanner, type SocatScanner } from "../test/station-setup";
import { startTcpPrinter, type TcpPrinter } from "../test/tcp-printer";
import { openStationWindow, type Session, type StationWindow } from "../test/webdriver";
import { keepPicture, pair, signInOperator, startServerForBuild, storeHardware, textOf as textIn, until } from "../test/window-setup";
import { keepPictureOnFailure } from "./support/windowPictures";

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
let pty: SocatScanner | undefined;
let scanner: (line: string) => void;

const keep = (name: string) => keepPicture(session, ARTEFACTS, name);
const textOf = (testId: string) => textIn(session, testId);

beforeAll(async () => {
  printer = await startTcpPrinter();
  pty = await startSocatScanner({ prefix: "dorvane-label-window-" });
  scanner = pty.scan;

  station = await openStationWindow();
  session = station.session;
  bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });

  // What the set-up screen stores: the scanner on the pseudo-terminal, the
  // duplicate printer on the TCP listener.
  await storeHardware(session, { port: pty.port, baud: 9600 }, {
    printerRouting: onePrinter("duplicate", { id: "dup", name: "Duplicate printer", target: printer.target }),
  });
});

keepPictureOnFailure(() => session, ARTEFACTS);

afterAll(async () => {
  await station?.close();
  pty?.stop();
  await printer?.close();
  await bo?.close();
});

describe("a product label in the station window", () => {
  it("pairs, signs in and enters the printing shift, whose panel waits for a scan", async () => {
    await pair(session, secrets.pairingCode);
    await signInOperator(session, secrets.operator);
    await session.waitFor(`[data-shift-id="${SHIFT_WORLD.shifts.aggregation}"]`);
    scanner(shiftForm(SHIFT));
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
