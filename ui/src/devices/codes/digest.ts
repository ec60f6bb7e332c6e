// Synchronous SHA-256: a scan is classified on every scanner line, and the
// browser view's Web Crypto only answers asynchronously.
import { sha256 } from "@noble/hashes/sha256";
import { bytesToHex } from "@noble/hashes/utils";

const encoder = new TextEncoder();

export function sha256Hex(text: string): string {
  return bytesToHex(sha256(encoder.encode(text)));
}

export function bytesDigest(bytes: Uint8Array): string {
  return bytesToHex(sha256(bytes));
}

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}
