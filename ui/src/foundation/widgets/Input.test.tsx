import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Input } from "./Input";

describe("Input", () => {
  it.each([
    [{}, "off", true],
    [{ type: "password" }, "new-password", true],
    [{ autoComplete: "username" }, "username", false],
  ])("with %j completes as %s (password managers kept away: %s)", (props, completion, ignored) => {
    render(<Input label="Номер" {...props} />);
    const input = screen.getByLabelText("Номер");
    expect(input).toHaveAttribute("autocomplete", completion);
    for (const [name, value] of [
      ["data-1p-ignore", ""],
      ["data-lpignore", "true"],
      ["data-bwignore", ""],
      ["data-form-type", "other"],
    ]) {
      if (ignored) expect(input).toHaveAttribute(name!, value);
      else expect(input).not.toHaveAttribute(name!);
    }
  });

  it("points to its hint, and to its error instead while one is given", () => {
    const { rerender } = render(<Input id="code" label="Код" hint="8 цифр" />);
    const input = screen.getByLabelText("Код");
    expect(input).toHaveAccessibleDescription("8 цифр");
    expect(input).toHaveAttribute("aria-describedby", "code-hint");
    expect(input).not.toHaveAttribute("aria-invalid");

    rerender(<Input id="code" label="Код" hint="8 цифр" error="Неверный код" />);
    expect(input).toHaveAttribute("aria-describedby", "code-error");
    expect(input).toHaveAttribute("aria-invalid", "true");
    expect(screen.queryByText("8 цифр")).toBeNull();
    expect(input.closest(".dv-input")).toHaveClass("dv-input--error");
  });

  it("makes its own id from the kind when none is given", () => {
    render(<Input label="Имя" />);
    expect(screen.getByLabelText("Имя").id).toMatch(/^dv-input-/);
  });

  it("at floor size focuses the input on a tap anywhere on the frame, but not while disabled", () => {
    const { rerender } = render(<Input size="floor" label="Код" prefix="№" />);
    const input = screen.getByLabelText("Код");
    fireEvent.pointerDown(screen.getByText("№"));
    expect(input).toHaveFocus();

    input.blur();
    rerender(<Input size="floor" label="Код" prefix="№" disabled />);
    fireEvent.pointerDown(screen.getByText("№"));
    expect(input).not.toHaveFocus();
  });
});
