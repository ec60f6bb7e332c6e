import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, sign, type KeyObject } from "node:crypto";
import type { BackofficeState } from "./state.js";
import type { Reply } from "./http.js";

// The server's side of offline grants: ES256 signing keys (made at start,
// or one given from outside; never built in), the keyset it publishes for
// its origin, key rotation and retirement, and a forger that makes the bad
// tokens a station must refuse.

export const GRANT_TOKEN_TYPE = "dorvane-offline-grant+jws";
export const GRANT_PROTOCOL = "offline-grants-v1";

export interface GrantSigningKey {
  kid: string;
  privateKey: KeyObject;
  publicJwk: { kty: "EC"; crv: "P-256"; x: string; y: string };
}

export type GrantKind = "device" | "task";

export interface GrantOwnerFields {
  tenantId: string;
  deviceId: string;
  kind: "station" | "handheld" | "kiosk";
  credentialEpoch: number;
}

/** How a forged token differs from a good one. */
export interface ForgeOptions {
  /** The payload template; "device" unless told. */
  grant?: GrantKind;
  /** Members set over the template; a member given as null is left out. */
  payload?: Record<string, unknown>;
  /** Members set over the good header; a member given as null is left out. */
  header?: Record<string, unknown>;
  /** The header's or payload's JSON text as given (duplicate members and the like). */
  headerJson?: string;
  payloadJson?: string;
  /** The key id in the header; signs with that key when this server holds it. */
  kid?: string;
  /** "stranger": a key of nobody's keyset, under the header's kid. */
  signer?: "keyset" | "stranger";
  /** The signature as sent. */
  signature?: "p1363" | "der" | "empty" | "extra-byte" | "flip-bit";
  /** A payload replacing the signed one after signing. */
  tamperPayload?: Record<string, unknown>;
  /** "padded": "=" padding on the payload; "nonzero-bits": the signature's last character keeps unused bits. */
  encoding?: "canonical" | "padded" | "nonzero-bits";
  /** A fourth part after the signature. */
  extraPart?: boolean;
}

const b64 = (data: Buffer | string) => Buffer.from(data).toString("base64url");

function keyIdOf(jwk: { x: string; y: string }): string {
  return "k-" + createHash("sha256").update(`${jwk.x}.${jwk.y}`).digest("base64url").slice(0, 16);
}

function signingKey(privateKey: KeyObject, kid?: string): GrantSigningKey {
  const jwk = createPublicKey(privateKey).export({ format: "jwk" }) as { kty: string; crv: string; x: string; y: string };
  if (jwk.kty !== "EC" || jwk.crv !== "P-256") throw new Error("grant signing key must be an EC P-256 key");
  const publicJwk = { kty: "EC" as const, crv: "P-256" as const, x: jwk.x, y: jwk.y };
  return { kid: kid ?? keyIdOf(publicJwk), privateKey, publicJwk };
}

export function newGrantSigningKey(kid?: string): GrantSigningKey {
  return signingKey(generateKeyPairSync("ec", { namedCurve: "P-256" }).privateKey, kid);
}

/** A signing key from outside: PKCS#8 PEM text or a private JWK as JSON. */
export function grantSigningKeyFrom(text: string, kid?: string): GrantSigningKey {
  const trimmed = text.trim();
  const privateKey = trimmed.startsWith("{")
    ? createPrivateKey({ key: JSON.parse(trimmed) as import("node:crypto").JsonWebKey, format: "jwk" })
    : createPrivateKey(trimmed);
  return signingKey(privateKey, kid);
}

export class GrantBook {
  /** Keys the keyset lists, oldest first; the last one signs. */
  private keys: GrantSigningKey[] = [];
  private retired: string[] = [];
  private revision = 1;
  private denial: string | null = null;
  private readonly initialKey: GrantSigningKey;
  /** The origin the keyset and grants name: the station's configured server origin. */
  origin = "";

  constructor(
    private readonly now: () => number,
    initialKey?: GrantSigningKey,
  ) {
    this.initialKey = initialKey ?? newGrantSigningKey();
    this.keys = [this.initialKey];
  }

  get currentKid(): string {
    return this.keys[this.keys.length - 1]!.kid;
  }

  /** Back to the key of the start, nothing retired, keyset answered. */
  reset(): void {
    this.keys = [this.initialKey];
    this.retired = [];
    this.denial = null;
    this.revision++;
  }

  /** A new key signs from now on; the old ones stay listed. */
  rotate(kid?: string): string {
    const key = newGrantSigningKey(kid);
    if (this.keys.some((k) => k.kid === key.kid)) throw new Error(`key id ${key.kid} is already listed`);
    this.keys.push(key);
    this.revision++;
    return key.kid;
  }

  /** Lists the kid as retired; with `remove`, its key also leaves the keyset. */
  retire(kid: string, options: { remove?: boolean } = {}): void {
    if (!this.keys.some((k) => k.kid === kid)) throw new Error(`unknown key id ${kid}`);
    if (!this.retired.includes(kid)) this.retired.push(kid);
    if (options.remove) {
      if (this.keys.length === 1) throw new Error("the keyset keeps at least one key");
      this.keys = this.keys.filter((k) => k.kid !== kid);
    }
    this.revision++;
  }

  /** Makes the keyset call answer {status: "denied", reason}; null answers the keyset again. */
  denyKeyset(reason: string | null): void {
    this.denial = reason;
  }

  keyset() {
    return {
      protocol: GRANT_PROTOCOL,
      origin: this.origin,
      revision: `r${this.revision}`,
      keys: this.keys.map((k) => ({ kid: k.kid, jwk: { ...k.publicJwk, alg: "ES256", use: "sig" } })),
      retiredKids: [...this.retired],
    };
  }

