// Marking codes: the GS1 DataMatrix content that identifies one item. The
// canonical text (`raw`) is what every table stores and compares; the hash
// over GTIN and serial identifies a code with or without its crypto tail.
import { sha256Hex, utf8Length } from "./digest";
import { DomainError } from "./domain-error";
import { normalizeGtin } from "./gs1";

export const GS = "\u001d";
export const MARKING_CODE_BYTE_LIMIT = 1024;
const SYMBOLOGY_ID = "]d2";

export interface MarkingCodeStructure {
  gtin14: string;
  serial: string;
  ais: Array<[string, string]>;
}

export interface MarkingCode {
  gtin14: string;
  serial: string;
  raw: string;
  ais: Record<string, string>;
}

const isDigit = (c: string | undefined): boolean => c !== undefined && c >= "0" && c <= "9";

function trimBlanksAndTabs(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && (text[start] === " " || text[start] === "\t")) start++;
  while (end > start && (text[end - 1] === " " || text[end - 1] === "\t")) end--;
  return text.slice(start, end);
}

export function canonicalMarkingText(text: string): string {
  const trimmed = trimBlanksAndTabs(text);
  return trimmed.startsWith(SYMBOLOGY_ID) ? trimBlanksAndTabs(trimmed.slice(SYMBOLOGY_ID.length)) : trimmed;
}

const emptySegment = () => new DomainError("KM_EMPTY_AI", "KM contains an empty trailing AI segment");

export function parseMarkingCodeStructure(input: string): MarkingCodeStructure {
  const text = input.startsWith(SYMBOLOGY_ID) ? input.slice(SYMBOLOGY_ID.length) : input;
  if (text.length === 0) throw new DomainError("KM_EMPTY", "empty scan");
  if (!text.startsWith("01")) throw new DomainError("KM_NO_GTIN", "KM must start with AI 01");
  const gtin14 = text.slice(2, 16);
  if (gtin14.length !== 14 || ![...gtin14].every(isDigit)) {
    throw new DomainError("KM_BAD_GTIN", "KM AI 01 GTIN must be 14 digits");
  }
  if (text.slice(16, 18) !== "21") throw new DomainError("KM_NO_SERIAL", "KM must carry AI 21 serial");
  let gs = text.indexOf(GS, 18);
  const serial = text.slice(18, gs === -1 ? text.length : gs);
  if (serial.length === 0) throw new DomainError("KM_NO_SERIAL", "KM serial is empty");
  const ais: Array<[string, string]> = [];
  if (gs === -1) return { gtin14, serial, ais };
  if (gs === text.length - 1) throw emptySegment();
  let pos = gs + 1;
  while (pos < text.length) {
    if (text[pos] === GS) throw emptySegment();
    if (text.length - pos <= 2) throw new DomainError("KM_BAD_AI", "KM contains an incomplete trailing AI segment");
    const ai = text.slice(pos, pos + 2);
    if (!isDigit(ai[0]) || !isDigit(ai[1])) throw new DomainError("KM_BAD_AI", "KM trailing AI must be two digits");
    gs = text.indexOf(GS, pos + 2);
    const value = text.slice(pos + 2, gs === -1 ? text.length : gs);
    if (value.length === 0) throw new DomainError("KM_EMPTY_AI", `KM trailing AI ${ai} has an empty value`);
    if (gs === text.length - 1) throw emptySegment();
    ais.push([ai, value]);
    pos = gs === -1 ? text.length : gs + 1;
  }
  return { gtin14, serial, ais };
}

function checkCharacters(text: string): void {
  if (text.includes("\ufffd")) throw new DomainError("KM_BAD_ENCODING", "KM contains a replacement character");
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i++;
        continue;
      }
      throw new DomainError("KM_BAD_ENCODING", "KM contains an unpaired UTF-16 surrogate");
    }
    if (c >= 0xdc00 && c <= 0xdfff) throw new DomainError("KM_BAD_ENCODING", "KM contains an unpaired UTF-16 surrogate");
    if ((c < 0x20 && c !== 0x1d) || c === 0x7f) {
      throw new DomainError("KM_BAD_CONTROL", "KM contains a forbidden control character");
    }
  }
}

export function parseMarkingCode(scanned: string): MarkingCode {
  const raw = canonicalMarkingText(scanned);
  checkCharacters(raw);
  if (utf8Length(raw) > MARKING_CODE_BYTE_LIMIT) {
    throw new DomainError("KM_TOO_LONG", `KM exceeds the ${MARKING_CODE_BYTE_LIMIT}-byte UTF-8 limit`);
  }
  const structure = parseMarkingCodeStructure(raw);
  const gtin14 = normalizeGtin(structure.gtin14);
  const ais: Record<string, string> = {};
  for (const [ai, value] of structure.ais) {
    if (Object.prototype.hasOwnProperty.call(ais, ai)) {
      throw new DomainError("KM_DUPLICATE_AI", `KM contains duplicate trailing AI ${ai}`);
    }
    ais[ai] = value;
  }
  return { gtin14, serial: structure.serial, raw, ais };
}

export function markingCodeHash(code: { gtin14: string; serial: string }): string {
  return sha256Hex("01" + code.gtin14 + "21" + code.serial);
}

export function isCompleteMarkingCode(code: MarkingCode): boolean {
  return "93" in code.ais || ("91" in code.ais && "92" in code.ais);
}

export function parseCompleteMarkingCode(text: string): MarkingCode {
  const code = parseMarkingCode(text);
  if (!isCompleteMarkingCode(code)) throw new DomainError("KM_REPRINT_INCOMPLETE", "Complete marking code required");
  return code;
}

export type CodeComparison = "match" | "mismatch" | "invalid";

export function compareCompleteCodes(expected: string, scanned: string): CodeComparison {
  const wanted = parseCompleteMarkingCode(expected);
  let got: MarkingCode;
  try {
    got = parseCompleteMarkingCode(scanned);
  } catch (error) {
    if (error instanceof DomainError) return "invalid";
    throw error;
  }
  return wanted.raw === got.raw ? "match" : "mismatch";
}

export function markingPayloadDigest(text: string): string {
  return sha256Hex(parseCompleteMarkingCode(text).raw);
}
