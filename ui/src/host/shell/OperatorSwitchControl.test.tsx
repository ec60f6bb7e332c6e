import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { translate as t } from "../../foundation/texts";
import { installLayoutShims } from "../../foundation/widgets/jsdomShims";
import { OperatorSwitchControl, type OperatorSwitchControlProps } from "./OperatorSwitchControl";

beforeAll(installLayoutShims);

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

function setup(props: Partial<OperatorSwitchControlProps> = {}) {
  const onSwitch = vi.fn<() => Promise<void>>(() => Promise.resolve());
  const onDismissError = vi.fn();
  const all = { activeShift: false, pending: false, error: false, onSwitch, onDismissError, ...props };
  const view = render(<OperatorSwitchControl {...all} />);
  return { onSwitch: all.onSwitch as typeof onSwitch, onDismissError, rerender: (more: Partial<OperatorSwitchControlProps>) => view.rerender(<OperatorSwitchControl {...all} {...more} />) };
}

// The dialog's confirm button has the same text; the switch itself is the first.
const action = () => screen.getAllByRole("button", { name: t("operatorSwitch.action") })[0]!;

describe("the operator switch", () => {
  it("switches at once without an active task, and shows its pending text meanwhile", async () => {
    const gate = deferred();
    const { onSwitch } = setup({ onSwitch: vi.fn(() => gate.promise) });
    await userEvent.click(action());
    expect(onSwitch).toHaveBeenCalledOnce();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: t("operatorSwitch.pending") })).toBeDisabled();
    await act(async () => gate.resolve());
    expect(action()).toBeEnabled();
  });

  it("runs once for two quick presses", async () => {
    const gate = deferred();
    const { onSwitch } = setup({ onSwitch: vi.fn(() => gate.promise) });
    const button = action();
    act(() => {
      button.click();
      button.click();
    });
    expect(onSwitch).toHaveBeenCalledOnce();
    await act(async () => gate.resolve());
  });

  it("asks first with an active task; staying does nothing, confirming switches", async () => {
    const { onSwitch } = setup({ activeShift: true });
    await userEvent.click(action());
    const dialog = screen.getByRole("dialog", { name: t("operatorSwitch.confirmTitle") });
    expect(dialog).toHaveTextContent(t("operatorSwitch.confirmDetail"));
    await userEvent.click(screen.getByRole("button", { name: t("operatorSwitch.stay") }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onSwitch).not.toHaveBeenCalled();

    await userEvent.click(action());
    await userEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: t("operatorSwitch.confirm") }));
    expect(onSwitch).toHaveBeenCalledOnce();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("is disabled while the root reports the switch pending", () => {
    setup({ pending: true });
    expect(screen.getByRole("button", { name: t("operatorSwitch.pending") })).toBeDisabled();
  });

  it("shows the error with a retry that dismisses it and switches again", async () => {
    const { onSwitch, onDismissError } = setup({ error: true });
    expect(action()).toBeDisabled();
    expect(screen.getByRole("alert")).toHaveTextContent(t("operatorSwitch.error"));
    await userEvent.click(screen.getByRole("button", { name: t("operatorSwitch.retryLabel") }));
    expect(onDismissError).toHaveBeenCalledOnce();
    expect(onSwitch).toHaveBeenCalledOnce();
  });

  it("keeps working after a failed switch; the failure itself is the root's to show", async () => {
    const { onSwitch } = setup({ onSwitch: vi.fn(() => Promise.reject(new Error("busy"))) });
    await userEvent.click(action());
    await userEvent.click(action());
    expect(onSwitch).toHaveBeenCalledTimes(2);
  });
});
