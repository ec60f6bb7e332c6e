import { describe, expect, it } from "vitest";
import { decodeBase64url, encodeBase64url, INVALID_BASE64URL, NONCANONICAL_BASE64URL } from "./base64url";
import { MAX_JSON_DEPTH, parseStrictJson } from "./strictJson";
import { grantKeysetSchema, parseGrantPayload } from "./schemas";

const bytes = (...b: number[]) => new Uint8Array(b);

describe("canonical base64url", () => {
  it.each([
    ["", INVALID_BASE64URL],
    ["A", INVALID_BASE64URL],
    ["AAAAA", INVALID_BASE64URL],
    ["AA==", INVALID_BASE64URL],
    ["A+A/", INVALID_BASE64URL],
    ["AA AA", INVALID_BASE64URL],
    ["ÿÿÿÿ", INVALID_BASE64URL],
    ["AB", NONCANONICAL_BASE64URL],
    ["AAB", NONCANONICAL_BASE64URL],
    ["_-_B", null],
  ])("%j", (text, error) => {
    if (error === null) expect(encodeBase64url(decodeBase64url(text))).toBe(text);
    else expect(() => decodeBase64url(text)).toThrow(error);
  });

  it.each([
    [bytes(), ""],
    [bytes(0xfb), "-w"],
    [bytes(0xff, 0xff), "__8"],
    [bytes(0, 1, 2), "AAEC"],
    [bytes(0xde, 0xad, 0xbe, 0xef), "3q2-7w"],
  ])("encodes %j as %j and back", (data, text) => {
    expect(encodeBase64url(data)).toBe(text);
    if (text !== "") expect(decodeBase64url(text)).toEqual(data);
  });
});

describe("strict JSON", () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    [' [1, "x", true, false, null, -0.5e2] ', [1, "x", true, false, null, -50]],
    ['{"a":{"b":[]}, "c":"\\u00e9\\n"}', { a: { b: [] }, c: "é\n" }],
    ['{"__proto__":1}', JSON.parse('{"__proto__":1}')],
  ])("reads %s", (text, value) => {
    const parsed = parseStrictJson(text);
    expect(parsed).toEqual(value);
  });

  it("keeps a member named __proto__ as a plain member", () => {
    const parsed = parseStrictJson('{"__proto__":{"polluted":true}}') as Record<string, unknown>;
    expect(Object.keys(parsed)).toEqual(["__proto__"]);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it.each([
    ['{"a":1,"a":1}', "Duplicate JSON member"],
    ['{"a":{"b":1,"b":2}}', "Duplicate JSON member"],
    ['{"a":1,"\\u0061":2}', "Duplicate JSON member"],
    ["", "Invalid JSON"],
    ["{", "Invalid JSON"],
    ["{'a':1}", "Invalid JSON"],
    ['{"a":1,}', "Invalid JSON"],
    ["[1,]", "Invalid JSON"],
    ["01", "Invalid JSON"],
    ["1.", "Invalid JSON"],
    ["NaN", "Invalid JSON"],
    ["1e999", "Invalid JSON"],
    ['"\t"', "Invalid JSON"],
    ['"\\x"', "Invalid JSON"],
    ["tru", "Invalid JSON"],
    ["{} {}", "Invalid JSON"],
    ["[".repeat(MAX_JSON_DEPTH + 2) + "]".repeat(MAX_JSON_DEPTH + 2), "JSON nested too deeply"],
    ["[".repeat(200_000), "JSON nested too deeply"],
  ])("refuses %j", (text, error) => {
    expect(() => parseStrictJson(text)).toThrow(error);
  });
});

