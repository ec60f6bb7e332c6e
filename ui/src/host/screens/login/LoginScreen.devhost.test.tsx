// The sign-in screen against a roster in the real database, refreshed from
// the real back-office test server.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { hashPin, startBackoffice, type Backoffice } from "../../../../../backoffice/src/index";
import { connectedDevhost } from "../../../../test/devhost";
import { createKeyboardWedgeScanSource, type ScanListener } from "../../../devices/hardware";
import { translate as t } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import { createStationApiClient } from "../../../link/api";
import { createCredentialGeneration } from "../../../link/credentialGeneration";
import { pairingSeed, TENANT } from "../../../../test/fixtures/link/pairing/pairingFixtures";
import { applyMigrations } from "../../../store/migrations";
import { replaceOperatorRoster } from "../../../store/roster";
import { operator } from "../../../../test/fixtures/store/roster/rosterFixtures";
import { migrationStatements } from "../../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../../store/station-db";
import { createRosterRefresh } from "../../../link/signIn/rosterRefresh";
import { LoginScreen, type LoginScreenProps } from "./LoginScreen";
import type { LoginScanSource } from "./useLogin";

connectedDevhost();
let bo: Backoffice;
let db: StationDb;
const KEY = "old-key-7";

const SCHEMA = migrationStatements.filter((s) =>
  ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login"].includes(s.object),
);

