// The work screen's close flow over the real plain close on the database of
// a development host: a missed plan asks for a reason and the chosen one is
// stored; a refusal is shown by its text; a closed shift leaves.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createShiftClosePort, ShiftCloseFlow } from ".";

connectedDevhost();

const SHIFT = "shift-flow-1";
let db: StationDb;

beforeAll(async () => {
  installLayoutShims();
  db = createStationDb();
  await applyMigrations(db);
});
beforeEach(async () => {
  await db.run("DELETE FROM shift_close_outbox; DELETE FROM boxes_mirror; DELETE FROM codes_mirror; DELETE FROM shift_mirror");
});
afterEach(() => cleanup());

async function shiftWith(plannedQty: number, codes: number, openBoxWithCode = false): Promise<void> {
  await db.run("INSERT INTO shift_mirror (id, status, mode, product_id, product_name, planned_qty) VALUES (?, 'active', 'production', 'p-1', 'Milk', ?)", [SHIFT, plannedQty]);
  if (openBoxWithCode) await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('box-1', ?, '2026-03-01T08:00:00.000Z')", [SHIFT]);
  for (let n = 0; n < codes; n++) {
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, ?, '04601234567893', ?, '2026-03-01T08:00:00.000Z', ?)", [
      `h${n}`,
      SHIFT,
      `S${n}`,
      openBoxWithCode ? "box-1" : null,
    ]);
  }
}

function flow() {
  const port = createShiftClosePort(db);
  const onClosed = vi.fn();
  const onDone = vi.fn();
  render(
    <ShiftCloseFlow
      close={(reasonCode) => port.close({ shiftId: SHIFT, deviceId: "d-1", operatorId: "op-1", ...(reasonCode !== undefined ? { reasonCode } : {}) }, false)}
      onClosed={onClosed}
      onDone={onDone}
    />,
  );
  return { onClosed, onDone };
}

const stored = () => db.all<{ reason_code: string | null }>("SELECT reason_code FROM shift_close_outbox");

describe("closing a shift from the work screen", () => {
  it("asks for a deviation reason when the plan is missed and stores the one chosen", async () => {
    await shiftWith(3, 2);
    const { onClosed } = flow();
    await screen.findByRole("dialog", { name: t("work.closeReasonTitle") });
    expect(await stored()).toEqual([]);
    expect(screen.getByRole("radio", { name: t("work.closeReasons.production_defect") })).toBeChecked();
    fireEvent.click(screen.getByRole("radio", { name: t("work.closeReasons.planned_quantity_error") }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t("work.closeReasonConfirm") })));
    await waitFor(() => expect(onClosed).toHaveBeenCalledTimes(1));
    expect(await stored()).toEqual([{ reason_code: "planned_quantity_error" }]);
  });

  it("leaves at once when the plan is met", async () => {
    await shiftWith(2, 2);
    const { onClosed } = flow();
    await waitFor(() => expect(onClosed).toHaveBeenCalledTimes(1));
    expect(await stored()).toEqual([{ reason_code: null }]);
  });

  it("shows an open box with codes as its notice and stays", async () => {
    await shiftWith(1, 1, true);
    const { onClosed, onDone } = flow();
    const dialog = await screen.findByRole("dialog", { name: t("work.closeFailed") });
    expect(dialog).toHaveTextContent(t("work.closeOpenBox"));
    fireEvent.click(screen.getByRole("button", { name: t("work.stay") }));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(onClosed).not.toHaveBeenCalled();
    expect(await stored()).toEqual([]);
  });

  it("shows a missing shift by its own text", async () => {
    flow();
    expect(await screen.findByRole("alert")).toHaveTextContent("Shift is not available offline");
  });

  it("leaves when the shift is already closed", async () => {
    await shiftWith(1, 0);
    await db.run("UPDATE shift_mirror SET status = 'closed' WHERE id = ?", [SHIFT]);
    const { onClosed } = flow();
    await waitFor(() => expect(onClosed).toHaveBeenCalledTimes(1));
  });
});

describe("the open pallet before a close", () => {
  function palletFlow(closePallet: () => Promise<"closed" | "noSerials">) {
    const closes: Array<[string | undefined, boolean]> = [];
    const onClosed = vi.fn();
    const onDone = vi.fn();
    render(
      <ShiftCloseFlow
        openPallet={async () => ({ count: 3, capacity: 4 })}
        closePallet={closePallet}
        close={async (reasonCode, first) => void closes.push([reasonCode, first])}
        onClosed={onClosed}
        onDone={onDone}
      />,
    );
    return { closes, onClosed, onDone };
  }
  const question = () => screen.findByRole("dialog", { name: t("work.palletOpenAtClose", { count: 3, capacity: 4 }) });

  it("closes the pallet, then the shift, on confirming", async () => {
    const closePallet = vi.fn(async () => "closed" as const);
    const { closes, onClosed } = palletFlow(closePallet);
    await question();
    expect(closes).toEqual([]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t("work.palletOpenAtCloseConfirm") })));
    await waitFor(() => expect(onClosed).toHaveBeenCalledTimes(1));
    expect(closePallet).toHaveBeenCalledTimes(1);
    expect(closes).toEqual([[undefined, true]]);
  });

  it("stays without closing anything", async () => {
    const closePallet = vi.fn(async () => "closed" as const);
    const { closes, onDone } = palletFlow(closePallet);
    await question();
    fireEvent.click(screen.getByRole("button", { name: t("work.stay") }));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(closePallet).not.toHaveBeenCalled();
    expect(closes).toEqual([]);
  });

  it("stops with the run-out text when no pallet number is left", async () => {
    const { closes, onClosed } = palletFlow(async () => "noSerials");
    await question();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t("work.palletOpenAtCloseConfirm") })));
    expect(await screen.findByRole("alert")).toHaveTextContent(t("work.palletOpenAtCloseNoSerials"));
    expect(closes).toEqual([]);
    expect(onClosed).not.toHaveBeenCalled();
  });

  it("goes straight to the close when the check fails, and logs it", async () => {
    const log = vi.fn();
    const closes: boolean[] = [];
    const onClosed = vi.fn();
    render(
      <ShiftCloseFlow
        openPallet={async () => Promise.reject(new Error("disk"))}
        closePallet={async () => "closed"}
        close={async (_r, first) => void closes.push(first)}
        onClosed={onClosed}
        onDone={() => undefined}
        log={log}
      />,
    );
    await waitFor(() => expect(onClosed).toHaveBeenCalledTimes(1));
    expect(closes).toEqual([true]);
    expect(log).toHaveBeenCalledWith("station: failed to check for an open pallet before closing the shift", expect.any(Error));
  });
});
