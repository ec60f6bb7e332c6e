import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { translate as t } from "../foundation/texts";
import { installLayoutShims } from "../foundation/widgets/jsdomShims";
import { WindowModeControl, type WindowModeControlProps } from "./WindowModeControl";

beforeAll(installLayoutShims);

const locked = { mode: "locked", pending: false, error: null } as const;
const windowed = { mode: "windowed", pending: false, error: null } as const;

function setup(props: Partial<WindowModeControlProps> = {}) {
  const handlers = { onEnter: vi.fn(), onExit: vi.fn(), onDismissError: vi.fn() };
  const all: WindowModeControlProps = { snapshot: locked, activeShift: false, disabled: false, ...handlers, ...props };
  const view = render(<WindowModeControl {...all} />);
  return { ...handlers, rerender: (more: Partial<WindowModeControlProps>) => view.rerender(<WindowModeControl {...all} {...more} />) };
}

describe("the window-mode control", () => {
  it.each([
    [locked, "windowMode.exit", "windowMode.exitShort"],
    [windowed, "windowMode.enter", "windowMode.enterShort"],
    [{ mode: "locked", pending: true, error: null } as const, "windowMode.pending", "windowMode.pendingShort"],
  ] as const)("labels %j with its action", (snapshot, label, short) => {
    setup({ snapshot });
    const button = screen.getByRole("button", { name: t(label) });
    expect(button).toHaveTextContent(t(short));
    expect(button).toHaveProperty("disabled", snapshot.pending);
  });

  it("enters from windowed and exits from locked without a task, at once", async () => {
    const user = userEvent.setup();
    const a = setup({ snapshot: windowed });
    await user.click(screen.getByRole("button", { name: t("windowMode.enter") }));
    expect(a.onEnter).toHaveBeenCalledTimes(1);
    a.rerender({ snapshot: locked });
    await user.click(screen.getByRole("button", { name: t("windowMode.exit") }));
    expect(a.onExit).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("asks first while a floor task is active; cancel keeps fullscreen, confirm exits", async () => {
    const user = userEvent.setup();
    const a = setup({ activeShift: true });
    await user.click(screen.getByRole("button", { name: t("windowMode.exit") }));
    expect(screen.getByRole("dialog", { name: t("windowMode.confirmTitle") })).toHaveTextContent(t("windowMode.confirmDetail"));
    await user.click(screen.getByRole("button", { name: t("windowMode.cancel") }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(a.onExit).not.toHaveBeenCalled();

    await user.click(screen.getByRole("button", { name: t("windowMode.exit") }));
    await user.click(screen.getByRole("button", { name: t("windowMode.confirmAction") }));
    expect(a.onExit).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes the question when the control becomes disabled, and does not reopen it", async () => {
    const user = userEvent.setup();
    const a = setup({ activeShift: true });
    await user.click(screen.getByRole("button", { name: t("windowMode.exit") }));
    a.rerender({ disabled: true });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: t("windowMode.exit") })).toBeDisabled();
    a.rerender({ disabled: false });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["exit", "windowMode.exitError"],
    ["enter", "windowMode.enterError"],
  ] as const)("shows a failed %s and dismisses it", async (error, text) => {
    const user = userEvent.setup();
    const a = setup({ snapshot: { ...locked, error } });
    expect(screen.getByRole("alert")).toHaveTextContent(t(text));
    const dismiss = screen.getByRole("button", { name: t("windowMode.dismissError") });
    expect(dismiss).toHaveTextContent(t("windowMode.dismiss"));
    await user.click(dismiss);
    expect(a.onDismissError).toHaveBeenCalledTimes(1);
  });

  it("in the compact form shows only the glyph, with the label as name and tooltip", () => {
    setup({ compact: true });
    const button = screen.getByRole("button", { name: t("windowMode.exit") });
    expect(button).toHaveAttribute("title", t("windowMode.exit"));
    expect(button).not.toHaveTextContent(t("windowMode.exitShort"));
    expect(button.querySelector(".window-mode-control__glyph--locked")).not.toBeNull();
  });
});
