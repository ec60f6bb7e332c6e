// @vitest-environment node
// Grant tokens signed and forged by the real test server, verified with
// Node's Web Crypto; and hostile token texts that must be refused calmly.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { GRANT_TOKEN_CASES, forgeCase, keysFor, offCurveJwk, type OffCurve } from "../../../test/grantTokenCases";
import { encodeBase64url } from "./base64url";
import { isP256Point } from "./p256";
import { grantKeysetSchema, type GrantKeyset } from "./schemas";
import {
  GRANT_HEADER_MISSING,
  GRANT_KEY_ID_MISSING,
  MAX_GRANT_TOKEN_LENGTH,
  readKeyId,
  verificationKeys,
  verifyGrant,
  type VerificationKey,
} from "./verify";

const KEY = "device-key-1";
const seed = (): SeedData => ({
  tenants: [{ id: "tenant-1", organizationName: "Org" }],
  devices: [{ id: "device-1", tenantId: "tenant-1", name: "Station", lineId: null, apiKey: KEY }],
});

let bo: Backoffice;
let origin: string;
let strangerJwk: VerificationKey["jwk"];
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  origin = new URL(bo.url).origin;
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const jwk = await crypto.subtle.exportKey("jwk", pair.publicKey);
  strangerJwk = { kty: "EC", crv: "P-256", x: jwk.x!, y: jwk.y! };
});
afterAll(() => bo.close());
afterEach(() => bo.control.reset(seed()));

async function publishedKeyset(): Promise<GrantKeyset> {
  const res = await fetch(`${bo.url}/station/grants/v1/keyset`, { headers: { "x-api-key": KEY } });
  return grantKeysetSchema.parse(await res.json());
}

const text = (value: unknown) => encodeBase64url(new TextEncoder().encode(typeof value === "string" ? value : JSON.stringify(value)));

describe("verifying server-made grant tokens", () => {
  it.each(GRANT_TOKEN_CASES.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    const token = await forgeCase(bo.url, bo.controlToken, c);
    const keyset = await publishedKeyset();
    const retired = c.keys === "retire-locally" ? keyset.keys.map((k) => k.kid) : [];
    const keys = keysFor(c.keys, verificationKeys(keyset, retired), strangerJwk);
    const result = await verifyGrant(token, keys, origin);
    if (c.expected === "ok") {
      expect(result).toMatchObject({ ok: true, compact: token, grant: { issuer: origin } });
    } else {
      expect(result).toEqual({ ok: false, reason: c.expected });
    }
  });

  it("refuses every grant when the expected origin is not a plain web origin", async () => {
    const keys = verificationKeys(await publishedKeyset());
    for (const expected of [`${origin}/`, "file:///tmp", "null", "not a url", "ftp://127.0.0.1"]) {
      const token = bo.control.grants.forge({ payload: { issuer: expected } });
      const relabelled = keys.map((k) => ({ ...k, origin: expected }));
      expect(await verifyGrant(token, relabelled, expected), expected).toEqual({ ok: false, reason: "wrong_origin" });
    }
  });

  it("refuses a key that is not an EC P-256 public key for ES256 signing, or cannot be imported", async () => {
    const [key] = verificationKeys(await publishedKeyset());
    const token = bo.control.grants.forge({});
    const jwks: unknown[] = [
      { ...key!.jwk, kty: "RSA" },
      { ...key!.jwk, crv: "P-384" },
      { ...key!.jwk, d: "AAAA" },
      { ...key!.jwk, alg: "ES384" },
      { ...key!.jwk, use: "enc" },
      { ...key!.jwk, x: "A".repeat(43) },
      { ...key!.jwk, y: 7 },
      null,
    ];
    for (const jwk of jwks) {
      const result = await verifyGrant(token, [{ ...key!, jwk: jwk as VerificationKey["jwk"] }], origin);
      expect(result, JSON.stringify(jwk)).toEqual({ ok: false, reason: "unknown_key" });
    }
  });

  it("verifies after a rotation with the new key, and keeps old tokens valid while their key is listed", async () => {
    const before = bo.control.grants.forge({});
    bo.control.grants.rotate();
    const after = bo.control.grants.forge({});
    const keys = verificationKeys(await publishedKeyset());
    expect(keys).toHaveLength(2);
    expect((await verifyGrant(before, keys, origin)).ok).toBe(true);
    expect((await verifyGrant(after, keys, origin)).ok).toBe(true);
    expect(readKeyId(after)).toBe(bo.control.grants.currentKid);
  });

  it("gives verification keys only the public members of each listed, unretired key", async () => {
    bo.control.grants.rotate("k-2");
    bo.control.grants.retire("k-2");
    const keyset = await publishedKeyset();
    const keys = verificationKeys(keyset, ["k-elsewhere"]);
    expect(keys.map((k) => k.kid)).toEqual([keyset.keys[0]!.kid]);
    expect(keys[0]).toEqual({ kid: keyset.keys[0]!.kid, origin, jwk: keyset.keys[0]!.jwk });
  });
});

