// Calendar arithmetic on plain year/month/day triples. All computation and
// formatting goes through UTC so that the local time zone can never shift a
// date by a day (a midnight in Los Angeles is still the previous day in UTC).

export interface CalendarDay {
  year: number;
  /** 1 … 12 */
  month: number;
  day: number;
}

const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

export function daysInMonth(year: number, month: number): number {
  const date = new Date(0);
  date.setUTCFullYear(year, month, 0);
  return date.getUTCDate();
}

/** The day named by "YYYY-MM-DD", or null when the text is no real calendar day. */
export function parseIsoDate(text: string | null | undefined): CalendarDay | null {
  if (typeof text !== "string") return null;
  const match = ISO_DATE.exec(text);
  if (!match) return null;
  const year = Number(match[1]);
  const month = Number(match[2]);
  const day = Number(match[3]);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  return { year, month, day };
}

const pad = (value: number, width: number) => String(value).padStart(width, "0");

export function formatIsoDate({ year, month, day }: CalendarDay): string {
  return `${pad(year, 4)}-${pad(month, 2)}-${pad(day, 2)}`;
}

function utc({ year, month, day }: CalendarDay): Date {
  // Date.UTC would map the years 0 … 99 onto 1900 … 1999.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  return date;
}

function fromUtc(date: Date): CalendarDay {
  return { year: date.getUTCFullYear(), month: date.getUTCMonth() + 1, day: date.getUTCDate() };
}

export function addDays(day: CalendarDay, count: number): CalendarDay {
  const date = utc(day);
  date.setUTCDate(date.getUTCDate() + count);
  return fromUtc(date);
}

/** The same day number some months away, or that month's last day when it is shorter. */
export function addMonths({ year, month, day }: CalendarDay, count: number): CalendarDay {
  const index = year * 12 + (month - 1) + count;
  const nextYear = Math.floor(index / 12);
  const nextMonth = index - nextYear * 12 + 1;
  return { year: nextYear, month: nextMonth, day: Math.min(day, daysInMonth(nextYear, nextMonth)) };
}

/** 0 for Monday … 6 for Sunday. */
export function weekdayIndex(day: CalendarDay): number {
  return (utc(day).getUTCDay() + 6) % 7;
}

export function startOfWeek(day: CalendarDay): CalendarDay {
  return addDays(day, -weekdayIndex(day));
}

export function endOfWeek(day: CalendarDay): CalendarDay {
  return addDays(day, 6 - weekdayIndex(day));
}

export function sameDay(a: CalendarDay | null, b: CalendarDay | null): boolean {
  return !!a && !!b && a.year === b.year && a.month === b.month && a.day === b.day;
}

/** Six whole weeks from the Monday on or before the 1st of the month. */
export function monthGrid(year: number, month: number): CalendarDay[] {
  const first = startOfWeek({ year, month, day: 1 });
  return Array.from({ length: 42 }, (_, index) => addDays(first, index));
}

/** Today as the station's own clock and time zone see it. */
export function today(now: Date = new Date()): CalendarDay {
  return { year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate() };
}

function capitalize(text: string, locale: string): string {
  return text.length === 0 ? text : text.charAt(0).toLocaleUpperCase(locale) + text.slice(1);
}

// Russian writes an abbreviation after the year ("2024 г."); the picker shows
// the bare year. Only a short word directly after the year is dropped.
function withoutYearSuffix(parts: Intl.DateTimeFormatPart[]): string {
  const last = parts[parts.length - 1];
  const beforeLast = parts[parts.length - 2];
  const trimmed =
    last && beforeLast && last.type === "literal" && beforeLast.type === "year" && /^\s*\p{L}{1,3}\.?$/u.test(last.value)
      ? parts.slice(0, -1)
      : parts;
  return trimmed.map((part) => part.value).join("");
}

/** "29 февраля 2024" */
export function formatLongDate(day: CalendarDay, locale: string): string {
  const format = new Intl.DateTimeFormat(locale, { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
  return withoutYearSuffix(format.formatToParts(utc(day)));
}

/** "Февраль 2024" */
export function formatMonthTitle(year: number, month: number, locale: string): string {
  const format = new Intl.DateTimeFormat(locale, { month: "long", year: "numeric", timeZone: "UTC" });
  return capitalize(withoutYearSuffix(format.formatToParts(utc({ year, month, day: 1 }))), locale);
}

/** Short weekday names from Monday: "Пн" … "Вс". */
export function weekdayNames(locale: string): string[] {
  const format = new Intl.DateTimeFormat(locale, { weekday: "short", timeZone: "UTC" });
  // 1 January 2024 was a Monday.
  return Array.from({ length: 7 }, (_, index) =>
    capitalize(format.format(utc({ year: 2024, month: 1, day: 1 + index })).replace(/\.$/, ""), locale),
  );
}

export type GridKey = "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown" | "Home" | "End" | "PageUp" | "PageDown";

/** The day a grid key moves the focus to, or null for any other key. */
export function moveByKey(day: CalendarDay, key: string): CalendarDay | null {
  switch (key) {
    case "ArrowLeft":
      return addDays(day, -1);
    case "ArrowRight":
      return addDays(day, 1);
    case "ArrowUp":
      return addDays(day, -7);
    case "ArrowDown":
      return addDays(day, 7);
    case "Home":
      return startOfWeek(day);
    case "End":
      return endOfWeek(day);
    case "PageUp":
      return addMonths(day, -1);
    case "PageDown":
      return addMonths(day, 1);
    default:
      return null;
  }
}
