// The conflicts screen over the real database of the development host: its
// message area while reading, after a failed read and its retry, and the
// times in the interface language.
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactElement } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { connectedDevhost } from "../../../../test/devhost";
import { createTexts, TextsProvider, translate as t } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import { recordConflicts } from "../../../link/sync";
import { applyMigrations } from "../../../store/migrations";
import { createStationDb, type StationDb } from "../../../store/station-db";
import { ConflictsScreen, conflictTime } from ".";

connectedDevhost();
let db: StationDb;
const EVENT = { timeout: 20_000 };
const hash = (n: number) => n.toString(16).padStart(64, "0");

beforeAll(async () => {
  installLayoutShims();
  db = createStationDb();
  await applyMigrations(db);
});
beforeEach(async () => {
  await db.run("DELETE FROM conflicts_mirror; DELETE FROM codes_mirror");
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function inLanguage(language: "en" | "ru", ui: ReactElement) {
  const instance = createTexts();
  await instance.changeLanguage(language);
  return render(<TextsProvider instance={instance}>{ui}</TextsProvider>);
}

describe("ConflictsScreen", () => {
  it("says it is reading, then that there are no conflicts, and goes back", async () => {
    const onBack = vi.fn();
    render(<ConflictsScreen exec={db} onBack={onBack} />);
    expect(screen.getByText(t("conflicts.loading"))).toBeInTheDocument();
    expect(await screen.findByText(t("conflicts.empty"), {}, EVENT)).toBeInTheDocument();
    expect(screen.queryByRole("list", { name: t("conflicts.items") })).toBeNull();
    const footer = screen.getByLabelText(t("conflicts.actions"));
    await userEvent.click(within(footer).getByRole("button", { name: t("conflicts.back") }));
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it("shows a failed read with a retry that reads again", async () => {
    await recordConflicts(db, [{ codeHash: hash(1), winningTerminalId: "T-1", winningScannedAt: "2026-03-01T08:00:00.000Z" }], "2026-03-01T09:00:00.000Z");
    let failures = 1;
    const exec = {
      all: <Row,>(sql: string, values?: readonly (string | number | boolean | null)[]) =>
        failures-- > 0 ? Promise.reject(new Error("station database: disk I/O error")) : db.all<Row>(sql, values),
    };
    render(<ConflictsScreen exec={exec} onBack={() => undefined} />);
    expect(await screen.findByText(t("conflicts.readFailed"), {}, EVENT)).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("station: readConflicts failed", expect.any(Error));
    expect(screen.queryByRole("list", { name: t("conflicts.items") })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: t("conflicts.retry") }));
    expect(await screen.findByText(t("conflicts.explanation"), {}, EVENT)).toBeInTheDocument();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });

  it("writes times in English of the United States for English, and a time that does not parse as stored", async () => {
    const at = "2026-03-01T08:05:09.000Z";
    await recordConflicts(db, [{ codeHash: hash(1), winningTerminalId: "T-1", winningScannedAt: at }], "2026-03-01T09:00:00.000Z");
    // Kept as the server sent it, even though it no longer parses.
    await db.run("INSERT INTO conflicts_mirror (code_hash, winning_terminal_id, winning_scanned_at, detected_at) VALUES (?, NULL, 'yesterday', '2026-03-01T08:00:00.000Z')", [hash(2)]);
    await inLanguage("en", <ConflictsScreen exec={db} onBack={() => undefined} />);
    const english = new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(new Date(at));
    expect(await screen.findByRole("group", { name: `Kept by T-1 at ${english}` }, EVENT)).toBeInTheDocument();
    expect(screen.getByRole("group", { name: "Kept by — at yesterday" })).toBeInTheDocument();
    expect(screen.getAllByText("Item no longer on this device")).toHaveLength(2);
    expect(screen.getByText("Page 1 of 1")).toBeInTheDocument();
  });

  it.each([
    ["ru", "2026-03-01T08:05:09.000Z", new Intl.DateTimeFormat("ru-RU", { dateStyle: "short", timeStyle: "medium" }).format(new Date("2026-03-01T08:05:09.000Z"))],
    ["ru-RU", "2026-03-01T08:05:09.000Z", new Intl.DateTimeFormat("ru-RU", { dateStyle: "short", timeStyle: "medium" }).format(new Date("2026-03-01T08:05:09.000Z"))],
    ["en", "2026-03-01T08:05:09.000Z", new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(new Date("2026-03-01T08:05:09.000Z"))],
    ["de", "2026-03-01T08:05:09.000Z", new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(new Date("2026-03-01T08:05:09.000Z"))],
    ["ru", "\u0000not a time\uFFFD", "\u0000not a time\uFFFD"],
  ])("writes a time in %s", (language, value, shown) => {
    expect(conflictTime(value, language)).toBe(shown);
  });
});