describe("hostile token texts", () => {
  const header = text({ typ: "dorvane-offline-grant+jws", alg: "ES256", kid: "k" });
  const sig = encodeBase64url(new Uint8Array(64));
  const keys = (): VerificationKey[] => [{ kid: "k", origin: "http://127.0.0.1:1", jwk: strangerJwk }];
  let nested = "1";
  for (let i = 0; i < 100_000; i++) nested = `[${nested}]`;

  it.each([
    ["not a text", 42 as unknown as string],
    ["an empty text", ""],
    ["two parts", `${header}.${header}`],
    ["an empty payload", `${header}..${sig}`],
    ["invalid base64url characters", `${header}.a+b/.${sig}`],
    ["a length leaving remainder 1", `${header}.abcde.${sig}`],
    ["white space inside a part", `${header}.ab cd.${sig}`],
    ["a huge token", `${header}.${"A".repeat(MAX_GRANT_TOKEN_LENGTH)}.${sig}`],
    ["invalid UTF-8", `${header}.${encodeBase64url(new Uint8Array([0x7b, 0xff, 0x7d]))}.${sig}`],
    ["an overlong UTF-8 encoding", `${header}.${encodeBase64url(new Uint8Array([0x22, 0xc0, 0xaf, 0x22]))}.${sig}`],
    ["a byte order mark", `${header}.${encodeBase64url(new Uint8Array([0xef, 0xbb, 0xbf, 0x7b, 0x7d]))}.${sig}`],
    ["not JSON", `${header}.${text("{version:1}")}.${sig}`],
    ["JSON with trailing text", `${header}.${text('{"version":1} x')}.${sig}`],
    ["deeply nested JSON", `${header}.${text(`{"a":${nested.slice(0, 40_000)}}`)}.${sig}`],
    ["a JSON array", `${header}.${text([1])}.${sig}`],
    ["a duplicate header member", `${text('{"typ":"dorvane-offline-grant+jws","alg":"ES256","kid":"k","kid":"k"}')}.${text({})}.${sig}`],
    ["a header of wrong types", `${text({ typ: "dorvane-offline-grant+jws", alg: "ES256", kid: 7 })}.${text({})}.${sig}`],
    ["a payload of wrong types", `${header}.${text({ version: "1", credentialEpoch: 1.5 })}.${sig}`],
    ["a signature with padding", `${header}.${text({})}.${sig}==`],
  ])("refuses %s as malformed, without throwing", async (_name, token) => {
    await expect(verifyGrant(token, keys(), "http://127.0.0.1:1")).resolves.toEqual({ ok: false, reason: "malformed" });
  });

  it("answers a failure, never a throw, for key lists of the wrong shape", async () => {
    const token = bo.control.grants.forge({});
    for (const broken of [null, [null], [{ kid: bo.control.grants.currentKid }], "keys"]) {
      const result = await verifyGrant(token, broken as unknown as VerificationKey[], origin);
      expect(result.ok).toBe(false);
    }
  });
});

describe("a Web Crypto that fails", () => {
  it("answers unknown_key when the key will not import and bad_signature when verifying throws", async () => {
    const keys = verificationKeys(await publishedKeyset());
    const token = bo.control.grants.forge({});
    const real = globalThis.crypto.subtle;
    const noImport = { importKey: () => Promise.reject(new Error("no")), verify: real.verify.bind(real) } as unknown as SubtleCrypto;
    const noVerify = { importKey: real.importKey.bind(real), verify: () => Promise.reject(new Error("no")) } as unknown as SubtleCrypto;
    expect(await verifyGrant(token, keys, origin, noImport)).toEqual({ ok: false, reason: "unknown_key" });
    expect(await verifyGrant(token, keys, origin, noVerify)).toEqual({ ok: false, reason: "bad_signature" });
  });
});

