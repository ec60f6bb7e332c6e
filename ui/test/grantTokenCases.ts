// Grant tokens made by the real back-office test server, each with the
// verification result a station must reach. Shared by the unit tests (Node's
// Web Crypto), the browser test (Chromium's) and the station window's.
import { decodeBase64url, encodeBase64url } from "../src/link/grants/base64url";
import { grantKeysetSchema } from "../src/link/grants/schemas";
import { verificationKeys, type GrantVerificationFailure, type VerificationKey } from "../src/link/grants/verify";

export type KeysChange = "retire-locally" | "other-origin" | "duplicate-kid" | OffCurve;

/** The published key's point moved off the P-256 curve, the kid kept. */
export type OffCurve = "off-curve-y-plus-one" | "off-curve-secp256k1" | "off-curve-zero" | "off-curve-x-all-ones";

export interface GrantTokenCase {
  name: string;
  /** Control calls (path under /__control, body) made before the token. */
  prepare?: Array<[string, unknown]>;
  /** Options of POST /__control/grants/forge. */
  forge: Record<string, unknown>;
  /** How the station's key list differs from the published keyset. */
  keys?: KeysChange;
  expected: "ok" | GrantVerificationFailure;
}

const kiosk = { kind: "kiosk" };

export const GRANT_TOKEN_CASES: GrantTokenCase[] = [
  { name: "a valid device grant", forge: { grant: "device" }, expected: "ok" },
  { name: "a valid task grant", forge: { grant: "task" }, expected: "ok" },
  { name: "a kiosk pickup grant", forge: { grant: "device", payload: { ...kiosk, capabilities: ["pickup.start.v1"] } }, expected: "ok" },
  { name: "issuedAt equal to notBefore", forge: { payload: { issuedAt: 5_000, notBefore: 5_000, startNotAfter: 9_000 } }, expected: "ok" },
  { name: "another typ", forge: { header: { typ: "JWT" } }, expected: "malformed" },
  { name: "alg ES384", forge: { header: { alg: "ES384" } }, expected: "malformed" },
  { name: "alg none", forge: { header: { alg: "none" } }, expected: "malformed" },
  { name: "alg none without a signature", forge: { header: { alg: "none" }, signature: "empty" }, expected: "malformed" },
  { name: "an extra header key", forge: { header: { cty: "json" } }, expected: "malformed" },
  { name: "a header without kid", forge: { header: { kid: null } }, expected: "malformed" },
  { name: "version 2", forge: { payload: { version: 2 } }, expected: "malformed" },
  { name: "credentialEpoch 0", forge: { payload: { credentialEpoch: 0 } }, expected: "malformed" },
  { name: "an extra payload key", forge: { payload: { note: "x" } }, expected: "malformed" },
  { name: "a duplicate payload member", forge: { payloadJson: '{"version":1,"version":1}' }, expected: "malformed" },
  { name: "'=' padding", forge: { encoding: "padded" }, expected: "malformed" },
  { name: "a last character with non-zero unused bits", forge: { encoding: "nonzero-bits" }, expected: "malformed" },
  { name: "a fourth part", forge: { extraPart: true }, expected: "malformed" },
  { name: "an empty signature", forge: { signature: "empty" }, expected: "malformed" },
  { name: "a kiosk grant with shift.start.v1", forge: { payload: { ...kiosk, capabilities: ["shift.start.v1"] } }, expected: "malformed" },
  { name: "a station grant with pickup.start.v1", forge: { payload: { capabilities: ["pickup.start.v1"] } }, expected: "malformed" },
  { name: "a station task grant of kind pickup", forge: { grant: "task", payload: { taskKind: "pickup", eventTypes: ["pickup.complete.v1"] } }, expected: "malformed" },
  { name: "a shift task with inventory.scan.v1", forge: { grant: "task", payload: { eventTypes: ["shift.scan.v1", "inventory.scan.v1"] } }, expected: "malformed" },
  { name: "notBefore equal to startNotAfter", forge: { payload: { issuedAt: 5_000, notBefore: 9_000, startNotAfter: 9_000 } }, expected: "malformed" },
  { name: "a 65-byte signature", forge: { signature: "extra-byte" }, expected: "bad_signature" },
  { name: "a 65-byte signature under an unknown kid", forge: { signature: "extra-byte", kid: "k-nobody" }, expected: "bad_signature" },
  { name: "a DER signature", forge: { signature: "der" }, expected: "bad_signature" },
  { name: "a flipped signature bit", forge: { signature: "flip-bit" }, expected: "bad_signature" },
  { name: "a payload changed after signing", forge: { tamperPayload: { grantId: "another" } }, expected: "bad_signature" },
  { name: "a key of no keyset under the current kid", forge: { signer: "stranger" }, expected: "bad_signature" },
  { name: "a kid not in the keyset", forge: { kid: "k-nobody" }, expected: "unknown_key" },
  {
    name: "a kid the keyset retires",
    prepare: [["/grants/rotate", { kid: "k-old" }], ["/grants/rotate", { kid: "k-new" }], ["/grants/retire", { kid: "k-old" }]],
    forge: { kid: "k-old" },
    expected: "unknown_key",
  },
  { name: "a kid retired locally", forge: {}, keys: "retire-locally", expected: "unknown_key" },
  { name: "two keys with one kid for the origin", forge: {}, keys: "duplicate-kid", expected: "unknown_key" },
  { name: "a key whose y is one more than its point's", forge: {}, keys: "off-curve-y-plus-one", expected: "unknown_key" },
  { name: "a key that is a secp256k1 point", forge: {}, keys: "off-curve-secp256k1", expected: "unknown_key" },
  { name: "a key at (0, 0)", forge: {}, keys: "off-curve-zero", expected: "unknown_key" },
  { name: "a key whose x is 2^256-1", forge: {}, keys: "off-curve-x-all-ones", expected: "unknown_key" },
  { name: "an issuer with a trailing slash", forge: { payload: { issuer: "ORIGIN/" } }, expected: "wrong_origin" },
  { name: "a kid listed only under another origin", forge: {}, keys: "other-origin", expected: "wrong_origin" },
];

