// Base64url without padding, in its one canonical spelling. A text that a
// lenient decoder would also accept (padding, stray bits in the last
// character) is refused, so one token has exactly one textual form and the
// signed bytes are the bytes that were read.
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const VALUE = new Map([...ALPHABET].map((c, i) => [c, i]));

export const INVALID_BASE64URL = "Invalid base64url";
export const NONCANONICAL_BASE64URL = "Noncanonical base64url";

export function encodeBase64url(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const a = bytes[i]!;
    const b = bytes[i + 1];
    const c = bytes[i + 2];
    out += ALPHABET[a >> 2]!;
    out += ALPHABET[((a & 3) << 4) | ((b ?? 0) >> 4)]!;
    if (b !== undefined) out += ALPHABET[((b & 15) << 2) | ((c ?? 0) >> 6)]!;
    if (c !== undefined) out += ALPHABET[c & 63]!;
  }
  return out;
}

// Decodes without the canonical check: unused trailing bits are dropped.
// Only for reading a key id before a token is verified.
export function decodeBase64urlLenient(text: string): Uint8Array {
  if (text.length === 0 || text.length % 4 === 1) throw new Error(INVALID_BASE64URL);
  const out = new Uint8Array(Math.floor((text.length * 6) / 8));
  let bits = 0;
  let acc = 0;
  let n = 0;
  for (const ch of text) {
    const v = VALUE.get(ch);
    if (v === undefined) throw new Error(INVALID_BASE64URL);
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

export function decodeBase64url(text: string): Uint8Array {
  const bytes = decodeBase64urlLenient(text);
  if (encodeBase64url(bytes) !== text) throw new Error(NONCANONICAL_BASE64URL);
  return bytes;
}