describe("keys off the P-256 curve", () => {
  const offCurve: OffCurve[] = ["off-curve-y-plus-one", "off-curve-secp256k1", "off-curve-zero", "off-curve-x-all-ones"];
  // x = p and y = p + y0 (where that fits in 32 bytes) are the point
  // written with coordinates that are not reduced.
  const P = 2n ** 256n - 2n ** 224n + 2n ** 192n + 2n ** 96n - 1n;
  const big = (n: bigint) => encodeBase64url(Uint8Array.from(n.toString(16).padStart(64, "0").match(/../g)!, (h) => parseInt(h, 16)));

  it("takes every generated key and the curve's generator as points of the curve", async () => {
    for (let n = 0; n < 8; n += 1) {
      const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
      const jwk = await crypto.subtle.exportKey("jwk", pair.publicKey);
      expect(isP256Point(jwk.x!, jwk.y!), JSON.stringify(jwk)).toBe(true);
    }
    const gx = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n;
    const gy = 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n;
    expect(isP256Point(big(gx), big(gy))).toBe(true);
    expect(isP256Point(big(gx), big(P - gy))).toBe(true);
  });

  // A point with a small x, so that x + p still fits in 32 bytes: the same
  // point written with an x that is not reduced below p.
  const modPow = (base: bigint, exp: bigint) => {
    let result = 1n;
    for (let b = base % P, e = exp; e > 0n; e >>= 1n, b = (b * b) % P) if (e & 1n) result = (result * b) % P;
    return result;
  };
  const B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn;
  const small = (() => {
    for (let x = 0n; ; x += 1n) {
      const rhs = (((x * x * x - 3n * x + B) % P) + P) % P;
      const y = modPow(rhs, (P + 1n) / 4n); // p = 3 (mod 4)
      if ((y * y) % P === rhs) return { x, y };
    }
  })();

  it("takes a point of small x and refuses it written as x + p, or with y as p - y + p", () => {
    expect(isP256Point(big(small.x), big(small.y))).toBe(true);
    expect(isP256Point(big(small.x + P), big(small.y))).toBe(false);
    if (P - small.y + P < 2n ** 256n) expect(isP256Point(big(small.x), big(P - small.y + P))).toBe(false);
  });

  it.each([
    ["x = p", [big(P), big(1n)]],
    ["y = p", [big(small.x), big(P)]],
    ["a 31-byte x", [encodeBase64url(new Uint8Array(31).fill(1)), big(small.y)]],
    ["a 33-byte y", [big(small.x), encodeBase64url(new Uint8Array(33).fill(1))]],
    ["an x that is not base64url", ["*".repeat(43), big(small.y)]],
  ])("refuses %s", (_name, [x, y]) => {
    expect(isP256Point(x!, y!)).toBe(false);
  });

  // An engine that imports any point, as WebKitGTK does, must still give
  // the answer of one that refuses it.
  const lenient = {
    importKey: () => Promise.resolve({} as CryptoKey),
    verify: () => Promise.resolve(false),
  } as unknown as SubtleCrypto;

  it.each(offCurve)("%s is an unknown key, with Node's Web Crypto and with one that imports anything", async (change) => {
    const keys = verificationKeys(await publishedKeyset());
    const token = bo.control.grants.forge({});
    const moved = keys.map((k) => ({ ...k, jwk: offCurveJwk(change, k.jwk) }));
    expect(isP256Point(moved[0]!.jwk.x, moved[0]!.jwk.y)).toBe(false);
    expect(await verifyGrant(token, moved, origin)).toEqual({ ok: false, reason: "unknown_key" });
    expect(await verifyGrant(token, moved, origin, lenient)).toEqual({ ok: false, reason: "unknown_key" });
  });
});

describe("reading the key id of a token", () => {
  it.each([
    ["an empty first part", ".x.y", GRANT_HEADER_MISSING],
    ["an empty text", "", GRANT_HEADER_MISSING],
    ["a header without kid", `${text({ typ: "t" })}.x.y`, GRANT_KEY_ID_MISSING],
    ["an empty kid", `${text({ kid: "" })}.x.y`, GRANT_KEY_ID_MISSING],
    ["a kid that is not a text", `${text({ kid: 7 })}.x.y`, GRANT_KEY_ID_MISSING],
    ["a header that is not JSON", `${text("kid")}.x.y`, GRANT_KEY_ID_MISSING],
    ["a header that is not base64url", "a*b.x.y", GRANT_KEY_ID_MISSING],
  ])("fails for %s", (_name, token, message) => {
    expect(() => readKeyId(token)).toThrow(message);
  });

  it("reads the kid without the canonical check", () => {
    const part = text({ kid: "k-1" });
    // A header part whose last character carries unused bits still names its key.
    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const lenient = part.length % 4 === 0 ? part : part.slice(0, -1) + alphabet[alphabet.indexOf(part.at(-1)!) | 1];
    expect(readKeyId(`${lenient}.x.y`)).toBe("k-1");
    expect(readKeyId(bo.control.grants.forge({ kid: "k-x" }))).toBe("k-x");
  });
});
