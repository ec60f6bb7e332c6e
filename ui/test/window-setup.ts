// Setting up the real station window through WebKitWebDriver, for the
// window tests and the window benchmarks: the test server on the port the
// interface was built for, the hardware settings written straight into the
// station's database, pairing by the enroll code, the operator's sign-in on
// the keypads, and the waits and pictures those steps lean on.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Backoffice, BackofficeOptions } from "../../backoffice/src/index";
import { catalogues } from "../src/foundation/texts";
import { startBackofficeOnBuildPort } from "./build-port";
import { PATIENCE_MS } from "./patience";
import { boxProgress, shiftForm } from "./station-setup";
import { ENTER, type Session } from "./webdriver";

const R = catalogues.ru;

/** Looks again every 50 ms until `done` holds; the bound only names what never came. */
export async function until(done: () => boolean | Promise<boolean>, what: string, patienceMs = PATIENCE_MS): Promise<void> {
  const giveUpAt = Date.now() + patienceMs;
  while (!(await done())) {
    if (Date.now() > giveUpAt) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function press(session: Session, name: string, scope?: string): Promise<void> {
  await session.click(await session.button(name, scope));
}

export async function keypad(session: Session, name: string, digits: string): Promise<void> {
  for (const d of digits) await press(session, d, `[role=group][aria-label="${name}"]`);
}

/** The text of the element with `testId`, or null while there is none. */
export const textOf = (session: Session, testId: string) =>
  session.execute<string | null>(`return document.querySelector('[data-testid=${testId}]')?.textContent ?? null;`);

/**
 * Once the pairing screen shows, starts the test server on the loopback
 * port the interface was built for: the station pairs with that server and
 * no other.
 */
export async function startServerForBuild(session: Session, options: BackofficeOptions): Promise<Backoffice> {
  const pairing = await session.waitFor("[data-screen=pairing]");
  const server = new URL((await session.attribute(pairing, "data-server-url")) ?? "");
  if (server.protocol !== "http:" || server.hostname !== "127.0.0.1" || !server.port)
    throw new Error(`the station was built for ${server.origin}; build it with VITE_DEFAULT_SERVER_ORIGIN=http://127.0.0.1:<port> (as the test command does)`);
  return startBackofficeOnBuildPort({ ...options, port: Number(server.port) });
}

/**
 * Stores the hardware settings as the set-up screen would, `scanner` the one
 * scanner, no single printer, ZPL at 203 dpi, with `more` beside them (the
 * printer routing, the label check), and loads the page again, since the
 * station reads them when it starts; answers at the pairing screen.
 */
export async function storeHardware(session: Session, scanner: { port: string; baud: number }, more: Record<string, unknown> = {}): Promise<void> {
  const hardware = { scanners: [scanner], printer: null, printerLanguage: "zpl", printerDpi: 203, ...more };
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
}

/** Types the enroll code on the pairing screen and waits for the login screen, online. */
export async function pair(session: Session, pairingCode: string): Promise<void> {
  const field = await session.waitFor("[data-screen=pairing] input");
  await session.type(field, pairingCode + ENTER);
  await session.waitFor("[data-screen=login][data-online=true]");
}

/** Signs the operator in on the login screen: the login number, then the PIN, on their keypads. */
export async function signInOperator(session: Session, operator: { login: string; pin: string }): Promise<void> {
  await press(session, R.login.useLogin);
  await keypad(session, R.login.loginKeypad, operator.login);
  await press(session, R.login.next);
  await keypad(session, R.login.pinKeypad, operator.pin);
  await press(session, R.login.submit);
}

/**
 * Scans the shift's form on `scan` and waits for its work screen. Scans
 * count from the moment that screen shows its open box (`boxHolds`); one
 * read before that is dropped.
 */
export async function enterShiftByForm(session: Session, scan: (text: string) => void, shiftId: string): Promise<void> {
  scan(shiftForm(shiftId));
  await session.waitFor(`[data-testid=work-screen][data-shift-id="${shiftId}"]`);
}

/** Whether the box readout (its progress and unit) shows `items` of `capacity`. */
export async function boxHolds(session: Session, items: number, capacity: number): Promise<boolean> {
  const readout = await textOf(session, "box-readout");
  return (readout ?? "").startsWith(`${boxProgress(items, capacity)} `);
}

/** Keeps a picture of the window as `folder/name.png`. */
export async function keepPicture(session: Session, folder: string, name: string): Promise<void> {
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${name}.png`), await session.screenshot());
}
