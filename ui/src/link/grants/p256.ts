// Whether a JWK's coordinates are a point of the P-256 curve. Some Web
// Crypto engines import a public key without this check (WebKitGTK takes a
// point off the curve and only the signature check fails later), others
// refuse it; checking here first gives every engine the same answer.
import { decodeBase64url } from "./base64url";

const P = 2n ** 256n - 2n ** 224n + 2n ** 192n + 2n ** 96n - 1n;
const B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn;

function coordinate(text: string): bigint | null {
  let bytes: Uint8Array;
  try {
    bytes = decodeBase64url(text);
  } catch {
    return null;
  }
  if (bytes.length !== 32) return null;
  let value = 0n;
  for (const byte of bytes) value = (value << 8n) | BigInt(byte);
  return value;
}

/** x, y < p and y² = x³ − 3x + b (mod p). The point at infinity has no
 * coordinates and so is never one. */
export function isP256Point(x: string, y: string): boolean {
  const px = coordinate(x);
  const py = coordinate(y);
  if (px === null || py === null || px >= P || py >= P) return false;
  const left = (py * py) % P;
  const right = (((px * px) % P) * px - 3n * px + B) % P;
  return left === (right + P) % P;
}
