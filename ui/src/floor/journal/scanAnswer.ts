// How an answered scan reads on the work screen: its title, the first scan
// time of a duplicate and whether the title flashes (an accepted scan only
// sounds its tone).
import type { Language, Translate } from "../../foundation/texts";
import { errorText } from "./records";
import type { ScanAnswer } from "./processScan";
import { dateTimeFormat } from "../../foundation/intl";

export interface ScanAnswerText {
  title: string;
  detail: string | null;
  flash: boolean;
}

const LOCALES: Readonly<Record<Language, string>> = { ru: "ru-RU", en: "en-US" };

/** A time in the medium time style of the language's locale. */
export function formatScanTime(iso: string, language: Language, timeZone?: string): string | null {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return null;
  const options: Intl.DateTimeFormatOptions = { timeStyle: "medium" };
  if (timeZone) options.timeZone = timeZone;
  return dateTimeFormat(LOCALES[language], options).format(new Date(time));
}

export interface ScanAnswerTextOptions {
  // The product-label refusal text of a duplicate's reason, when it has one.
  refusalText?(reason: string): string | null;
  timeZone?: string;
}

export function scanAnswerText(
  answer: ScanAnswer,
  t: Translate,
  language: Language,
  options: ScanAnswerTextOptions = {},
): ScanAnswerText {
  let title: string;
  switch (answer.verdict) {
    case "ok":
      title = t("signal.ok");
      break;
    case "duplicate":
      title = (answer.refusalReason !== null ? options.refusalText?.(answer.refusalReason) : null) ?? t("signal.duplicate");
      break;
    case "wrong_gtin":
      title = t("signal.wrongGtin");
      break;
    default:
      title = t("signal.wrongCode");
  }
  const time = answer.firstScannedAt !== null ? formatScanTime(answer.firstScannedAt, language, options.timeZone) : null;
  return {
    title,
    detail: time !== null ? t("signal.firstSeen", { time }) : null,
    flash: answer.verdict !== "ok",
  };
}

export const SCAN_WRITE_FAILED_LOG = "station: scan write failed";

export type ScanLog = (message: string, detail: { category: string; message: string }) => void;

export type AnsweredScan = { kind: "answer"; answer: ScanAnswer } | { kind: "writeFailed" };

/**
 * The screen's handling of one scan: any failure is logged and answered
 * with the write-failed flash, and the queue goes on with the next scan.
 */
export async function answerScan(
  process: (text: string) => Promise<ScanAnswer>,
  text: string,
  log: ScanLog = (m, d) => console.error(m, d),
): Promise<AnsweredScan> {
  try {
    return { kind: "answer", answer: await process(text) };
  } catch (error) {
    log(SCAN_WRITE_FAILED_LOG, { category: "journal_write", message: errorText(error) });
    return { kind: "writeFailed" };
  }
}

export function writeFailedText(t: Translate): ScanAnswerText {
  return { title: t("signal.systemError"), detail: null, flash: true };
}
