// The operator roster entry, its check and its generation text.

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
const MIN_PIN_HASH_ITERATIONS = 10_000;

function decodesCanonically(text: string, byteLength: number): boolean {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return false;
  let bytes: string;
  try {
    bytes = atob(text);
  } catch {
    return false;
  }
  // Re-encoding catches stray bits in the last character and missing padding.
  return bytes.length === byteLength && btoa(bytes) === text;
}

// "pbkdf2$sha256$<iterations>$<16-byte salt>$<32-byte digest>", base64 with
// padding. A roster only takes hashes of this form, so sign-in never meets a
// hash it cannot check. Badge hashes share the format.
export function isWellFormedPinHash(text: unknown): text is string {
  if (typeof text !== "string") return false;
  const fields = text.split("$");
  if (fields.length !== 5) return false;
  const [scheme, digest, iterations, salt, derived] = fields as [string, string, string, string, string];
  if (scheme !== "pbkdf2" || digest !== "sha256") return false;
  if (!/^[0-9]+$/.test(iterations)) return false;
  const count = Number(iterations);
  if (!Number.isSafeInteger(count) || count < MIN_PIN_HASH_ITERATIONS) return false;
  return decodesCanonically(salt, 16) && decodesCanonically(derived, 32);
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