beforeAll(async () => {
  installLayoutShims();
  bo = await startBackoffice({ seed: pairingSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db, SCHEMA);
});
afterAll(() => bo?.close());

// The station's roster as pairing left it: the server's operators.
async function rosterFromServer() {
  const answer = await fetch(`${bo.url}/station/operators`, { headers: { "x-api-key": KEY } });
  await replaceOperatorRoster(db, ((await answer.json()) as { items: unknown }).items);
}

beforeEach(async () => {
  await bo.control.reset(pairingSeed());
  await rosterFromServer();
  bo.control.clearRequests();
});

function scanner() {
  const listeners = new Set<ScanListener>();
  const source: LoginScanSource = {
    start(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    clearPendingInput: vi.fn(),
    setManualTextEntryActive: vi.fn(),
  };
  const scan = (...texts: string[]) => act(() => texts.forEach((text) => listeners.forEach((l) => l(text))));
  return { source, scan };
}

function setup(props: Partial<LoginScreenProps> = {}) {
  const onAuthed = vi.fn();
  const log = vi.fn();
  const scan = scanner();
  const refreshRoster = createRosterRefresh(createStationApiClient({ machineId: "m", apiKey: KEY, serverUrl: bo.url }), db, createCredentialGeneration(KEY));
  render(<LoginScreen exec={db} source={scan.source} online refreshRoster={refreshRoster} onAuthed={onAuthed} log={log} {...props} />);
  return { onAuthed, log, scan, user: userEvent.setup() };
}

const rosterRequests = () => bo.control.requests({ method: "GET", path: "/station/operators" });
const button = (key: Parameters<typeof t>[0]) => screen.getByRole("button", { name: t(key as "login.next") });
const keypad = (key: "login.loginKeypad" | "login.pinKeypad") => screen.getByRole("group", { name: t(key) });

async function typeOn(user: ReturnType<typeof userEvent.setup>, pad: "login.loginKeypad" | "login.pinKeypad", digits: string) {
  for (const d of digits) await user.click(within(keypad(pad)).getByRole("button", { name: d }));
}

async function pinSignIn(user: ReturnType<typeof userEvent.setup>, login: string, pin: string) {
  await user.click(button("login.useLogin"));
  await typeOn(user, "login.loginKeypad", login);
  await user.click(button("login.next"));
  await typeOn(user, "login.pinKeypad", pin);
  await user.click(button("login.submit"));
}

const message = async (key: Parameters<typeof t>[0]) => screen.findByText(t(key as "login.wrong"), {}, { timeout: 15_000 });

describe("personnel number and PIN", () => {
  it("signs the seeded operator in with the number typed without its leading zeros", async () => {
    const a = setup();
    await pinSignIn(a.user, "1", "552013");
    await waitFor(() => expect(a.onAuthed).toHaveBeenCalledTimes(1), { timeout: 15_000 });
    expect(a.onAuthed.mock.calls[0]![0]).toMatchObject({ operatorId: "op-anna", login: "001" });
    expect(rosterRequests()).toEqual([]);
    // Signed in: nothing else is taken.
    await a.scan.scan("BADGE-ANNA");
    expect(a.onAuthed).toHaveBeenCalledTimes(1);
  });

  it("refuses a wrong PIN offline without any request and clears the PIN", async () => {
    const a = setup({ online: false });
    await pinSignIn(a.user, "1", "111111");
    await message("login.wrong");
    expect(screen.getByLabelText(t("login.pinLabel"))).toHaveTextContent("");
    expect(bo.control.requests({})).toEqual([]);
    expect(a.onAuthed).not.toHaveBeenCalled();
  });

  it("asks the server once for the roster after a wrong PIN online", async () => {
    const a = setup();
    await pinSignIn(a.user, "1", "111111");
    await message("login.wrong");
    expect(rosterRequests()).toHaveLength(1);
    expect(a.onAuthed).not.toHaveBeenCalled();
  });

  it("signs in an operator added at the server a moment ago", async () => {
    await bo.control.seed({ operators: [{ operatorId: "op-new", tenantId: TENANT, name: "New Operator", login: "042", role: "operator", pin: "9090" }] });
    const a = setup();
    await pinSignIn(a.user, "42", "9090");
    await waitFor(() => expect(a.onAuthed).toHaveBeenCalledTimes(1), { timeout: 15_000 });
    expect(a.onAuthed.mock.calls[0]![0]).toMatchObject({ operatorId: "op-new" });
  });

  it("never signs an inactive operator in, also after a refresh", async () => {
    const a = setup();
    await pinSignIn(a.user, "2", "4321");
    await message("login.wrong");
    expect(rosterRequests()).toHaveLength(1);
    expect(a.onAuthed).not.toHaveBeenCalled();
  });

  it("shows the refresh error when the server cannot give the roster", async () => {
    bo.control.fault({ path: "/station/operators", status: 503, html: true });
    const a = setup();
    await pinSignIn(a.user, "1", "111111");
    await message("login.rosterRefreshUnavailable");
    expect(a.onAuthed).not.toHaveBeenCalled();
  });

  it("enables Sign in for 4 to 6 digits only, and Next once something is typed", async () => {
    const a = setup();
    await a.user.click(button("login.useLogin"));
    expect(button("login.next")).toBeDisabled();
    await typeOn(a.user, "login.loginKeypad", "1234567890123");
    expect(screen.getByLabelText(t("login.loginLabel"))).toHaveTextContent("123456789012");
    await a.user.click(button("login.next"));
    expect(screen.getByText(t("login.pinPrompt"))).toBeInTheDocument();
    await typeOn(a.user, "login.pinKeypad", "123");
    expect(button("login.submit")).toBeDisabled();
    await typeOn(a.user, "login.pinKeypad", "4567");
    expect(screen.getByLabelText(t("login.pinLabel"))).toHaveTextContent("••••••");
    expect(button("login.submit")).toBeEnabled();
    await a.user.click(button("login.back"));
    expect(screen.getByText(t("login.loginPrompt"))).toBeInTheDocument();
    await a.user.click(button("login.back"));
    expect(screen.getByText(t("login.badgePrimary"))).toBeInTheDocument();
  });
});

describe("a physical keyboard", () => {
  it("types the number and the PIN onto the keypads, edits them and submits with Enter", async () => {
    const a = setup();
    await a.user.click(button("login.useLogin"));
    await a.user.keyboard("9x1{Backspace}{Backspace}x1");
    expect(screen.getByLabelText(t("login.loginLabel"))).toHaveTextContent(/^1$/);
    expect(a.scan.source.setManualTextEntryActive).toHaveBeenLastCalledWith(true);
    await a.user.keyboard("{Enter}");
    expect(screen.getByText(t("login.pinPrompt"))).toBeInTheDocument();
    await a.user.keyboard("1234567{Delete}");
    expect(screen.getByLabelText(t("login.pinLabel"))).toHaveTextContent(/^$/);
    // Enter with too few digits does nothing; the keypad's limit holds.
    await a.user.keyboard("55{Enter}");
    expect(a.onAuthed).not.toHaveBeenCalled();
    await a.user.keyboard("20139");
    expect(screen.getByLabelText(t("login.pinLabel"))).toHaveTextContent(/^••••••$/);
    await a.user.keyboard("{Enter}");
    await waitFor(() => expect(a.onAuthed).toHaveBeenCalledTimes(1), { timeout: 15_000 });
    expect(a.onAuthed.mock.calls[0]![0]).toMatchObject({ operatorId: "op-anna" });
  });

  it("keeps typed digits and their Enter away from a keyboard wedge, and gives the wedge its keys back on leaving", async () => {
    const wedge = createKeyboardWedgeScanSource(window);
    const scans: string[] = [];
    const stop = wedge.start((text) => scans.push(text));
    const a = setup({ source: wedge, online: false });
    await a.user.click(button("login.useLogin"));
    await a.user.keyboard("1{Enter}");
    expect(screen.getByText(t("login.pinPrompt"))).toBeInTheDocument();
    await a.user.keyboard("1111{Enter}");
    await message("login.wrong");
    expect(scans).toEqual([]);
    await a.user.click(button("login.back"));
    await a.user.click(button("login.back"));
    expect(screen.getByText(t("login.badgePrimary"))).toBeInTheDocument();
    // On the badge stage the same keys are a scan again.
    fireEvent.keyDown(document.body, { key: "7" });
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(scans).toEqual(["7"]);
    stop();
  });

  it("leaves keys alone on the badge stage and with a modifier held", async () => {
    const a = setup();
    await a.user.keyboard("12");
    expect(a.scan.source.setManualTextEntryActive).not.toHaveBeenCalled();
    await a.user.click(button("login.useLogin"));
    await a.user.keyboard("{Control>}3{/Control}");
    expect(screen.getByLabelText(t("login.loginLabel"))).toHaveTextContent(/^$/);
  });
});

describe("badge", () => {
  it("signs in by scan, also while the PIN stage is open", async () => {
    const a = setup();
    await a.user.click(button("login.useLogin"));
    await typeOn(a.user, "login.loginKeypad", "2");
    await a.user.click(button("login.next"));
    await a.scan.scan("BADGE-ANNA");
    await waitFor(() => expect(a.onAuthed).toHaveBeenCalledTimes(1), { timeout: 15_000 });
    expect(a.onAuthed.mock.calls[0]![0]).toMatchObject({ operatorId: "op-anna" });
  });

  it("does not recognise an unknown badge, after one roster request", async () => {
    const a = setup();
    await a.scan.scan("BADGE-NOBODY");
    await message("login.badgeWrong");
    expect(rosterRequests()).toHaveLength(1);
  });

  it("ignores a scan while a check runs", async () => {
    const a = setup({ online: false });
    await a.scan.scan("BADGE-NOBODY", "BADGE-ANNA");
    await message("login.badgeWrong");
    expect(a.onAuthed).not.toHaveBeenCalled();
  });

  it("logs a failed check and stays usable", async () => {
    const broken = { run: db.run, all: async () => Promise.reject(new Error("disk gone")) };
    const a = setup({ exec: broken, online: false });
    await a.scan.scan("BADGE-ANNA");
    await message("login.badgeWrong");
    expect(a.log).toHaveBeenCalledWith("station: verifyOperatorBadge failed", expect.any(Error));
    expect(button("login.findByName")).toBeEnabled();
  });
});

describe("name search", () => {
  it("finds by two letters, and asks for the PIN of the chosen operator", async () => {
    const a = setup({ online: false });
    await a.user.click(button("login.findByName"));
    expect(a.scan.source.clearPendingInput).toHaveBeenCalled();
    const field = screen.getByLabelText(t("login.nameLabel"));
    await a.user.type(field, "a");
    expect(screen.getByText(t("login.nameHint"))).toBeInTheDocument();
    expect(a.scan.source.setManualTextEntryActive).toHaveBeenLastCalledWith(true);
    await a.user.type(field, "nnx");
    expect((field as HTMLInputElement).value).toBe("ann");
    await a.user.click(await screen.findByRole("button", { name: "Anna Petrova" }));
    expect(a.scan.source.setManualTextEntryActive).toHaveBeenLastCalledWith(false);
    // The operator's name is shown isolated inside the sentence.
    const prompt = screen.getByText((_, el) => el?.tagName === "P" && el.textContent === t("login.pinFor", { name: "Anna Petrova" }));
    expect(within(prompt).getByText("Anna Petrova").tagName).toBe("BDI");
    await typeOn(a.user, "login.pinKeypad", "552013");
    await a.user.click(button("login.submit"));
    await waitFor(() => expect(a.onAuthed).toHaveBeenCalledTimes(1), { timeout: 15_000 });
  });

  it("refreshes the roster in the background while online", async () => {
    await bo.control.seed({ operators: [{ operatorId: "op-new", tenantId: TENANT, name: "Annika New", login: "042", role: "operator", pin: "9090" }] });
    const a = setup();
    await a.user.click(button("login.findByName"));
    await a.user.type(screen.getByLabelText(t("login.nameLabel")), "ann");
    expect(await screen.findByRole("button", { name: "Annika New" }, { timeout: 15_000 })).toBeInTheDocument();
    expect(rosterRequests()).toHaveLength(1);
  });

  it("keeps typed letters away from a keyboard wedge", async () => {
    const wedge = createKeyboardWedgeScanSource(window);
    const scans: string[] = [];
    const stop = wedge.start((text) => scans.push(text));
    const a = setup({ source: wedge, online: false });
    await a.user.click(button("login.findByName"));
    await a.user.type(screen.getByLabelText(t("login.nameLabel")), "an{Enter}");
    expect(scans).toEqual([]);
    await a.user.click(button("login.back"));
    // Outside the field the same keys are a scan again.
    fireEvent.keyDown(document.body, { key: "a" });
    fireEvent.keyDown(document.body, { key: "n" });
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(scans).toEqual(["an"]);
    await message("login.badgeWrong");
    stop();
  });
});

describe("malformed hashes", () => {
  it("never match: 9,999 iterations for the right PIN", async () => {
    const good = await hashPin("1234", 10_000);
    const weak = good.replace("$10000$", "$9999$");
    // Written past the roster's own check, as a damaged database would hold it.
    await replaceOperatorRoster(db, [operator("op-w", { login: "077", pinHash: good })]);
    await db.run("UPDATE operators_mirror SET pin_hash = ? WHERE operator_id = 'op-w'", [weak]);
    await db.run("UPDATE operators_mirror_b SET pin_hash = ? WHERE operator_id = 'op-w'", [weak]);
    const a = setup({ online: false });
    await pinSignIn(a.user, "77", "1234");
    await message("login.wrong");
    expect(a.onAuthed).not.toHaveBeenCalled();
  });
});