  keysetAnswer(): unknown {
    return this.denial === null ? this.keyset() : { status: "denied", reason: this.denial };
  }

  /** A good payload of the kind, valid from the server's now for eight hours. */
  template(grant: GrantKind, owner: Partial<GrantOwnerFields> = {}): Record<string, unknown> {
    const now = this.now();
    const common = {
      version: 1,
      tenantId: owner.tenantId ?? "tenant-1",
      deviceId: owner.deviceId ?? "device-1",
      kind: owner.kind ?? "station",
      credentialEpoch: owner.credentialEpoch ?? 1,
      issuer: this.origin,
      grantId: `grant-${now}-${Math.random().toString(36).slice(2, 10)}`,
      entitlementRevision: "e1",
      policyRevision: "p1",
      issuedAt: now,
      notBefore: now,
    };
    const end = now + 8 * 3600_000;
    if (grant === "device") {
      return { ...common, kindOfGrant: "device", startNotAfter: end, capabilities: ["shift.start.v1", "inventory.start.v1"] };
    }
    return {
      ...common,
      kindOfGrant: "task",
      taskKind: "shift",
      taskId: "00000000-0000-4000-8000-000000000001",
      snapshotDigest: "0".repeat(64),
      completeNotAfter: end,
      eventTypes: ["shift.scan.v1", "shift.close.v1"],
      budget: [
        { id: "shift.scan.v1:events", unit: "event", maximum: 1000 },
        { id: "shift.scan.v1:units", unit: "unit", maximum: 1000 },
        { id: "shift.close.v1:events", unit: "event", maximum: 1 },
      ],
    };
  }

  /** A good token over the payload (a template of the kind, with members set over it). */
  sign(grant: GrantKind, payload: Record<string, unknown> = {}): string {
    return this.forge({ grant, payload });
  }

  forge(options: ForgeOptions = {}): string {
    const payload = merge(this.template(options.grant ?? "device", ownerOf(options.payload)), options.payload);
    const kid = options.kid ?? this.currentKid;
    const header = merge({ typ: GRANT_TOKEN_TYPE, alg: "ES256", kid }, options.header);
    const headerPart = b64(options.headerJson ?? JSON.stringify(header));
    let payloadPart = b64(options.payloadJson ?? JSON.stringify(payload));
    const key =
      options.signer === "stranger" ? newGrantSigningKey(kid) : (this.keys.find((k) => k.kid === kid) ?? this.keys[this.keys.length - 1]!);
    const input = Buffer.from(`${headerPart}.${payloadPart}`);
    const encoding = options.signature === "der" ? "der" : "ieee-p1363";
    let signature = sign("sha256", input, { key: key.privateKey, dsaEncoding: encoding });
    if (options.signature === "empty") signature = Buffer.alloc(0);
    if (options.signature === "extra-byte") signature = Buffer.concat([signature, Buffer.from([0])]);
    if (options.signature === "flip-bit") signature[10] = signature[10]! ^ 0x01;
    if (options.tamperPayload) payloadPart = b64(JSON.stringify(merge(payload, options.tamperPayload)));
    let signaturePart = b64(signature);
    if (options.encoding === "padded") payloadPart += "=".repeat((4 - (payloadPart.length % 4)) % 4 || 2);
    if (options.encoding === "nonzero-bits") signaturePart = withUnusedBits(signaturePart);
    return [headerPart, payloadPart, signaturePart, ...(options.extraPart ? ["e30"] : [])].join(".");
  }

  /** The control API under "/__control/grants". */
  http(op: string, body: any): Reply | undefined {
    switch (op) {
      case "GET /grants/keyset":
        return { body: this.keyset() };
      case "POST /grants/rotate":
        return { body: { kid: this.rotate(typeof body.kid === "string" ? body.kid : undefined) } };
      case "POST /grants/retire":
        this.retire(String(body.kid), { remove: body.remove === true });
        return { body: this.keyset() };
      case "POST /grants/keyset-denial":
        this.denyKeyset(typeof body.reason === "string" ? body.reason : null);
        return { body: { ok: true } };
      case "POST /grants/sign":
        return { body: { token: this.sign(body.grant === "task" ? "task" : "device", body.payload ?? {}) } };
      case "POST /grants/forge":
        return { body: { token: this.forge(body as ForgeOptions) } };
      default:
        return undefined;
    }
  }
}

function merge(base: Record<string, unknown>, over: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = { ...base };
  for (const [key, value] of Object.entries(over ?? {})) {
    if (value === null) delete out[key];
    else out[key] = value;
  }
  return out;
}

function ownerOf(payload: Record<string, unknown> | undefined): Partial<GrantOwnerFields> {
  const p = payload ?? {};
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  return {
    tenantId: text(p.tenantId),
    deviceId: text(p.deviceId),
    kind: text(p.kind) as GrantOwnerFields["kind"] | undefined,
    credentialEpoch: typeof p.credentialEpoch === "number" ? p.credentialEpoch : undefined,
  };
}

// The last character of a part whose length leaves unused bits, with one of
// those bits set: a lenient decoder reads the same bytes.
function withUnusedBits(part: string): string {
  if (part.length % 4 === 0) throw new Error("no unused bits in a part of this length");
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const last = alphabet.indexOf(part[part.length - 1]!);
  return part.slice(0, -1) + alphabet[last | 1]!;
}

const books = new WeakMap<BackofficeState, GrantBook>();

export function attachGrantBook(state: BackofficeState, book: GrantBook): void {
  books.set(state, book);
}

export function grantBookOf(state: BackofficeState): GrantBook {
  const book = books.get(state);
  if (!book) throw new Error("no grant book for this server");
  return book;
}
