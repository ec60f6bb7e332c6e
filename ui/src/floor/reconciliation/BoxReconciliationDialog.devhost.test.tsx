// The box reconciliation dialog over the station's real database (through
// the development host): its counters, notes, lists, scope choice and
// "check now". Its periodic reads run on fake intervals driven by the test.
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { BoxReconciliationDialog, reconciliationReads, type BoxReconciliationReads } from ".";

connectedDevhost();
let db: StationDb;
const EVENT = { timeout: 20_000 };

beforeAll(async () => {
  installLayoutShims();
  db = createStationDb();
  await applyMigrations(db);
});
beforeEach(async () => {
  await db.run("DELETE FROM boxes_mirror; DELETE FROM box_reconciliation_issues; DELETE FROM shift_mirror; DELETE FROM codes_mirror");
  // Shift 1 (the current one): a confirmed box, a pending one with a known
  // discrepancy, and a pending one with a reason this station does not know.
  // Shift 2 (number "2-17"): one box not yet delivered.
  await db.run(
    "INSERT INTO shift_mirror (id, status, mode, product_id, number) VALUES ('shift-1', 'active', 'production', 'p', '1-05'), ('shift-2', 'active', 'production', 'p', '2-17')",
  );
  const box = (id: string, shift: string, acked: string | null, confirmed: number, checkedAt: string | null) =>
    db.run(
      `INSERT INTO boxes_mirror (box_id, shift_id, sscc, opened_at, closed_at, acked_at, confirmed_revision, last_checked_revision, server_reconciled_at)
VALUES (?, ?, ?, '2026-03-01T08:00:00.000Z', '2026-03-01T08:05:00.000Z', ?, ?, ?, ?)`,
      [id, shift, `0046000000000${id.slice(-5)}`, acked, confirmed, checkedAt === null ? 0 : 1, checkedAt],
    );
  await box("box-00001", "shift-1", "2026-03-01T08:06:00.000Z", 1, "2026-03-01T08:07:00.000Z");
  await box("box-00002", "shift-1", "2026-03-01T08:06:00.000Z", 0, "2026-03-01T08:08:00.000Z");
  await box("box-00003", "shift-1", "2026-03-01T08:06:00.000Z", 0, "2026-03-01T08:09:00.000Z");
  await box("box-00004", "shift-2", null, 0, null);
  const issue = (boxId: string, reason: string, local: number, server: number | null, at: string) =>
    db.run(
      "INSERT INTO box_reconciliation_issues (box_id, shift_id, status, reason_code, local_item_count, server_item_count, checked_at) VALUES (?, 'shift-1', 'content_mismatch', ?, ?, ?, ?)",
      [boxId, reason, local, server, at],
    );
  await issue("box-00002", "count_mismatch", 12, 11, "2026-03-01T08:08:00.000Z");
  await issue("box-00003", "label_lost_in_space", 12, null, "2026-03-01T08:09:00.000Z");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const counters = () =>
  Object.fromEntries(
    [...document.querySelectorAll(".station-box-reconciliation-counters [data-counter]")].map((c) => [c.getAttribute("data-counter"), c.querySelector("dd")!.textContent]),
  );

function dialog(change: Partial<Parameters<typeof BoxReconciliationDialog>[0]> = {}) {
  const props = {
    open: true,
    onClose: vi.fn(),
    reads: reconciliationReads(db),
    currentShiftId: "shift-1",
    serverReachable: true,
    onCheckNow: vi.fn(async () => undefined),
    ...change,
  };
  return { props, ...render(<BoxReconciliationDialog {...props} />) };
}

describe("the box reconciliation dialog", () => {
  it("opens on the current shift with its counters, notes, shifts and discrepancies", async () => {
    dialog();
    const view = await screen.findByRole("dialog", { name: t("boxReconciliation.title") }, EVENT);
    await waitFor(() => expect(counters()).toEqual({ localClosed: "3", delivered: "3", confirmed: "1", pending: "2", issues: "2" }), EVENT);
    expect(screen.getByTestId("box-reconciliation-scope").textContent).toBe(t("boxReconciliation.currentShift"));
    expect(screen.getByTestId("box-reconciliation-note").textContent).toBe(t("boxReconciliation.automaticRepair"));
    expect(screen.getByTestId("box-reconciliation-last").textContent).toContain(t("boxReconciliation.lastChecked", { time: "" }).trim());
    const shifts = within(view).getByRole("heading", { name: t("boxReconciliation.shifts") }).parentElement!;
    expect([...shifts.querySelectorAll("button")].map((b) => b.textContent)).toEqual([
      `1-05 · ${t("boxReconciliation.pending")}: 2 · ${t("boxReconciliation.issues")}: 2`,
      `2-17 · ${t("boxReconciliation.pending")}: 1 · ${t("boxReconciliation.issues")}: 0`,
    ]);
    const rows = [...document.querySelectorAll(".box-reconciliation__issues li")].map((li) => [...li.children].map((c) => c.textContent));
    expect(rows).toEqual([
      ["004600000000000003", "label_lost_in_space", "12 / —"],
      ["004600000000000002", t("boxReconciliation.reason.count_mismatch"), "12 / 11"],
    ]);
  });

  it("shows the no-connection line instead while the server is unreachable", async () => {
    dialog({ serverReachable: false });
    await waitFor(() => expect(counters().pending).toBe("2"), EVENT);
    expect(screen.getByTestId("box-reconciliation-note").textContent).toBe(t("boxReconciliation.offlineRetry"));
  });

  it("chooses a shift from the list and the whole station with \"All shifts\"", async () => {
    const user = userEvent.setup();
    dialog();
    await waitFor(() => expect(counters().pending).toBe("2"), EVENT);
    await user.click(document.querySelector("[data-shift=shift-2]")!);
    await waitFor(() => expect(counters()).toEqual({ localClosed: "1", delivered: "0", confirmed: "0", pending: "1", issues: "0" }), EVENT);
    expect(screen.getByTestId("box-reconciliation-scope").textContent).toBe("2-17");
    await user.click(screen.getByRole("button", { name: t("boxReconciliation.allShifts") }));
    await waitFor(() => expect(counters()).toEqual({ localClosed: "4", delivered: "3", confirmed: "1", pending: "3", issues: "2" }), EVENT);
    expect(screen.getByTestId("box-reconciliation-scope").textContent).toBe(t("boxReconciliation.wholeDevice"));
    expect(screen.queryByRole("button", { name: t("boxReconciliation.allShifts") })).toBeNull();
  });

  it("drops an answer for a scope no longer shown", async () => {
    const user = userEvent.setup();
    const real = reconciliationReads(db);
    let release: (() => void) | null = null;
    const reads: BoxReconciliationReads = {
      ...real,
      // The answer for shift 2 waits until the test lets it go.
      async summary(shiftId) {
        const answer = await real.summary(shiftId);
        if (shiftId === "shift-2") await new Promise<void>((resolve) => (release = resolve));
        return answer;
      },
    };
    dialog({ reads });
    await waitFor(() => expect(counters().localClosed).toBe("3"), EVENT);
    await user.click(document.querySelector("[data-shift=shift-2]")!);
    await waitFor(() => expect(release).not.toBeNull(), EVENT);
    expect(counters().localClosed).toBe("—");
    await user.click(screen.getByRole("button", { name: t("boxReconciliation.allShifts") }));
    await waitFor(() => expect(counters().localClosed).toBe("4"), EVENT);
    await act(async () => release!());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(counters().localClosed).toBe("4");
    expect(screen.getByTestId("box-reconciliation-scope").textContent).toBe(t("boxReconciliation.wholeDevice"));
  });

  it("reads again every 5 s while open", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    dialog();
    await waitFor(() => expect(counters().confirmed).toBe("1"), EVENT);
    await db.run("UPDATE boxes_mirror SET confirmed_revision = 1 WHERE box_id = 'box-00002'");
    await act(() => vi.advanceTimersByTimeAsync(4_999));
    expect(counters().confirmed).toBe("1");
    await act(() => vi.advanceTimersByTimeAsync(1));
    await waitFor(() => expect(counters().confirmed).toBe("2"), EVENT);
  });

  it("checks now (\"Checking…\" meanwhile) and reads again; a failure shows the read error", async () => {
    const user = userEvent.setup();
    let finish!: () => void;
    const onCheckNow = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    dialog({ onCheckNow });
    await waitFor(() => expect(counters().confirmed).toBe("1"), EVENT);
    await user.click(screen.getByRole("button", { name: t("boxReconciliation.checkNow") }));
    expect(screen.getByRole("button", { name: t("boxReconciliation.checking") })).toHaveProperty("disabled", true);
    await db.run("UPDATE boxes_mirror SET confirmed_revision = 1");
    act(() => finish());
    await waitFor(() => expect(counters().confirmed).toBe("3"), EVENT);
    expect(screen.getByRole("button", { name: t("boxReconciliation.checkNow") })).toHaveProperty("disabled", false);

    onCheckNow.mockImplementationOnce(async () => Promise.reject(new Error("engine away")));
    await user.click(screen.getByRole("button", { name: t("boxReconciliation.checkNow") }));
    await screen.findByText(t("boxReconciliation.readError"), undefined, EVENT);
  });

  it("shows the read error when the database cannot be read", async () => {
    dialog({ reads: { ...reconciliationReads(db), issues: async () => Promise.reject(new Error("no database")) } });
    await screen.findByText(t("boxReconciliation.readError"), undefined, EVENT);
  });
});
