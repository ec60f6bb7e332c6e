// The outcomes of a pairing that went wrong, each shown with the text under
// "enroll.errors.<key>".
import { PAIRING_ERRORS, pairingErrorKeys, type PairingError } from "../../foundation/texts/codeKeys";

export { PAIRING_ERRORS, type PairingError };

export function pairingErrorTextKey(error: PairingError): (typeof pairingErrorKeys)[PairingError] {
  return pairingErrorKeys[error];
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
