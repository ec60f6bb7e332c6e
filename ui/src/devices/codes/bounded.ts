// Length gates for the lists and texts of server answers. The validator
// walks every element of a list (and records an issue for each bad one)
// even when the list is longer than its schema allows, and runs every check
// of a text over all of it; on the page's only thread a list of a million
// wrong items freezes the window for seconds. These readers look at the
// length first and refuse an over-long list or text at once: nothing of it
// is read, and the refusal stops the record's own rules from reading it.
import { z } from "zod";

/** The longest text an answer may carry where its record states no bound of
 * its own (names, numbers, identifiers, reasons): far more than any real
 * value, far less than an answer's body ceiling. */
export const SERVER_TEXT_CEILING = 4096;

// A fatal issue ends the parse of the record here: its refinements, which
// would read the list or text, do not run on it.
function refuseOver(max: number, what: (value: unknown) => number | null, message: string) {
  return z.unknown().superRefine((value, ctx) => {
    const length = what(value);
    if (length !== null && length > max) ctx.addIssue({ code: z.ZodIssueCode.custom, message, fatal: true });
  });
}

const listLength = (value: unknown): number | null => (Array.isArray(value) ? value.length : null);
const textLength = (value: unknown): number | null => (typeof value === "string" ? value.length : null);

/** A list of `item` with `min` to `max` elements; a longer one is refused before any element is read. */
export function boundedList<T extends z.ZodTypeAny>(item: T, max: number, min = 0) {
  return refuseOver(max, listLength, `list is too long: at most ${max} items`).pipe(z.array(item).min(min).max(max));
}

/**
 * A text of at most `max` characters, then checked by `then` (a plain text
 * by default); a longer text is refused before any check reads it, with
 * `message` when the record names its own.
 */
export function boundedText<T extends z.ZodTypeAny = z.ZodString>(max: number, then?: T, message?: string) {
  const rest = (then ?? z.string()) as T;
  return refuseOver(max, textLength, message ?? `text is too long: at most ${max} characters`).pipe(rest);
}

/** A non-empty text of at most `max` characters. */
export const filledText = (max = SERVER_TEXT_CEILING) => boundedText(max, z.string().min(1));

// A lone surrogate half (a "\ud800" escape in the JSON) has no UTF-8 form:
// it could be neither stored nor digested as what was sent.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

/** Whether a text has a UTF-8 form: no lone surrogate half in it. */
export function isWellFormedText(text: string): boolean {
  return !LONE_SURROGATE.test(text);
}

/** A text of at most `max` characters, possibly empty. */
export const plainText = (max = SERVER_TEXT_CEILING) => boundedText(max, z.string());
