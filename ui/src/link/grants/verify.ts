// Verification of one compact grant token (ES256 JWS) against the
// verification keys of an origin. The answer is a value: a token from the
// network must never be able to throw its way past the caller.
import { decodeBase64url, decodeBase64urlLenient } from "./base64url";
import { isP256Point } from "./p256";
import { decodeUtf8Strict, parseStrictJson } from "./strictJson";
import { grantHeaderSchema, isExactWebOrigin, parseGrantPayload, type GrantKeyset, type OfflineGrant } from "./schemas";

// Far above any real grant; a longer text is refused before any decoding.
export const MAX_GRANT_TOKEN_LENGTH = 64 * 1024;

export type GrantVerificationFailure = "malformed" | "bad_signature" | "wrong_origin" | "unknown_key";
export type GrantVerification =
  | { ok: true; grant: OfflineGrant; compact: string }
  | { ok: false; reason: GrantVerificationFailure };

export interface VerificationJwk {
  kty: string;
  crv: string;
  x: string;
  y: string;
  alg?: string;
  use?: string;
  [member: string]: unknown;
}

export interface VerificationKey {
  kid: string;
  origin: string;
  jwk: VerificationJwk;
}

// The keys a token of this keyset's origin may be verified with: none the
// keyset itself retires, none already retired here for that origin.
export function verificationKeys(keyset: GrantKeyset, locallyRetiredKids: Iterable<string> = []): VerificationKey[] {
  const retired = new Set([...keyset.retiredKids, ...locallyRetiredKids]);
  return keyset.keys
    .filter((key) => !retired.has(key.kid))
    .map((key) => {
      const jwk: VerificationJwk = { kty: key.jwk.kty, crv: key.jwk.crv, x: key.jwk.x, y: key.jwk.y };
      if (key.jwk.alg !== undefined) jwk.alg = key.jwk.alg;
      if (key.jwk.use !== undefined) jwk.use = key.jwk.use;
      return { kid: key.kid, origin: keyset.origin, jwk };
    });
}

interface DecodedToken {
  kid: string;
  grant: OfflineGrant;
  signature: Uint8Array;
  signingInput: Uint8Array;
}

function decodeJsonPart(part: string): unknown {
  return parseStrictJson(decodeUtf8Strict(decodeBase64url(part)));
}

function decodeToken(parts: string[]): DecodedToken | null {
  try {
    const [headerPart, payloadPart, signaturePart] = parts as [string, string, string];
    const header = grantHeaderSchema.safeParse(decodeJsonPart(headerPart));
    if (!header.success) return null;
    const payload = parseGrantPayload(decodeJsonPart(payloadPart));
    if (!payload.ok) return null;
    const signature = decodeBase64url(signaturePart);
    const signingInput = new TextEncoder().encode(`${headerPart}.${payloadPart}`);
    return { kid: header.data.kid, grant: payload.grant, signature, signingInput };
  } catch {
    return null;
  }
}

function usableJwk(jwk: VerificationJwk): boolean {
  return (
    typeof jwk === "object" &&
    jwk !== null &&
    jwk.kty === "EC" &&
    jwk.crv === "P-256" &&
    !("d" in jwk) &&
    (jwk.alg === undefined || jwk.alg === "ES256") &&
    (jwk.use === undefined || jwk.use === "sig") &&
    typeof jwk.x === "string" &&
    typeof jwk.y === "string" &&
    // A point off the curve cannot be a public key, whatever the engine's
    // import would say of it.
    isP256Point(jwk.x, jwk.y)
  );
}

export async function verifyGrant(
  compact: string,
  keys: readonly VerificationKey[],
  expectedOrigin: string,
  subtle?: SubtleCrypto,
): Promise<GrantVerification> {
  const fail = (reason: GrantVerificationFailure): GrantVerification => ({ ok: false, reason });
  try {
    if (typeof compact !== "string" || compact.length > MAX_GRANT_TOKEN_LENGTH) return fail("malformed");
    const parts = compact.split(".");
    if (parts.length !== 3 || parts.some((part) => part.length === 0)) return fail("malformed");

    const token = decodeToken(parts);
    if (!token) return fail("malformed");
    if (token.signature.length !== 64) return fail("bad_signature");

    if (token.grant.issuer !== expectedOrigin || !isExactWebOrigin(expectedOrigin)) return fail("wrong_origin");

    const named = keys.filter((key) => key.kid === token.kid);
    if (named.length === 0) return fail("unknown_key");
    const ours = named.filter((key) => key.origin === expectedOrigin);
    if (ours.length === 0) return fail("wrong_origin");
    if (ours.length > 1) return fail("unknown_key");

    const jwk = ours[0]!.jwk;
    if (!usableJwk(jwk)) return fail("unknown_key");
    // Without Web Crypto (a page outside a secure context) no key can be
    // imported, which is the same refusal as a key that will not import.
    const crypto = subtle ?? globalThis.crypto?.subtle;
    if (!crypto) return fail("unknown_key");
    let key: CryptoKey;
    try {
      key = await crypto.importKey("jwk", { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y, ext: true }, { name: "ECDSA", namedCurve: "P-256" }, false, [
        "verify",
      ]);
    } catch {
      return fail("unknown_key");
    }

    let valid: boolean;
    try {
      valid = await crypto.verify({ name: "ECDSA", hash: "SHA-256" }, key, token.signature, token.signingInput);
    } catch {
      return fail("bad_signature");
    }
    return valid ? { ok: true, grant: token.grant, compact } : fail("bad_signature");
  } catch {
    return fail("malformed");
  }
}

export const GRANT_HEADER_MISSING = "offline grant protected header missing";
export const GRANT_KEY_ID_MISSING = "offline grant key id missing";

// The key id of a token already verified, read when it is stored. The
// first part is decoded without the canonical check; nothing else is read.
export function readKeyId(compact: string): string {
  const headerPart = typeof compact === "string" ? (compact.split(".", 1)[0] ?? "") : "";
  if (headerPart === "") throw new Error(GRANT_HEADER_MISSING);
  let header: unknown;
  try {
    header = JSON.parse(decodeUtf8Strict(decodeBase64urlLenient(headerPart)));
  } catch {
    throw new Error(GRANT_KEY_ID_MISSING);
  }
  const kid = typeof header === "object" && header !== null ? (header as Record<string, unknown>).kid : undefined;
  if (typeof kid !== "string" || kid === "") throw new Error(GRANT_KEY_ID_MISSING);
  return kid;
}
