import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createPublicKey, generateKeyPairSync, verify } from "node:crypto";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const keyset = (key: string | null = API_KEY) =>
  fetch(`${bo.url}/station/grants/v1/keyset`, { headers: key === null ? {} : { "x-api-key": key } });

const control = async (method: string, path: string, body?: unknown) => {
  const res = await fetch(`${bo.url}/__control${path}`, {
    method,
    headers: { "x-control-token": bo.controlToken },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  return { status: res.status, body: (await res.json()) as any };
};

const parts = (token: string) => token.split(".");
const json = (part: string) => JSON.parse(Buffer.from(part, "base64url").toString("utf8"));

function verifiesWith(token: string, jwk: object): boolean {
  const [h, p, s] = parts(token) as [string, string, string];
  const key = createPublicKey({ key: jwk as any, format: "jwk" });
  return verify("sha256", Buffer.from(`${h}.${p}`), { key, dsaEncoding: "ieee-p1363" }, Buffer.from(s, "base64url"));
}

describe("offline grant keyset", () => {
  it("answers the keyset of the configured origin to a station", async () => {
    const res = await keyset();
    expect(res.status).toBe(200);
    const body = (await res.json()) as any;
    expect(body).toMatchObject({ protocol: "offline-grants-v1", origin: new URL(bo.url).origin, retiredKids: [] });
    expect(body.keys).toHaveLength(1);
    expect(Object.keys(body.keys[0].jwk).sort()).toEqual(["alg", "crv", "kty", "use", "x", "y"]);
  });

  it("refuses a caller without a station credential", async () => {
    const res = await keyset(null);
    expect(res.status).toBe(401);
  });

  it("answers a denial on demand, and the keyset again when it is lifted", async () => {
    await control("POST", "/grants/keyset-denial", { reason: "policy_not_configured" });
    expect(await (await keyset()).json()).toEqual({ status: "denied", reason: "policy_not_configured" });
    await control("POST", "/grants/keyset-denial", { reason: null });
    expect(await (await keyset()).json()).toMatchObject({ protocol: "offline-grants-v1" });
  });

  it("rotates to a new signing key and retires old ones", async () => {
    const first = bo.control.grants.currentKid;
    const { body: rotated } = await control("POST", "/grants/rotate", {});
    expect(rotated.kid).not.toBe(first);
    const { body: afterRetire } = await control("POST", "/grants/retire", { kid: first });
    expect(afterRetire.retiredKids).toEqual([first]);
    expect(afterRetire.keys.map((k: any) => k.kid)).toEqual([first, rotated.kid]);
    const { body: removed } = await control("POST", "/grants/retire", { kid: first, remove: true });
    expect(removed.keys.map((k: any) => k.kid)).toEqual([rotated.kid]);
    expect(removed.revision).not.toBe(afterRetire.revision);
    expect((await control("POST", "/grants/retire", { kid: "nobody" })).status).toBe(400);
  });

  it("starts again from its first key after a reset", async () => {
    const first = bo.control.grants.currentKid;
    bo.control.grants.rotate();
    await bo.control.reset();
    expect(bo.control.grants.keyset().keys.map((k) => k.kid)).toEqual([first]);
  });
});

describe("offline grant signing and forging", () => {
  it("signs device and task grants with raw 64-byte ES256 signatures under the current key", async () => {
    const ks = bo.control.grants.keyset();
    for (const grant of ["device", "task"] as const) {
      const { body } = await control("POST", "/grants/sign", { grant, payload: { deviceId: "device-1" } });
      const [h, p, s] = parts(body.token) as [string, string, string];
      expect(json(h)).toEqual({ typ: "dorvane-offline-grant+jws", alg: "ES256", kid: ks.keys[0]!.kid });
      expect(json(p)).toMatchObject({ version: 1, kindOfGrant: grant, issuer: ks.origin });
      expect(Buffer.from(s, "base64url")).toHaveLength(64);
      expect(verifiesWith(body.token, ks.keys[0]!.jwk)).toBe(true);
    }
  });

  it.each([
    ["a DER signature", { signature: "der" }, (t: string) => Buffer.from(parts(t)[2]!, "base64url").length !== 64],
    ["an extra signature byte", { signature: "extra-byte" }, (t: string) => Buffer.from(parts(t)[2]!, "base64url").length === 65],
    ["an empty signature", { signature: "empty" }, (t: string) => parts(t)[2] === ""],
    ["a fourth part", { extraPart: true }, (t: string) => parts(t).length === 4],
    ["padding", { encoding: "padded" }, (t: string) => parts(t)[1]!.endsWith("=")],
    ["another type header", { header: { typ: "JWT" } }, (t: string) => json(parts(t)[0]!).typ === "JWT"],
    ["alg none", { header: { alg: "none" } }, (t: string) => json(parts(t)[0]!).alg === "none"],
    ["a header without kid", { header: { kid: null } }, (t: string) => !("kid" in json(parts(t)[0]!))],
    ["a raw payload text", { payloadJson: '{"a":1,"a":2}' }, (t: string) => Buffer.from(parts(t)[1]!, "base64url").toString() === '{"a":1,"a":2}'],
  ])("forges a token with %s", async (_name, options, check) => {
    const { status, body } = await control("POST", "/grants/forge", options);
    expect(status).toBe(200);
    expect(check(body.token)).toBe(true);
  });

  it.each([
    ["a flipped signature bit", { signature: "flip-bit" }],
    ["a stranger's key", { signer: "stranger" }],
    ["a payload changed after signing", { tamperPayload: { capabilities: ["shift.start.v1", "inventory.start.v1", "pickup.start.v1"] } }],
  ])("forges a token whose signature does not verify: %s", async (_name, options) => {
    const { body } = await control("POST", "/grants/forge", options);
    expect(verifiesWith(body.token, bo.control.grants.keyset().keys[0]!.jwk)).toBe(false);
  });

  it("sets unused bits in the signature's last character", async () => {
    const good = bo.control.grants.forge({});
    const bad = bo.control.grants.forge({ encoding: "nonzero-bits" });
    const sig = parts(bad)[2]!;
    expect(Buffer.from(sig, "base64url").toString("base64url")).not.toBe(sig);
    expect(parts(good)[2]!.length).toBe(sig.length);
  });

  it("takes its first key from outside and names it by its public key", async () => {
    const { privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
    const pem = privateKey.export({ format: "pem", type: "pkcs8" }).toString();
    const jwk = JSON.stringify(privateKey.export({ format: "jwk" }));
    const a = await startBackoffice({ grantSigningKey: pem });
    const b = await startBackoffice({ grantSigningKey: jwk });
    try {
      expect(a.control.grants.currentKid).toBe(b.control.grants.currentKid);
      expect(a.control.grants.keyset().keys[0]!.jwk.x).toBe(b.control.grants.keyset().keys[0]!.jwk.x);
    } finally {
      await a.close();
      await b.close();
    }
    await expect(startBackoffice({ grantSigningKey: "not a key" })).rejects.toThrow();
  });

  it("makes a fresh key for every start without one", async () => {
    const other = await startBackoffice();
    try {
      expect(other.control.grants.currentKid).not.toBe(bo.control.grants.currentKid);
    } finally {
      await other.close();
    }
  });
});
