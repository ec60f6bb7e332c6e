// Two rules for values that arrive from the server: timestamps become
// ISO-8601 UTC with milliseconds, UUIDs become lower case.
import { z } from "zod";
import { boundedText } from "./bounded";

const ZONE_AT_END = /[+-]\d{2}(:?\d{2})?$/;
const DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(?:(Z)|([+-])(\d{2}):(\d{2}))$/i;

function daysInMonth(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

// The server's timestamp in UTC with three fraction digits, or null when it
// is not a valid ISO-8601 date-time. Fraction digits beyond the millisecond
// are cut off, never rounded into the next second.
export function normalizeServerTimestamp(value: string): string | null {
  let text = value.replace(" ", "T");
  const hasZone = /[zZ]/.test(text) || ZONE_AT_END.test(text);
  if (text.indexOf("T") > 0 && !hasZone) text += "Z";
  else if (/[+-]\d{2}$/.test(text)) text += ":00";
  const m = DATE_TIME.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute] = [m[1], m[2], m[3], m[4], m[5]].map(Number) as [number, number, number, number, number];
  const second = m[6] === undefined ? 0 : Number(m[6]);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offsetMinutes = 0;
  if (!m[8]) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return null;
    offsetMinutes = (m[9] === "-" ? -1 : 1) * (oh * 60 + om);
  }
  const millis = m[7] === undefined ? 0 : Number(m[7].slice(0, 3).padEnd(3, "0"));
  // setUTCFullYear keeps years below 100 as they are (Date.UTC would not).
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, millis);
  return new Date(date.getTime() - offsetMinutes * 60_000).toISOString();
}

/** The longest timestamp text read: a date-time with nine fraction digits and an offset is 35. */
const TIMESTAMP_MAX = 64;

export const TimestampSchema = boundedText(TIMESTAMP_MAX).transform((value, ctx) => {
  const normalized = normalizeServerTimestamp(value);
  if (normalized === null) {
    ctx.addIssue({ code: z.ZodIssueCode.custom, message: "not an ISO-8601 timestamp" });
    return z.NEVER;
  }
  return normalized;
});

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const NIL_UUID = "00000000-0000-0000-0000-000000000000";
const MAX_UUID = "ffffffff-ffff-ffff-ffff-ffffffffffff";

export function isServerUuid(value: string): boolean {
  const lower = value.toLowerCase();
  return UUID.test(value) || lower === NIL_UUID || lower === MAX_UUID;
}

export const LowercaseUuidSchema = boundedText(36, z.string().refine(isServerUuid, { message: "not a UUID" })).transform((value) =>
  value.toLowerCase(),
);