const coordinateOf = (text: string) => BigInt(`0x${[...decodeBase64url(text)].map((b) => b.toString(16).padStart(2, "0")).join("")}`);
const coordinateText = (value: bigint) =>
  encodeBase64url(Uint8Array.from((value % 2n ** 256n).toString(16).padStart(64, "0").match(/../g)!, (h) => parseInt(h, 16)));

// The generator of secp256k1: a point of another curve whose coordinates
// are both below P-256's prime.
const SECP256K1_G = {
  x: 0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798n,
  y: 0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8n,
};

/** The JWK of a key moved off the curve as the change says. */
export function offCurveJwk(change: OffCurve, jwk: VerificationKey["jwk"]): VerificationKey["jwk"] {
  switch (change) {
    case "off-curve-y-plus-one":
      return { ...jwk, y: coordinateText(coordinateOf(jwk.y) + 1n) };
    case "off-curve-secp256k1":
      return { ...jwk, x: coordinateText(SECP256K1_G.x), y: coordinateText(SECP256K1_G.y) };
    case "off-curve-zero":
      return { ...jwk, x: coordinateText(0n), y: coordinateText(0n) };
    case "off-curve-x-all-ones":
      return { ...jwk, x: coordinateText(2n ** 256n - 1n) };
  }
}

/** The station's key list for a case, from the verification keys of the published keyset. */
export function keysFor(change: KeysChange | undefined, keys: VerificationKey[], strangerJwk: VerificationKey["jwk"]): VerificationKey[] {
  switch (change) {
    case "off-curve-y-plus-one":
    case "off-curve-secp256k1":
    case "off-curve-zero":
    case "off-curve-x-all-ones":
      return keys.map((k) => ({ ...k, jwk: offCurveJwk(change, k.jwk) }));
    case "other-origin":
      return keys.map((k) => ({ ...k, origin: "https://other.example" }));
    case "duplicate-kid":
      return [...keys, ...keys.map((k) => ({ ...k, jwk: strangerJwk }))];
    default:
      return keys;
  }
}

/** Makes the case's token on a running test server; "ORIGIN" in an issuer stands for the server's origin. */
export async function forgeCase(serverUrl: string, controlToken: string, c: GrantTokenCase): Promise<string> {
  const call = async (path: string, body: unknown) => {
    const res = await fetch(`${serverUrl}/__control${path}`, {
      method: "POST",
      headers: { "x-control-token": controlToken },
      body: JSON.stringify(body),
    });
    const answer = (await res.json()) as { token?: string; message?: string };
    if (!res.ok) throw new Error(`control ${path}: ${answer.message ?? res.status}`);
    return answer;
  };
  for (const [path, body] of c.prepare ?? []) await call(path, body);
  const origin = new URL(serverUrl).origin;
  const forge = JSON.parse(JSON.stringify(c.forge).replaceAll('"ORIGIN/"', JSON.stringify(`${origin}/`)));
  const { token } = await call("/grants/forge", forge);
  return token!;
}

export interface CaseInput {
  name: string;
  token: string;
  keys: VerificationKey[];
  expected: string;
}

/** Every case's token and key list, made on a running test server; `reset` runs before each case. */
export async function caseInputs(serverUrl: string, controlToken: string, apiKey: string, reset: () => Promise<void>): Promise<CaseInput[]> {
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const stranger = await crypto.subtle.exportKey("jwk", pair.publicKey);
  const strangerJwk: VerificationKey["jwk"] = { kty: "EC", crv: "P-256", x: stranger.x!, y: stranger.y! };
  const inputs: CaseInput[] = [];
  for (const c of GRANT_TOKEN_CASES) {
    await reset();
    const token = await forgeCase(serverUrl, controlToken, c);
    const res = await fetch(`${serverUrl}/station/grants/v1/keyset`, { headers: { "x-api-key": apiKey } });
    const keyset = grantKeysetSchema.parse(await res.json());
    const retired = c.keys === "retire-locally" ? keyset.keys.map((k) => k.kid) : [];
    inputs.push({ name: c.name, token, keys: keysFor(c.keys, verificationKeys(keyset, retired), strangerJwk), expected: c.expected });
  }
  return inputs;
}
