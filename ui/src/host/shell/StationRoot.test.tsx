import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { translate as t } from "../../foundation/texts";
import { StationRoot, type StationRootBarProps } from "./StationRoot";

const bar: StationRootBarProps = {
  stationName: "Station 7",
  operatorName: "Anna Petrova",
  lineName: "Line 1",
  serverReachability: "reachable",
  scanner: "keyboard",
  printerConfigured: false,
  syncPending: 0,
  syncStuck: false,
  conflicts: 0,
  actionsDisabled: false,
};

function frame(collapsible: boolean, shiftLabel: string | null) {
  return (
    <StationRoot bar={{ ...bar, shiftLabel }} statusBarCollapsible={collapsible} footer={<footer>foot</footer>}>
      <p>content</p>
    </StationRoot>
  );
}

const collapsed = () => screen.getByRole("banner").getAttribute("data-collapsed");

describe("the station root", () => {
  it("puts the screen in the named content area, then the footer", () => {
    render(frame(false, null));
    expect(screen.getByRole("region", { name: t("shell.activeScreen") })).toHaveTextContent("content");
    expect(document.querySelector(".station-root")?.lastElementChild).toHaveTextContent("foot");
    expect(screen.queryByRole("button", { name: t("shell.collapseStatusBar") })).toBeNull();
  });

  it("collapses on entering a shift, stays expanded by hand until the shift label changes, expands on leaving", async () => {
    const view = render(frame(false, null));
    expect(collapsed()).toBe("false");

    view.rerender(frame(true, "S-0001"));
    expect(collapsed()).toBe("true");
    expect(screen.queryByTestId("operator-status")).toBeNull();
    expect(screen.getByTestId("shift-status")).toHaveTextContent("S-0001");

    await userEvent.click(screen.getByRole("button", { name: t("shell.expandStatusBar") }));
    expect(collapsed()).toBe("false");
    view.rerender(frame(true, "S-0001"));
    expect(collapsed()).toBe("false");

    view.rerender(frame(true, "S-0002"));
    expect(collapsed()).toBe("true");

    view.rerender(frame(false, null));
    expect(collapsed()).toBe("false");
    expect(screen.queryByRole("button", { name: t("shell.expandStatusBar") })).toBeNull();
  });

  it("is not collapsible while collapsible without a shift label", () => {
    render(frame(true, null));
    expect(collapsed()).toBe("false");
    expect(screen.queryByRole("button", { name: t("shell.collapseStatusBar") })).toBeNull();
  });

  it("starts collapsed when it mounts during a shift, and the toggle switches both ways", async () => {
    render(frame(true, "S-0001"));
    expect(collapsed()).toBe("true");
    await userEvent.click(screen.getByRole("button", { name: t("shell.expandStatusBar") }));
    const toggle = screen.getByRole("button", { name: t("shell.collapseStatusBar") });
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(toggle).toHaveTextContent(t("shell.collapseStatusBarShort"));
    await act(() => userEvent.click(toggle));
    expect(collapsed()).toBe("true");
  });
});