const owner = { tenantId: "t", deviceId: "d", kind: "station", credentialEpoch: 1 };
const common = {
  ...owner,
  version: 1,
  issuer: "http://127.0.0.1:8787",
  grantId: "g",
  entitlementRevision: "e",
  policyRevision: "p",
  issuedAt: 1_000,
  notBefore: 1_000,
};
const device = { ...common, kindOfGrant: "device", startNotAfter: 2_000, capabilities: ["shift.start.v1"] };
const task = {
  ...common,
  kindOfGrant: "task",
  taskKind: "shift",
  taskId: "task-1",
  snapshotDigest: "digest",
  completeNotAfter: 2_000,
  eventTypes: ["shift.scan.v1"],
  budget: [{ id: "shift.scan.v1:units", unit: "unit", maximum: 10 }],
};

describe("grant payloads", () => {
  it.each([
    ["a device grant", device],
    ["a task grant", task],
    ["a kiosk pickup task", { ...task, kind: "kiosk", taskKind: "pickup", eventTypes: ["pickup.complete.v1"] }],
    ["the largest safe times", { ...device, issuedAt: 0, notBefore: 0, startNotAfter: Number.MAX_SAFE_INTEGER }],
    ["a budget maximum of 0", { ...task, budget: [{ id: "x", unit: "event", maximum: 0 }] }],
  ])("accepts %s", (_name, payload) => {
    expect(parseGrantPayload(payload)).toMatchObject({ ok: true, grant: payload });
  });

  it.each([
    ["notBefore before issuedAt", { ...device, issuedAt: 1_001 }, "Invalid grant time ordering"],
    ["notBefore at startNotAfter", { ...device, notBefore: 2_000 }, "Invalid grant time ordering"],
    ["notBefore at completeNotAfter", { ...task, notBefore: 2_000 }, "Invalid grant time ordering"],
    ["a capability twice", { ...device, capabilities: ["shift.start.v1", "shift.start.v1"] }, "Duplicate capability"],
    ["a kiosk with shift.start.v1", { ...device, kind: "kiosk" }, "Incompatible device capability"],
    ["a handheld with pickup.start.v1", { ...device, kind: "handheld", capabilities: ["pickup.start.v1"] }, "Incompatible device capability"],
    ["a budget id twice", { ...task, budget: [task.budget[0], task.budget[0]] }, "Duplicate budget ID"],
    ["an event type twice", { ...task, eventTypes: ["shift.scan.v1", "shift.scan.v1"] }, "Duplicate event type"],
    ["a kiosk shift task", { ...task, kind: "kiosk" }, "Incompatible device task"],
    ["a station pickup task", { ...task, taskKind: "pickup", eventTypes: ["pickup.complete.v1"] }, "Incompatible device task"],
    ["a shift task with inventory events", { ...task, eventTypes: ["inventory.scan.v1"] }, "Incompatible task event"],
  ])("refuses %s with its rule", (_name, payload, error) => {
    expect(parseGrantPayload(payload)).toEqual({ ok: false, error });
  });

  it.each([
    ["version 2", { ...device, version: 2 }],
    ["credentialEpoch 0", { ...device, credentialEpoch: 0 }],
    ["credentialEpoch above 2^53-1", { ...device, credentialEpoch: 2 ** 53 }],
    ["a fractional time", { ...device, notBefore: 1_000.5 }],
    ["a negative time", { ...device, issuedAt: -1 }],
    ["a time given as text", { ...device, issuedAt: "1000" }],
    ["an empty issuer", { ...device, issuer: "" }],
    ["an unknown kind", { ...device, kind: "tablet" }],
    ["an unknown kindOfGrant", { ...device, kindOfGrant: "other" }],
    ["an unknown capability", { ...device, capabilities: ["print.start.v1"] }],
    ["no capabilities", { ...device, capabilities: [] }],
    ["an unknown member", { ...device, extra: 1 }],
    ["a device member on a task", { ...task, startNotAfter: 2_000 }],
    ["an unknown event type", { ...task, eventTypes: ["shift.dance.v1"] }],
    ["no budget", { ...task, budget: [] }],
    ["a budget line with an unknown unit", { ...task, budget: [{ id: "x", unit: "kg", maximum: 1 }] }],
    ["a budget line with an unknown member", { ...task, budget: [{ id: "x", unit: "event", maximum: 1, extra: 0 }] }],
    ["a negative budget maximum", { ...task, budget: [{ id: "x", unit: "event", maximum: -1 }] }],
    ["null", null],
    ["a list", [device]],
    ["a text", "grant"],
  ])("refuses %s", (_name, payload) => {
    const result = parseGrantPayload(payload);
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.error).not.toBe("");
  });
});

