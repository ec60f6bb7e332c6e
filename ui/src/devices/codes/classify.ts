// Sorting a scanned line into what it is, and judging a marking code against
// the production shift it was scanned on.
import { sha256Hex } from "./digest";
import { isGtin, normalizeGtin, parseSsccInput } from "./gs1";
import { markingCodeHash, parseMarkingCode, type MarkingCode } from "./marking-code";

export type ScanClassification =
  | { kind: "sscc"; sscc: string }
  | { kind: "gtin"; gtin14: string }
  | { kind: "km"; km: MarkingCode }
  | { kind: "unknown"; raw: string };

export type ProductionScanVerdict =
  | { status: "invalid"; raw: string }
  | { status: "wrong_gtin"; expectedGtin14: string; actualGtin14: string }
  | { status: "duplicate"; key: string }
  | { status: "ok"; key: string };

export interface ProductionScanContext {
  expectedGtin14: string;
  isDuplicate(codeHash: string): boolean;
}

// A valid SSCC wins over everything, and a valid GTIN-14 that begins "01" is
// a GTIN, not a marking code. The code itself is parsed from the untrimmed
// text: its own canonical form trims only blanks and tabs.
export function classifyScan(text: string): ScanClassification {
  const trimmed = text.trim();
  const sscc = parseSsccInput(trimmed);
  if (sscc !== null) return { kind: "sscc", sscc };
  if (isGtin(trimmed)) return { kind: "gtin", gtin14: normalizeGtin(trimmed) };
  try {
    return { kind: "km", km: parseMarkingCode(text) };
  } catch {
    return { kind: "unknown", raw: text };
  }
}

export function classifyProductionScan(text: string, context: ProductionScanContext): ProductionScanVerdict {
  const scan = classifyScan(text);
  if (scan.kind !== "km") return { status: "invalid", raw: text };
  if (scan.km.gtin14 !== context.expectedGtin14) {
    return { status: "wrong_gtin", expectedGtin14: context.expectedGtin14, actualGtin14: scan.km.gtin14 };
  }
  const key = markingCodeHash(scan.km);
  return context.isDuplicate(key) ? { status: "duplicate", key } : { status: "ok", key };
}

const HASH = /^[0-9a-f]{64}$/;
const BOX_MEMBERS_PREFIX = "dorvane:box-members:v1";

// The fingerprint of a box's contents that reconciliation compares with the
// server's: order does not matter, every member counts once.
export function boxMembersDigest(hashes: readonly string[]): string {
  const sorted = [...hashes].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  for (const h of sorted) if (!HASH.test(h)) throw new Error("invalid box member hash");
  for (let i = 1; i < sorted.length; i++) if (sorted[i] === sorted[i - 1]) throw new Error("duplicate box member hash");
  return sha256Hex(BOX_MEMBERS_PREFIX + "\n" + sorted.join("\n"));
}
