import { describe, expect, it } from "vitest";
import {
  addMonths,
  formatIsoDate,
  formatLongDate,
  formatMonthTitle,
  monthGrid,
  moveByKey,
  parseIsoDate,
  weekdayIndex,
  weekdayNames,
  type CalendarDay,
} from "./dates";

const day = (text: string): CalendarDay => {
  const parsed = parseIsoDate(text);
  if (!parsed) throw new Error(`not a day: ${text}`);
  return parsed;
};

describe("dates", () => {
  it.each([
    ["2024-02-29", true],
    ["2023-02-29", false],
    ["2024-02-30", false],
    ["2024-04-31", false],
    ["2024-13-01", false],
    ["2024-00-10", false],
    ["2024-01-00", false],
    ["2024-1-05", false],
    ["2024-01-05T00:00", false],
    [" 2024-01-05", false],
    ["1900-02-29", false],
    ["2000-02-29", true],
    ["0099-12-31", true],
  ])("%s is a real day: %s", (text, real) => {
    const parsed = parseIsoDate(text);
    expect(parsed !== null).toBe(real);
    if (parsed) expect(formatIsoDate(parsed)).toBe(text);
  });

  it("always lays out 42 days from the Monday on or before the 1st", () => {
    for (let month = 1; month <= 12; month += 1) {
      const grid = monthGrid(2024, month);
      expect(grid).toHaveLength(42);
      expect(weekdayIndex(grid[0]!)).toBe(0);
      const firstOfMonth = grid.findIndex((d) => d.month === month && d.day === 1);
      expect(firstOfMonth).toBeLessThan(7);
    }
    // April 2024 begins on a Monday: the grid starts with that very day.
    expect(formatIsoDate(monthGrid(2024, 4)[0]!)).toBe("2024-04-01");
    expect(formatIsoDate(monthGrid(2024, 2)[0]!)).toBe("2024-01-29");
  });

  it.each([
    ["2024-01-31", "PageDown", "2024-02-29"],
    ["2024-03-31", "PageUp", "2024-02-29"],
    ["2023-12-15", "PageDown", "2024-01-15"],
    ["2024-01-15", "PageUp", "2023-12-15"],
    ["2024-02-29", "ArrowRight", "2024-03-01"],
    ["2024-03-01", "ArrowLeft", "2024-02-29"],
    ["2024-12-29", "ArrowDown", "2025-01-05"],
    ["2024-01-03", "ArrowUp", "2023-12-27"],
    ["2024-02-29", "Home", "2024-02-26"],
    ["2024-02-29", "End", "2024-03-03"],
    ["2024-03-04", "Home", "2024-03-04"],
  ])("from %s %s moves to %s", (from, key, to) => {
    expect(formatIsoDate(moveByKey(day(from), key)!)).toBe(to);
  });

  it("ignores other keys and keeps the day number across months where it can", () => {
    expect(moveByKey(day("2024-01-31"), "Enter")).toBeNull();
    expect(formatIsoDate(addMonths(day("2024-01-31"), 2))).toBe("2024-03-31");
    expect(formatIsoDate(addMonths(day("2024-01-31"), -13))).toBe("2022-12-31");
  });

  it("writes dates the Russian way without the year abbreviation", () => {
    expect(formatLongDate(day("2024-02-29"), "ru-RU")).toBe("29 февраля 2024");
    expect(formatLongDate(day("2024-01-01"), "ru-RU")).toBe("1 января 2024");
    expect(formatMonthTitle(2024, 2, "ru-RU")).toBe("Февраль 2024");
    expect(weekdayNames("ru-RU")).toEqual(["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"]);
  });

  it("leaves other locales' dates whole", () => {
    expect(formatLongDate(day("2024-02-29"), "en-US")).toBe("February 29, 2024");
    expect(formatMonthTitle(2024, 2, "en-US")).toBe("February 2024");
    expect(weekdayNames("fr-FR")[0]).toBe("Lun");
  });
});
