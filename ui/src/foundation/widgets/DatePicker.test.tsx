import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { DatePicker } from "./DatePicker";
import { installLayoutShims } from "./jsdomShims";
import { patience } from "../../../test/patience";

// West of UTC a date turned into a local midnight and back slips a day;
// the picker must not care what zone the station is in.
const savedZone = process.env.TZ;
beforeAll(() => {
  installLayoutShims();
  process.env.TZ = "America/Los_Angeles";
});
afterAll(() => {
  process.env.TZ = savedZone;
});

function Controlled({ initial, onReport }: { initial?: string; onReport?: (value: string | undefined) => void }) {
  const [value, setValue] = useState<string | undefined>(initial);
  return (
    <DatePicker
      label="Дата производства"
      value={value}
      name="made"
      onValueChange={(next) => {
        onReport?.(next);
        setValue(next);
      }}
    />
  );
}

describe("DatePicker", () => {
  it("runs in a zone west of UTC", () => {
    expect(new Date(2024, 0, 15).getTimezoneOffset()).toBe(480);
  });

  it.each([
    ["2024-02-29", "29 февраля 2024"],
    ["2023-02-29", "Выберите дату"],
    ["2024-2-29", "Выберите дату"],
    ["", "Выберите дату"],
  ])("given %j shows %j", (value, shown) => {
    render(<DatePicker label="Дата" value={value} onValueChange={() => {}} />);
    expect(screen.getByRole("button", { name: "Дата" })).toHaveTextContent(shown);
  });

  it("opens on the chosen day, pages a month on, and reports the day chosen", async () => {
    const user = userEvent.setup();
    const onReport = vi.fn();
    const { container } = render(<Controlled initial="2024-01-31" onReport={onReport} />);
    await user.click(screen.getByRole("button", { name: "Дата производства" }));
    const panel = await screen.findByRole("dialog", { name: "Календарь" });
    expect(panel).toHaveTextContent("Январь 2024");
    expect(panel.querySelectorAll(".dv-date-picker__day")).toHaveLength(42);
    await vi.waitFor(() => expect(screen.getByRole("button", { name: "31 января 2024" })).toHaveFocus(), patience);

    await user.keyboard("{PageDown}");
    const leapDay = screen.getByRole("button", { name: "29 февраля 2024" });
    await vi.waitFor(() => expect(leapDay).toHaveFocus(), patience);
    expect(panel).toHaveTextContent("Февраль 2024");
    // Only the focused day is in the tab order.
    expect(panel.querySelectorAll('.dv-date-picker__day[tabindex="0"]')).toHaveLength(1);

    await user.keyboard("{Enter}");
    expect(onReport).toHaveBeenLastCalledWith("2024-02-29");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(container.querySelector<HTMLInputElement>('input[name="made"]')?.value).toBe("2024-02-29");
  });

  it("clears with the labelled cross button", async () => {
    const onReport = vi.fn();
    const { container } = render(<Controlled initial="2024-03-05" onReport={onReport} />);
    await userEvent.click(screen.getByRole("button", { name: "Очистить дату: Дата производства" }));
    expect(onReport).toHaveBeenLastCalledWith(undefined);
    expect(screen.getByRole("button", { name: "Дата производства" })).toHaveTextContent("Выберите дату");
    expect(container.querySelector<HTMLInputElement>('input[name="made"]')?.value).toBe("");
    expect(screen.queryByRole("button", { name: /Очистить дату/ })).toBeNull();
  });

  it("follows a value set from outside and closes when disabled", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<DatePicker label="Дата" value="2024-05-10" onValueChange={() => {}} />);
    rerender(<DatePicker label="Дата" value="2025-11-03" onValueChange={() => {}} />);
    await user.click(screen.getByRole("button", { name: "Дата" }));
    expect(await screen.findByRole("dialog")).toHaveTextContent("Ноябрь 2025");

    await user.click(screen.getByRole("button", { name: "Следующий месяц" }));
    expect(screen.getByRole("dialog")).toHaveTextContent("Декабрь 2025");

    rerender(<DatePicker label="Дата" value="2025-11-03" disabled onValueChange={() => {}} />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
