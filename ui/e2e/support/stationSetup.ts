// The steps most Chromium end-to-end files take before their own: the
// station's database reached through its development host, the hardware
// settings stored as the set-up screen stores them, pairing by the enroll
// code, the operator's sign-in on the keypads, and entering a shift by its
// form.
import type { Page } from "playwright-core";
import { connectDevhost } from "../../src/bridge";
import { readHardwareConfig, writeHardwareConfig, type HardwareConfig } from "../../src/devices/hardware/hardwareConfig";
import { catalogues } from "../../src/foundation/texts";
import { createStationDb, type StationDb } from "../../src/store/station-db";
import { boxProgress, shiftForm } from "../../test/station-setup";
import { EVENT, type Station } from "../stationPage";

const R = catalogues.ru;

/** The login screen once the station reaches its server. */
export const ONLINE_LOGIN = "[data-screen=login][data-online=true]";

/** The test's own reads and writes of the station's database go through the station's host. */
export function stationDb(station: Pick<Station, "host">): StationDb {
  connectDevhost({ url: station.host.url, token: station.host.token });
  return createStationDb();
}

/** Stores the hardware settings with `changes` over what is stored. */
export async function storeHardware(db: StationDb, changes: Partial<HardwareConfig>): Promise<void> {
  await writeHardwareConfig(db, { ...(await readHardwareConfig(db)), ...changes });
}

/** Loads the page again (the root reads the hardware settings when it starts) and waits for the pairing screen. */
export async function reloadAtPairing(page: Page): Promise<void> {
  await page.reload();
  await page.waitForSelector("[data-screen=pairing]", EVENT);
}

/** Types the enroll code on the pairing screen and sends it. */
export async function enterPairingCode(page: Page, pairingCode: string): Promise<void> {
  const field = page.getByLabel(R.enroll.code, { exact: true });
  await field.fill(pairingCode);
  await field.press("Enter");
}

/** Pairs by the enroll code and waits for the login screen, online. */
export async function pair(page: Page, pairingCode: string): Promise<void> {
  await enterPairingCode(page, pairingCode);
  await page.waitForSelector(ONLINE_LOGIN, EVENT);
}

export async function keypad(page: Page, name: string, digits: string): Promise<void> {
  const pad = page.getByRole("group", { name });
  for (const d of digits) await pad.getByRole("button", { name: d, exact: true }).click();
}

/**
 * Signs the operator in on the login screen: `login` on the login keypad
 * (the seeded operator's login is 001, and 1 names it as well), then the PIN.
 */
export async function signInOperator(page: Page, pin: string, login = "1"): Promise<void> {
  const button = (name: string) => page.getByRole("button", { name, exact: true });
  await button(R.login.useLogin).click();
  await keypad(page, R.login.loginKeypad, login);
  await button(R.login.next).click();
  await keypad(page, R.login.pinKeypad, pin);
  await button(R.login.submit).click();
}

/** A scan from a keyboard-wedge scanner: the code typed, then Enter. */
export async function typeScan(page: Page, text: string): Promise<void> {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

/**
 * Scans the shift's form once `listed` (the shift itself unless given) is
 * on the task list: the form is looked up among the listed shifts.
 */
export async function scanShiftForm(page: Page, shiftId: string, scan: (text: string) => unknown, listed = shiftId): Promise<void> {
  await page.locator(`[data-shift-id="${listed}"]`).waitFor(EVENT);
  await scan(shiftForm(shiftId));
}

/** Waits until the box readout shows `items` of `capacity`. */
export async function waitForBox(page: Page, items: number, capacity: number): Promise<void> {
  await page.getByTestId("box-readout").getByText(boxProgress(items, capacity)).waitFor(EVENT);
}
