// The drain screen of a station being replaced, in the real station window
// under Xvfb, driven through WebKitWebDriver: a fresh profile pairs with the
// test server, the operator signs in, the server plans the station's
// replacement, and the window shows the drain screen with its counters
// instead of the task list. Its picture is kept in test-results/window/.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { demoSeed, type Backoffice } from "../../backoffice/src/index";
import { startBackofficeOnBuildPort } from "../test/build-port";
import { catalogues } from "../src/foundation/texts";
import { PATIENCE_MS } from "../test/patience";
import { ENTER, openStationWindow, type Session, type StationWindow } from "../test/webdriver";

const R = catalogues.ru;
const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const ARTEFACTS = resolve(__dirname, "../test-results/window");

let station: StationWindow;
let session: Session;
let bo: Backoffice | undefined;

async function press(name: string, scope?: string) {
  await session.click(await session.button(name, scope));
}

async function keypad(name: string, digits: string) {
  for (const d of digits) await press(d, `[role=group][aria-label="${name}"]`);
}

beforeAll(async () => {
  station = await openStationWindow();
  session = station.session;
  const pairing = await session.waitFor("[data-screen=pairing]");
  const server = new URL((await session.attribute(pairing, "data-server-url")) ?? "");
  if (server.protocol !== "http:" || server.hostname !== "127.0.0.1" || !server.port)
    throw new Error(`the station was built for ${server.origin}; build it with VITE_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:<port>`);
  bo = await startBackofficeOnBuildPort({ seed, port: Number(server.port), pinIterations: 10_000 });
});

afterAll(async () => {
  await station?.close();
  await bo?.close();
});

describe("the drain screen in the station window", () => {
  it("replaces the task list once the server plans the station's replacement", async () => {
    const field = await session.waitFor("[data-screen=pairing] input");
    await session.type(field, secrets.pairingCode + ENTER);
    await session.waitFor("[data-screen=login][data-online=true]");
    await press(R.login.useLogin);
    await keypad(R.login.loginKeypad, secrets.operator.login);
    await press(R.login.next);
    await keypad(R.login.pinKeypad, secrets.operator.pin);
    await press(R.login.submit);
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
    mkdirSync(ARTEFACTS, { recursive: true });
    writeFileSync(join(ARTEFACTS, "station-window-replacement-drain.png"), await session.screenshot());
  });
});