const jwk = { kty: "EC", crv: "P-256", x: "A".repeat(43), y: "B".repeat(43) };
const keyset = { protocol: "offline-grants-v1", origin: "https://grants.example:8443", revision: "r1", keys: [{ kid: "k1", jwk }], retiredKids: [] };

describe("grant keysets", () => {
  it.each([
    ["a keyset", keyset],
    ["plain http with a port", { ...keyset, origin: "http://127.0.0.1:8787" }],
    ["a JWK with alg and use", { ...keyset, keys: [{ kid: "k1", jwk: { ...jwk, alg: "ES256", use: "sig" } }] }],
    ["64 keys and 64 retired kids", { ...keyset, keys: Array.from({ length: 64 }, (_, i) => ({ kid: `k${i}`, jwk })), retiredKids: Array.from({ length: 64 }, (_, i) => `r${i}`) }],
  ])("accepts %s", (_name, value) => {
    expect(grantKeysetSchema.safeParse(value).success).toBe(true);
  });

  it.each([
    ["another protocol", { ...keyset, protocol: "offline-grants-v2" }],
    ["an origin with a trailing slash", { ...keyset, origin: "https://grants.example:8443/" }],
    ["an origin with a path", { ...keyset, origin: "https://grants.example/x" }],
    ["an origin with the default port spelled out", { ...keyset, origin: "https://grants.example:443" }],
    ["an origin in upper case", { ...keyset, origin: "https://GRANTS.example" }],
    ["another scheme", { ...keyset, origin: "ftp://grants.example" }],
    ["an opaque origin", { ...keyset, origin: "null" }],
    ["an empty revision", { ...keyset, revision: "" }],
    ["a revision of 257 characters", { ...keyset, revision: "r".repeat(257) }],
    ["no keys", { ...keyset, keys: [] }],
    ["65 keys", { ...keyset, keys: Array.from({ length: 65 }, (_, i) => ({ kid: `k${i}`, jwk })) }],
    ["a kid twice", { ...keyset, keys: [{ kid: "k1", jwk }, { kid: "k1", jwk }] }],
    ["a kid of 129 characters", { ...keyset, keys: [{ kid: "k".repeat(129), jwk }] }],
    ["a retired kid twice", { ...keyset, retiredKids: ["a", "a"] }],
    ["an empty retired kid", { ...keyset, retiredKids: [""] }],
    ["65 retired kids", { ...keyset, retiredKids: Array.from({ length: 65 }, (_, i) => `r${i}`) }],
    ["an RSA key", { ...keyset, keys: [{ kid: "k1", jwk: { ...jwk, kty: "RSA" } }] }],
    ["a private member", { ...keyset, keys: [{ kid: "k1", jwk: { ...jwk, d: "A".repeat(43) } }] }],
    ["a short x", { ...keyset, keys: [{ kid: "k1", jwk: { ...jwk, x: "A".repeat(42) } }] }],
    ["alg ES384", { ...keyset, keys: [{ kid: "k1", jwk: { ...jwk, alg: "ES384" } }] }],
    ["use enc", { ...keyset, keys: [{ kid: "k1", jwk: { ...jwk, use: "enc" } }] }],
    ["an unknown member", { ...keyset, extra: true }],
    ["no retiredKids", { protocol: keyset.protocol, origin: keyset.origin, revision: "r", keys: keyset.keys }],
  ])("refuses %s", (_name, value) => {
    expect(grantKeysetSchema.safeParse(value).success).toBe(false);
  });
});
