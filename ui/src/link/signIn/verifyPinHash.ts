// Checking a typed PIN or a scanned badge against its stored hash, with the
// browser's own PBKDF2. Nothing here throws for a bad hash: it simply never
// matches.
import { parsePinHash } from "../../store/roster";

// A fixed hash that no PIN is known for, checked when nobody has the typed
// personnel number, so that a wrong number costs as long as a wrong PIN.
export const dummyPinHash =
  "pbkdf2$sha256$100000$M6/3ekvd+PYbquKE3az5MQ==$55jEFz4lSf4AC+ym5JBcWx00jxJH0miQ3pDO6roHF3A=";

function decodeBase64(text: string): Uint8Array | null {
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

/** Equal lengths and equal bytes, looking at every byte whatever the first difference. */
function constantTimeEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i]! ^ b[i]!;
  return diff === 0;
}

export async function verifyPinHash(text: string, hash: string): Promise<boolean> {
  // The same strict form the roster takes: a hash that is not canonical, or
  // whose iteration count is out of bounds, is not derived at all.
  const parsed = parsePinHash(hash);
  if (!parsed) return false;
  const { iterations } = parsed;
  const salt = decodeBase64(parsed.salt);
  const digest = decodeBase64(parsed.digest);
  if (!salt || !digest) return false;
  const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(text), "PBKDF2", false, ["deriveBits"]);
  const derived = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, key, 256);
  return constantTimeEqual(new Uint8Array(derived), digest);
}
