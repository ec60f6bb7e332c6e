// Canonical JSON: object keys sorted by UTF-16 code units, no white space,
// numbers in their shortest round-trip form. The digest of product-label
// data, evidence and sync batches is taken over this text.
import { sha256Hex } from "./digest";
import { DomainError } from "./domain-error";

const invalid = () => new DomainError("PRODUCT_LABEL_JSON_INVALID", "Product label data must be finite JSON");

function isPlainRecord(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function write(value: unknown, open: Set<object>): string {
  if (value === null) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "string":
      return JSON.stringify(value);
    case "number":
      if (!Number.isFinite(value)) throw invalid();
      // The ECMAScript shortest form is the one the JSON canonicalization
      // scheme prescribes; JSON.stringify also writes -0 as 0.
      return JSON.stringify(value);
    case "object": {
      if (open.has(value)) throw invalid();
      open.add(value);
      try {
        // Indexed, not mapped: `map` skips the holes of a sparse array, which
        // would leave an absent element written as nothing.
        if (Array.isArray(value)) return "[" + Array.from(value, (v) => write(v, open)).join(",") + "]";
        if (!isPlainRecord(value)) throw invalid();
        const keys = Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
        const record = value as Record<string, unknown>;
        return "{" + keys.map((k) => JSON.stringify(k) + ":" + write(record[k], open)).join(",") + "}";
      } finally {
        open.delete(value);
      }
    }
    default:
      throw invalid();
  }
}

export function canonicalJson(value: unknown): string {
  return write(value, new Set());
}

export function canonicalJsonDigest(value: unknown): string {
  return sha256Hex(canonicalJson(value));
}
