// The outcomes of a pairing that went wrong, each shown with the text under
// "enroll.errors.<key>".
export const PAIRING_ERRORS = [
  "invalid",
  "expired",
  "locked",
  "rate_limited",
  "unavailable",
  "invalid_response",
  "setup_required",
  "service",
  "mismatch",
  "update_required",
  "owner_unresolved",
] as const;

export type PairingError = (typeof PAIRING_ERRORS)[number];

export function pairingErrorTextKey<E extends PairingError>(error: E): `enroll.errors.${E}` {
  return `enroll.errors.${error}`;
}

const SERVER_CODES: Readonly<Record<string, PairingError>> = {
  PAIR_RECOVERY_MISMATCH: "mismatch",
  PAIR_INVALID: "invalid",
  PAIR_EXPIRED: "expired",
  PAIR_LOCKED: "locked",
  PAIR_RATE_LIMITED: "rate_limited",
};

/**
 * The error of a refused pairing answer: the server's text `code` when the
 * body is a JSON object with one (an unknown code counts as a wrong code);
 * any other body (an HTML page of a proxy, nothing) means the server itself
 * was not reached.
 */
export function pairingErrorFromBody(body: unknown): PairingError {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return "unavailable";
  const code = (body as Record<string, unknown>).code;
  if (typeof code !== "string") return "unavailable";
  return Object.hasOwn(SERVER_CODES, code) ? SERVER_CODES[code]! : "invalid";
}
