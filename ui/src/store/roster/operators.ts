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

const isFilledText = (value: unknown): value is string => typeof value === "string" && value.length > 0;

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

// The same rule as for the operators of a pairing answer: exactly the seven
// members, the five texts non-empty, well-formed hashes, a boolean `active`.
// Anything else fails the whole list before a single row is written.
export function checkOperatorList(value: unknown): Operator[] {
  if (!Array.isArray(value) || !value.every(isOperatorRecord)) throw new Error(INVALID_OPERATOR_ROSTER);
  return value.map((o) => ({
    operatorId: o.operatorId,
    name: o.name,
    login: o.login,
    role: o.role,
    pinHash: o.pinHash,
    badgeHash: o.badgeHash,
    active: o.active,
  }));
}

const byCodeUnits = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

// A text that is equal for two rosters exactly when they hold the same
// operators with the same fields, whatever order they were listed in.
export function rosterGeneration(operators: readonly Operator[]): string {
  const sorted = [...operators].sort((a, b) => byCodeUnits(a.operatorId, b.operatorId));
  return JSON.stringify(sorted.map((o) => [o.operatorId, o.name, o.login, o.role, o.pinHash, o.badgeHash, o.active]));
}
