// The operator roster entry, its check and its generation text.
import { parsePinHash } from "./pinHash";

export interface Operator {
  operatorId: string;
  name: string;
  login: string;
  role: string;
  pinHash: string;
  badgeHash: string | null;
  active: boolean;
}

export const INVALID_OPERATOR_ROSTER = "Invalid operator roster";

const OPERATOR_MEMBERS = ["operatorId", "name", "login", "role", "pinHash", "badgeHash", "active"] as const;
// A roster only takes hashes of the one PIN-hash form, so sign-in never
// meets a hash it cannot check. Badge hashes share the format.
export function isWellFormedPinHash(text: unknown): text is string {
  return parsePinHash(text) !== null;
}

// A lone surrogate half cannot be stored as UTF-8 text, so it would fail the
// write of the whole roster.
const LONE_SURROGATE = /[\uD800-\uDFFF]/u;
const isFilledText = (value: unknown): value is string =>
  typeof value === "string" && value.length > 0 && !LONE_SURROGATE.test(value);

function isOperatorRecord(value: unknown): value is Operator {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const keys = Object.keys(value);
  if (keys.length !== OPERATOR_MEMBERS.length || !OPERATOR_MEMBERS.every((k) => keys.includes(k))) return false;
  const o = value as Record<string, unknown>;
  return (
    isFilledText(o.operatorId) &&
    isFilledText(o.name) &&
    isFilledText(o.login) &&
    isFilledText(o.role) &&
    isWellFormedPinHash(o.pinHash) &&
    (o.badgeHash === null || isWellFormedPinHash(o.badgeHash)) &&
    typeof o.active === "boolean"
  );
}

const copyOperator = (o: Operator): Operator => ({
  operatorId: o.operatorId,
  name: o.name,
  login: o.login,
  role: o.role,
  pinHash: o.pinHash,
  badgeHash: o.badgeHash,
  active: o.active,
});

// The same rule as for the operators of a pairing answer: exactly the seven
// members, the five texts non-empty, well-formed hashes, a boolean `active`.
// Anything else fails the whole list before a single row is written.
export function checkOperatorList(value: unknown): Operator[] {
  if (!Array.isArray(value) || !value.every(isOperatorRecord)) throw new Error(INVALID_OPERATOR_ROSTER);
  return value.map(copyOperator);
}

export const ROSTER_ENTRY_LEFT_OUT_LOG = "station: operator roster entry left out";

export type RosterEntryWarning = (message: string, detail: { index: number; operatorId: string | null; reason: string }) => void;

const defaultEntryWarning: RosterEntryWarning = (message, detail) => console.warn(message, detail);

// Enough to find the entry on the server; a longer id is not worth a log line.
const MAX_LOGGED_ID_LENGTH = 128;

function loggedOperatorId(entry: unknown): string | null {
  if (typeof entry !== "object" || entry === null) return null;
  const id = (entry as Record<string, unknown>).operatorId;
  return typeof id === "string" && id.length <= MAX_LOGGED_ID_LENGTH ? id : null;
}

/**
 * The well-formed entries of a roster sent by the server, each checked as in
 * `checkOperatorList`. A malformed entry, and every entry of an operator id
 * listed more than once, is left out with a warning: that operator cannot
 * sign in until the server sends it right, while the others (a deactivation
 * among them) still arrive. Only a value that is no list at all is refused.
 */
export function wellFormedOperators(value: unknown, warn: RosterEntryWarning = defaultEntryWarning): Operator[] {
  if (!Array.isArray(value)) throw new Error(INVALID_OPERATOR_ROSTER);
  const counts = new Map<string, number>();
  for (const entry of value) {
    if (isOperatorRecord(entry)) counts.set(entry.operatorId, (counts.get(entry.operatorId) ?? 0) + 1);
  }
  const kept: Operator[] = [];
  value.forEach((entry: unknown, index) => {
    const reason = !isOperatorRecord(entry)
      ? "malformed entry"
      : counts.get(entry.operatorId)! > 1
        ? "operator id listed more than once"
        : null;
    if (reason === null) kept.push(copyOperator(entry as Operator));
    else warn(ROSTER_ENTRY_LEFT_OUT_LOG, { index, operatorId: loggedOperatorId(entry), reason });
  });
  return kept;
}

const byCodeUnits = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

// A text that is equal for two rosters exactly when they hold the same
// operators with the same fields, whatever order they were listed in.
export function rosterGeneration(operators: readonly Operator[]): string {
  const sorted = [...operators].sort((a, b) => byCodeUnits(a.operatorId, b.operatorId));
  return JSON.stringify(sorted.map((o) => [o.operatorId, o.name, o.login, o.role, o.pinHash, o.badgeHash, o.active]));
}
