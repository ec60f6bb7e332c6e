// What the new-shift screen and its stages share: a message shown in a
// banner, a list or setting as it loads, and the print settings as edited.
import type { PlaceholderOf, TextKey, Translate } from "../../foundation/texts";
import { StationApiError } from "../../link/api";

/** A catalogue text without placeholders. */
export type PlainKey = { [K in TextKey]: [PlaceholderOf<K>] extends [never] ? K : never }[TextKey];

export type Message = { key: PlainKey } | { text: string } | null;

export type Loaded<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed"; message: Message };

export interface PrintEdit {
  printEnabled: boolean;
  verificationRequired: boolean;
  allowPreviouslyAcceptedCodes: boolean;
}

export const log = (message: string, error?: unknown) => console.error(message, error);

/** The server's own words when it gave them, else the fallback text. */
export function serverMessage(error: unknown, fallback: PlainKey): Message {
  return error instanceof StationApiError ? { text: error.message } : { key: fallback };
}

/** A message as shown: its catalogue text, or the text as it came. */
export function messageText(t: Translate, message: Exclude<Message, null>): string {
  return "key" in message ? t(message.key) : message.text;
}
