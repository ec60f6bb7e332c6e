// What the check screen shows of one scan answer and one recent event:
// the tone, title and badge of the answer panel, the status word of the
// recent list, and the dates in the display locale (in UTC, as recorded).
import type { TextKey } from "../../../foundation/texts";
import type { BannerTone } from "../../../foundation/widgets";
import type { InventoryScanKind, InventoryVerdict } from "../check/engine";
import type { Winner } from "../store/engineStore";
import { dateTimeFormat, numberFormat } from "../../../foundation/intl";

/** The panel's answer: a recorded scan, or a write that failed. */
export type CheckAnswer =
  | { kind: "write-failed" }
  | { kind: "recorded"; verdict: InventoryVerdict; scanKind: InventoryScanKind; claimedCount: number; firstWinning: Winner | null };

export interface AnswerView {
  tone: BannerTone;
  title: TextKey;
  titleValues?: Record<string, string | number>;
  badge: TextKey | null;
  /** The winner's terminal and time, for a duplicate. */
  winner: { here: boolean; at: string } | null;
}

export function answerView(answer: CheckAnswer, deviceId: string): AnswerView {
  if (answer.kind === "write-failed") return { tone: "error", title: "inventory.work.verdict.writeFailed", badge: null, winner: null };
  switch (answer.verdict) {
    case "expected":
      return answer.scanKind === "known_box"
        ? { tone: "ok", title: "inventory.work.verdict.boxAccepted", titleValues: { count: answer.claimedCount }, badge: "inventory.work.badge.box", winner: null }
        : { tone: "ok", title: "inventory.work.verdict.expected", badge: null, winner: null };
    case "protected":
      return { tone: "error", title: "inventory.work.verdict.protected", badge: "inventory.work.badge.protected", winner: null };
    case "known-ineligible":
      return { tone: "info", title: "inventory.work.verdict.ineligible", badge: "inventory.work.badge.ineligible", winner: null };
    case "unknown":
      return { tone: "warn", title: "inventory.work.verdict.unknown", badge: "inventory.work.badge.discrepancy", winner: null };
    case "duplicate": {
      const here = answer.firstWinning === null || answer.firstWinning.deviceId.toLowerCase() === deviceId.toLowerCase();
      return {
        tone: "info",
        title: here ? "inventory.work.verdict.duplicateHere" : "inventory.work.verdict.duplicateOther",
        badge: "inventory.work.badge.duplicate",
        winner: answer.firstWinning === null ? null : { here, at: answer.firstWinning.scannedAt },
      };
    }
    case "invalid":
      return { tone: "error", title: "inventory.work.verdict.invalid", badge: null, winner: null };
  }
}

export function statusWord(verdict: Exclude<InventoryVerdict, "invalid">): TextKey {
  switch (verdict) {
    case "expected":
      return "inventory.work.status.expected";
    case "protected":
      return "inventory.work.status.protected";
    case "known-ineligible":
      return "inventory.work.status.ineligible";
    case "unknown":
      return "inventory.work.status.unknown";
    case "duplicate":
      return "inventory.work.status.duplicate";
  }
}

/** The display locale of the catalogue's language. */
export const displayLocale = (language: string): string => (language.startsWith("en") ? "en-US" : "ru-RU");

/** A recorded time in medium style, in UTC; null when it does not read as a time. */
export function formatTime(at: string | null, locale: string): string | null {
  if (at === null) return null;
  const ms = Date.parse(at);
  if (!Number.isFinite(ms)) return null;
  return dateTimeFormat(locale, { timeStyle: "medium", timeZone: "UTC" }).format(new Date(ms));
}

/** A calendar date ("2026-05-01") in the locale's medium style, read in UTC. */
export function formatCalendarDate(date: string | null, locale: string): string {
  if (date === null) return "";
  const ms = Date.parse(`${date}T00:00:00.000Z`);
  if (!Number.isFinite(ms)) return date;
  return dateTimeFormat(locale, { dateStyle: "medium", timeZone: "UTC" }).format(new Date(ms));
}

export const formatCount = (n: number, locale: string): string => numberFormat(locale).format(n);

/** A date lies inside the task's range (calendar dates compare as text). */
export const inRange = (date: string, from: string, to: string): boolean => /^\d{4}-\d{2}-\d{2}$/.test(date) && date >= from && date <= to;
