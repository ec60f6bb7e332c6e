// GS1 numbers: the mod-10 check digit, GTINs and SSCCs.
import { DomainError } from "./domain-error";

const isDigits = (text: string): boolean => text.length > 0 && /^[0-9]+$/.test(text);

export function gs1CheckDigit(digits: string): number {
  if (!isDigits(digits)) throw new RangeError(`GS1 check digit input must be 1+ digits, got ${JSON.stringify(digits)}`);
  let sum = 0;
  for (let i = digits.length - 1, weight = 3; i >= 0; i--, weight = 4 - weight) {
    sum += (digits.charCodeAt(i) - 48) * weight;
  }
  return (10 - (sum % 10)) % 10;
}

export function hasValidCheckDigit(text: string): boolean {
  if (text.length < 2 || !isDigits(text)) return false;
  return gs1CheckDigit(text.slice(0, -1)) === text.charCodeAt(text.length - 1) - 48;
}

export function normalizeGtin(text: string): string {
  if (!isDigits(text) || ![8, 12, 13, 14].includes(text.length)) {
    throw new DomainError("GTIN_INVALID", `not a GTIN: ${JSON.stringify(text)}`);
  }
  if (!hasValidCheckDigit(text)) throw new DomainError("GTIN_INVALID", `check digit mismatch: ${JSON.stringify(text)}`);
  return text.padStart(14, "0");
}

export function isGtin(text: string): boolean {
  try {
    normalizeGtin(text);
    return true;
  } catch {
    return false;
  }
}

export function ssccSerialCapacity(prefix: string): number {
  if (!isDigits(prefix) || prefix.length < 4 || prefix.length > 12) {
    throw new DomainError("SSCC_PREFIX", `bad GS1 prefix: ${JSON.stringify(prefix)}`);
  }
  return 10 ** (16 - prefix.length);
}

export function buildSscc(extension: number, prefix: string, serial: number): string {
  if (!Number.isInteger(extension) || extension < 0 || extension > 9) {
    throw new DomainError("SSCC_PREFIX", `bad extension digit: ${extension}`);
  }
  const capacity = ssccSerialCapacity(prefix);
  if (!Number.isSafeInteger(serial) || serial < 0 || serial >= capacity) {
    throw new DomainError("SSCC_RANGE", `serial ${serial} outside 0..${capacity - 1}`);
  }
  const body = String(extension) + prefix + String(serial).padStart(16 - prefix.length, "0");
  return body + String(gs1CheckDigit(body));
}

export function isValidSscc(text: string): boolean {
  return text.length === 18 && hasValidCheckDigit(text);
}

export const SSCC_INPUT_LIMIT = 25;

// A scanned or typed SSCC in any of its written forms, or null. Nothing is
// trimmed: a scanner line arrives already framed.
export function parseSsccInput(text: string): string | null {
  if (text.length > SSCC_INPUT_LIMIT) return null;
  let rest = text.startsWith("]C1") ? text.slice(3) : text;
  if (rest.startsWith("(00)")) rest = rest.slice(4);
  else if (rest.length === 20 && rest.startsWith("00")) rest = rest.slice(2);
  return isValidSscc(rest) ? rest : null;
}

export function formatSscc(text: string): string {
  const digits = text.length === 20 && text.startsWith("00") ? text.slice(2) : text;
  if (digits.length !== 18 || !isDigits(digits)) throw new DomainError("SSCC_FORMAT", `not an SSCC: ${JSON.stringify(text)}`);
  return "(00)" + digits;
}
