// The pairing and sign-in screens in the application root's slots, with the
// real native side and the back-office test server: a new station pairs,
// shows the login screen 900 ms later and an operator signs in.
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { CODE, LINE_NAME, ORGANISATION, pairingSeed } from "../../../test/fixtures/link/pairing/pairingFixtures";
import { ApplicationRoot } from "../root/ApplicationRoot";
import { productionDeps } from "../root/productionDeps";
import { readStationConfig } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";

connectedDevhost();
let bo: Backoffice;
const EVENT = { timeout: 20_000 };

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: pairingSeed(), pinIterations: 10_000 });
});
afterAll(() => bo?.close());
afterEach(() => cleanup());

describe("the station's screens in the root", () => {
  it("pair with the seeded code, then sign the operator in by personnel number and PIN", async () => {
    const deps = { ...productionDeps(), windowMode: createWindowModeController({ logError: () => undefined }), defaultServerOrigin: bo.url };
    render(<ApplicationRoot deps={deps} />);
    const user = userEvent.setup();
    const field = await screen.findByLabelText(t("enroll.code"), {}, EVENT);
    await user.type(field, `${CODE}{Enter}`);
    expect(await screen.findByRole("status", {}, EVENT)).toHaveTextContent(`${t("enroll.success")} — ${ORGANISATION} — ${LINE_NAME}`);
    expect(await screen.findByRole("heading", { name: t("login.title") }, EVENT)).toBeInTheDocument();
    expect((await readStationConfig()).apiKey).toBeTruthy();

    await user.click(screen.getByRole("button", { name: t("login.useLogin") }));
    await user.click(within(screen.getByRole("group", { name: t("login.loginKeypad") })).getByRole("button", { name: "1" }));
    await user.click(screen.getByRole("button", { name: t("login.next") }));
    const pinPad = screen.getByRole("group", { name: t("login.pinKeypad") });
    for (const d of "552013") await user.click(within(pinPad).getByRole("button", { name: d }));
    await user.click(screen.getByRole("button", { name: t("login.submit") }));
    expect(await screen.findByTestId("operator-status", undefined, EVENT)).toHaveTextContent("Anna Petrova");
  });
});
