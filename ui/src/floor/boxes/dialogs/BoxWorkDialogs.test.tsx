import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { translate as t } from "../../../foundation/texts";
import { installLayoutShims } from "../../../foundation/widgets/jsdomShims";
import type { BoxWork } from "../boxWork";
import type { BoxWorkSnapshot } from "../boxWorkSnapshot";
import { BoxWorkDialogs } from "./BoxWorkDialogs";

beforeAll(installLayoutShims);
afterEach(cleanup);

const box = { boxId: "b-1", sscc: "046012340001000005", itemCount: 3, closedAt: "2026-12-16T09:00:00.000Z" };

// The work's own behaviour is tested on the real database; here only what
// the dialogs show for its snapshot and which of its actions they call.
function stubWork(first: BoxWorkSnapshot) {
  let snapshot = first;
  const listeners = new Set<(s: BoxWorkSnapshot) => void>();
  const action = () => vi.fn(async () => undefined);
  const work = {
    snapshot: () => snapshot,
    subscribe: (l: (s: BoxWorkSnapshot) => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    retryBoxPrint: action(),
    saveBoxResult: action(),
    continueWithoutLabel: action(),
    changePrinter: action(),
    printAgain: action(),
    skipVerification: action(),
    retryPalletPrint: action(),
    continueWithoutPalletLabel: action(),
    palletAlreadyPrinted: action(),
    continueAfterPallet: action(),
    dismissNoSerials: vi.fn(),
    start: action(),
  };
  const show = (next: Partial<BoxWorkSnapshot>) =>
    act(() => {
      snapshot = { ...snapshot, ...next };
      listeners.forEach((l) => l(snapshot));
    });
  return { work, show };
}

const base: BoxWorkSnapshot = { restored: true, openBox: null, notice: null, palletNoSerials: false, flash: null, busy: false };

describe("the box flow's dialogs", () => {
  it("follow the work's snapshot and call its actions", async () => {
    const user = userEvent.setup();
    const { work, show } = stubWork({ ...base, notice: { kind: "boxPrintFailed", box, code: "transport_failed", printer: null } });
    const onBack = vi.fn();
    render(<BoxWorkDialogs work={work as unknown as BoxWork} printers={[]} onSetUpPrinter={vi.fn()} onBackToShifts={onBack} />);
    await user.click(screen.getByRole("button", { name: t("box.printRecovery.retry") }));
    expect(work.retryBoxPrint).toHaveBeenCalledTimes(1);

    show({ notice: { kind: "verify", box, problem: "mismatch", printFailure: null } });
    expect(screen.getByRole("dialog", { name: t("box.printExpected") })).toHaveTextContent(t("box.printMismatch"));
    await user.click(screen.getByRole("button", { name: t("box.printReprint") }));
    expect(work.printAgain).toHaveBeenCalledTimes(1);

    show({ notice: { kind: "noSerials" }, palletNoSerials: true });
    expect(screen.getByRole("dialog", { name: t("box.noSerials") })).toHaveTextContent(t("pallet.noSerials"));

    show({ notice: { kind: "recoveryFailed" } });
    await user.click(screen.getByRole("button", { name: t("box.printRecovery.retryRestore") }));
    expect(work.start).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: t("box.printRecovery.backToShifts") }));
    expect(onBack).toHaveBeenCalledTimes(1);

    show({ notice: null, flash: "invalidSerial" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText(t("box.invalidSerial"))).toBeTruthy();
  });
});
