// The drain screen of a station being replaced, in the real station window
// under Xvfb, driven through WebKitWebDriver: a fresh profile pairs with the
// test server, the operator signs in, the server plans the station's
// replacement, and the window shows the drain screen with its counters
// instead of the task list. Its picture is kept in test-results/window/.
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, type Backoffice } from "../../backoffice/src/index";
import { catalogues } from "../src/foundation/texts";
import { PATIENCE_MS } from "../test/patience";
import { openStationWindow, type Session, type StationWindow } from "../test/webdriver";
import { keepPicture, pair, signInOperator, startServerForBuild } from "../test/window-setup";

const R = catalogues.ru;
const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const ARTEFACTS = resolve(__dirname, "../test-results/window");

let station: StationWindow;
let session: Session;
let bo: Backoffice | undefined;

beforeAll(async () => {
  station = await openStationWindow();
  session = station.session;
  bo = await startServerForBuild(session, { seed, pinIterations: 10_000 });
});

afterAll(async () => {
  await station?.close();
  await bo?.close();
});

describe("the drain screen in the station window", () => {
  it("replaces the task list once the server plans the station's replacement", async () => {
    await pair(session, secrets.pairingCode);
    await signInOperator(session, secrets.operator);
    await session.waitFor("[data-shift-id]");

    const [deviceId] = [...bo!.control.state.devices.keys()];
    bo!.control.replacement.plan(deviceId!);
    await session.execute("window.dispatchEvent(new Event('online')); return true;");
    await session.waitFor(".replacement-drain [data-channel=scans]", PATIENCE_MS);
    const heading = await session.execute<string>("return document.querySelector('.replacement-drain h1')?.textContent ?? '';");
    expect(heading).toBe(R.replacement.title);
    const counters = await session.execute<string[]>(
      "return [...document.querySelectorAll('.replacement-drain [data-channel] dt')].map((e) => e.textContent);",
    );
    expect(counters).toEqual([
      R.replacement.channels.scans,
      R.replacement.channels.inventories,
      R.replacement.channels.shiftClosures,
      R.replacement.channels.productLabels,
      R.replacement.channels.boxes,
      R.replacement.channels.exceptions,
      R.replacement.channels.conflicts,
      R.replacement.channels.unknownPrints,
    ]);
    expect(await session.find("[data-shift-id]")).toBeNull();
    await keepPicture(session, ARTEFACTS, "station-window-replacement-drain");
  });
});
