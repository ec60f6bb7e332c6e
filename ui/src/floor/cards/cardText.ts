// Texts drawn on product cards: the monogram that stands in for a missing
// photo, dates in the card's locale and the locale itself.

export type CardLocale = "ru-RU" | "en-US";

/** ru-RU for a Russian interface, en-US for any other. */
export function cardLocale(language: string): CardLocale {
  return language.toLowerCase().startsWith("ru") ? "ru-RU" : "en-US";
}

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

/** The first letter or digit of the name, upper-cased; "?" without one. */
export function monogram(name: string | null | undefined): string {
  for (const char of (name ?? "").normalize("NFC")) {
    if (LETTER_OR_DIGIT.test(char)) return char.toUpperCase();
  }
  return "?";
}

const CALENDAR_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** YYYY-MM-DD as DD.MM.YYYY (Russian) or MM/DD/YYYY; other text unchanged. */
export function cardDate(text: string, locale: CardLocale): string {
  const match = CALENDAR_DATE.exec(text);
  if (!match) return text;
  const [, year, month, day] = match;
  return locale === "ru-RU" ? `${day}.${month}.${year}` : `${month}/${day}/${year}`;
}

/** The alternative text of a product photo: its name, else the given word for a product (in the screen's language). */
export function productAlt(name: string | null | undefined, fallback: string): string {
  return name && name.trim() !== "" ? name : fallback;
}
