import { beforeAll, describe, expect, it, vi } from "vitest";
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { SelectField, filterOptions, normalizeOptions, type SelectFieldProps } from "./SelectField";
import { installLayoutShims } from "./jsdomShims";
import { patience } from "../../../test/patience";

beforeAll(installLayoutShims);

const LINES = [
  { value: "", label: "Все" },
  { value: "l1", label: "Линия розлива" },
  { value: "l2", label: "Линия упаковки" },
  { value: "l3", label: "Склад" },
];

function Controlled(props: Partial<SelectFieldProps> & { onReport?: (value: string) => void }) {
  const [value, setValue] = useState(props.value ?? "");
  return (
    <SelectField
      label="Линия"
      options={LINES}
      {...props}
      value={value}
      onValueChange={(next) => {
        props.onReport?.(next);
        setValue(next);
      }}
    />
  );
}

describe("SelectField in list mode", () => {
  it("shows the empty option as chosen for the empty value and reports it back as the empty text", async () => {
    const user = userEvent.setup();
    const onReport = vi.fn();
    render(<Controlled value="l2" onReport={onReport} />);
    const trigger = screen.getByRole("combobox", { name: "Линия" });
    expect(trigger).toHaveTextContent("Линия упаковки");

    await user.click(trigger);
    await user.click(await screen.findByRole("option", { name: "Все" }));
    expect(onReport).toHaveBeenLastCalledWith("");
    expect(trigger).toHaveTextContent("Все");

    await user.click(trigger);
    const chosen = await screen.findByRole("option", { name: "Все" });
    expect(chosen).toHaveAttribute("data-state", "checked");
  });

  it("without an empty option shows the placeholder and carries the value in a hidden form field", () => {
    const { container } = render(
      <SelectField options={["a", "b"]} value="" onValueChange={() => {}} placeholder="Выберите" name="pick" />,
    );
    expect(screen.getByRole("combobox")).toHaveTextContent("Выберите");
    const hidden = container.querySelector<HTMLInputElement>('input[type="hidden"][name="pick"]');
    expect(hidden?.value).toBe("");
  });

  it("filters by the search text in any letter case while the box keeps the focus", async () => {
    const user = userEvent.setup();
    const onReport = vi.fn();
    render(<Controlled searchable searchLabel="Поиск" onReport={onReport} />);
    await user.click(screen.getByRole("combobox"));
    const search = await screen.findByRole("searchbox", { name: "Поиск" });
    await vi.waitFor(() => expect(search).toHaveFocus(), patience);

    await user.keyboard("ЛИНИЯ у");
    expect(search).toHaveFocus();
    expect(search).toHaveValue("ЛИНИЯ у");
    const listbox = screen.getByRole("listbox");
    expect(within(listbox).getAllByRole("option").map((o) => o.textContent)).toEqual(["Линия упаковки"]);

    await user.keyboard("{ArrowDown}");
    await vi.waitFor(() => expect(within(listbox).getByRole("option")).toHaveFocus(), patience);
    await user.keyboard("{Enter}");
    expect(onReport).toHaveBeenLastCalledWith("l2");
  });

  it.each([
    ["", ["Все", "Линия розлива", "Линия упаковки", "Склад"]],
    ["  ", ["Все", "Линия розлива", "Линия упаковки", "Склад"]],
    ["СКЛ", ["Склад"]],
    ["линия", ["Линия розлива", "Линия упаковки"]],
    ["нет такой", []],
  ])("search %j keeps %j", (search, labels) => {
    expect(filterOptions(normalizeOptions(LINES), search).map((o) => o.label)).toEqual(labels);
  });
});

describe("SelectField in native mode", () => {
  it("is used at floor size even without native, with the field's label, hint and chevron", async () => {
    const onChange = vi.fn();
    render(
      <SelectField size="floor" label="Принтер" hint="Для этикеток" options={["A", "B"]} value="" placeholder="Не выбран" onValueChange={onChange} />,
    );
    const select = screen.getByRole("combobox", { name: "Принтер" });
    expect(select.tagName).toBe("SELECT");
    expect(select).toHaveAccessibleDescription("Для этикеток");
    expect(select).toHaveStyle({ height: "var(--control-floor)", padding: "0px 48px 0px 16px" });
    // The placeholder stands as a first, unchoosable entry.
    const first = within(select).getAllByRole("option")[0]!;
    expect(first).toHaveTextContent("Не выбран");
    expect(first).toBeDisabled();
    await userEvent.selectOptions(select, "B");
    expect(onChange).toHaveBeenCalledWith("B");
  });

  it("adds no placeholder entry when an empty option exists, and reports it as the empty text", async () => {
    const onChange = vi.fn();
    render(<SelectField native options={LINES} value="l1" placeholder="Не выбрано" onValueChange={onChange} error="Обязательно" />);
    const select = screen.getByRole("combobox");
    expect(within(select).getAllByRole("option")).toHaveLength(4);
    expect(select).toHaveAttribute("aria-invalid", "true");
    expect(select).toHaveAccessibleDescription("Обязательно");
    await userEvent.selectOptions(select, "Все");
    expect(onChange).toHaveBeenCalledWith("");
  });
});
