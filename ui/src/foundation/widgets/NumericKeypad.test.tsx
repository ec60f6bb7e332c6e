import { describe, expect, it, vi } from "vitest";
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { NumericKeypad } from "./NumericKeypad";

const digits = () => "0123456789".split("").map((d) => screen.getByRole("button", { name: d }));

describe("NumericKeypad", () => {
  it("at the length limit disables the digits but keeps Backspace and Clear", async () => {
    const onChange = vi.fn();
    render(<NumericKeypad size="floor" value="1234" maxLength={4} onChange={onChange} backspaceLabel="Стереть" clearLabel="Очистить" />);
    for (const key of digits()) expect(key).toBeDisabled();
    const backspace = screen.getByRole("button", { name: "Стереть" });
    const clear = screen.getByRole("button", { name: "Очистить" });
    expect(backspace).toBeEnabled();
    expect(clear).toBeEnabled();
    await userEvent.click(backspace);
    expect(onChange).toHaveBeenLastCalledWith("123");
    await userEvent.click(clear);
    expect(onChange).toHaveBeenLastCalledWith("");
  });

  it("appends digits; with nothing entered the editing keys are off", async () => {
    const onChange = vi.fn();
    render(<NumericKeypad size="floor" value="" maxLength={4} onChange={onChange} backspaceLabel="B" clearLabel="C" />);
    await userEvent.click(screen.getByRole("button", { name: "7" }));
    expect(onChange).toHaveBeenLastCalledWith("7");
    expect(screen.getByRole("button", { name: "B" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "C" })).toBeDisabled();
  });

  it("disabled turns every key off", () => {
    render(<NumericKeypad size="floor" value="12" disabled onChange={() => {}} backspaceLabel="B" clearLabel="C" />);
    for (const key of screen.getAllByRole("button")) expect(key).toBeDisabled();
  });

  it("at md size has only the ten digits and is a labelled group with Russian editing labels by default", () => {
    const { unmount } = render(<NumericKeypad value="" onChange={() => {}} ariaLabel="Клавиатура" />);
    const group = screen.getByRole("group", { name: "Клавиатура" });
    expect(within(group).getAllByRole("button")).toHaveLength(10);
    unmount();
    render(<NumericKeypad size="floor" value="1" onChange={() => {}} />);
    expect(screen.getByRole("button", { name: "Стереть" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Очистить" })).toBeEnabled();
  });
});
