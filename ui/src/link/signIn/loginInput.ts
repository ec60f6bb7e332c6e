// What an operator types or searches for on the sign-in screen.
import type { Operator } from "../../store/roster";

/** 1 to 12 typed digits as the personnel number they mean (padded to three digits), else null. */
export function normalizeLoginInput(typed: string): string | null {
  return /^[0-9]{1,12}$/.test(typed) ? typed.padStart(3, "0") : null;
}

export const isPin = (pin: string): boolean => /^[0-9]{4,6}$/.test(pin);
export const isPersonnelNumber = (login: string): boolean => /^[0-9]{3,12}$/.test(login);

export function normalizeOperatorName(text: string): string {
  return text.trim().replace(/\s+/gu, " ").toLowerCase();
}

export interface OperatorMatch {
  operatorId: string;
  name: string;
  login: string;
}

export const NAME_SEARCH_LIMIT = 5;

function containsWordsInOrder(name: string, words: readonly string[]): boolean {
  let from = 0;
  for (const word of words) {
    const at = name.indexOf(word, from);
    if (at < 0) return false;
    from = at + word.length;
  }
  return true;
}

const byCodeUnits = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

export function searchOperatorsByName(operators: readonly Operator[], query: string): OperatorMatch[] {
  const normalized = normalizeOperatorName(query);
  if ((normalized.match(/\p{L}/gu) ?? []).length < 2) return [];
  const words = normalized.split(" ");
  return operators
    .filter((o) => o.active && isPersonnelNumber(o.login))
    .map((o) => ({ operator: o, key: normalizeOperatorName(o.name) }))
    .filter(({ key }) => containsWordsInOrder(key, words))
    .sort((a, b) => byCodeUnits(a.key, b.key) || byCodeUnits(a.operator.operatorId, b.operator.operatorId))
    .slice(0, NAME_SEARCH_LIMIT)
    .map(({ operator: o }) => ({ operatorId: o.operatorId, name: o.name, login: o.login }));
}
