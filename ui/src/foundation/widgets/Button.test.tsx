import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Button, IconButton } from "./Button";
import { joinClassNames } from "./classNames";

describe("joinClassNames", () => {
  it.each([
    [["a", "b"], "a b"],
    [["a", "", "b"], "a b"],
    [["a", undefined, null, false, 0, true, "c"], "a c"],
    [[], ""],
  ])("joins %j into %j", (names, expected) => {
    expect(joinClassNames(...names)).toBe(expected);
  });
});

describe("Button", () => {
  it("while loading ignores clicks, stays fully opaque and shows the spinner instead of its icon", async () => {
    const onClick = vi.fn();
    render(
      <Button loading icon={<span data-testid="icon" />} onClick={onClick}>
        Печать
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Печать" });
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button).toBeDisabled();
    expect(button).toHaveStyle({ opacity: "1" });
    expect(button.querySelector(".dv-btn__spinner")).not.toBeNull();
    expect(screen.queryByTestId("icon")).toBeNull();
  });

  it("when disabled is drawn at 0.45 with the not-allowed cursor", async () => {
    const onClick = vi.fn();
    render(
      <Button disabled onClick={onClick}>
        Печать
      </Button>,
    );
    const button = screen.getByRole("button");
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button).toHaveStyle({ opacity: "0.45", cursor: "not-allowed" });
  });

  it("clicks, carries its classes after the kit's own and passes other properties through", async () => {
    const onClick = vi.fn();
    render(
      <Button variant="warning-outline" size="floor" fullWidth className="mine" data-purpose="x" onClick={onClick}>
        Да
      </Button>,
    );
    const button = screen.getByRole("button");
    await userEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(button.className).toBe("dv-btn dv-btn--warning-outline dv-btn--floor dv-btn--full mine");
    expect(button).toHaveAttribute("type", "button");
    expect(button).toHaveAttribute("data-purpose", "x");
  });

  it.each([
    ["md", "#FFFFFF"],
    ["floor", "var(--fg-on-err-solid)"],
  ] as const)("a destructive %s button writes its text in %s", (size, colour) => {
    render(<Button variant="destructive" size={size}>Удалить</Button>);
    expect(screen.getByRole("button").style.color).toBe(colour === "#FFFFFF" ? "rgb(255, 255, 255)" : colour);
  });

  it("an icon button is named by its label and square at its size", () => {
    render(<IconButton size="compact" label="Закрыть" icon={<span>×</span>} />);
    const button = screen.getByRole("button", { name: "Закрыть" });
    expect(button).toHaveClass("dv-btn", "dv-icon-button");
    expect(button).toHaveStyle({ width: "var(--control-sm)", padding: "0px" });
  });
});
