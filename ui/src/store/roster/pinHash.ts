// "pbkdf2$sha256$<iterations>$<16-byte salt>$<32-byte digest>", base64 with
// padding: the one form of PIN and badge hashes. The iteration count comes
// from the server, so it is bounded both ways: too few make a hash cheap to
// guess, and too many would hold sign-in for minutes on every check.

export const MIN_PIN_HASH_ITERATIONS = 10_000;
export const MAX_PIN_HASH_ITERATIONS = 10_000_000;

export interface PinHash {
  iterations: number;
  salt: string;
  digest: string;
}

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

/** The iteration count when the text is a whole number within the bounds, else null. */
export function pinHashIterations(text: string): number | null {
  if (!/^[0-9]{1,9}$/.test(text)) return null;
  const count = Number(text);
  return count >= MIN_PIN_HASH_ITERATIONS && count <= MAX_PIN_HASH_ITERATIONS ? count : null;
}

export function parsePinHash(text: unknown): PinHash | null {
  if (typeof text !== "string") return null;
  const fields = text.split("$");
  if (fields.length !== 5) return null;
  const [scheme, hash, iterations, salt, digest] = fields as [string, string, string, string, string];
  if (scheme !== "pbkdf2" || hash !== "sha256") return null;
  const count = pinHashIterations(iterations);
  if (count === null || !decodesCanonically(salt, 16) || !decodesCanonically(digest, 32)) return null;
  return { iterations: count, salt, digest };
}
