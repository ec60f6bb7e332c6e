// @vitest-environment node
import { pbkdf2Sync } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import { hashPin } from "../../../../backoffice/src/index";
import { parsePinHash } from "../../store/roster";
import { dummyPinHash, verifyPinHash } from "./verifyPinHash";

// A hash in the station's format at any iteration count, also one the
// test server would refuse to make.
function hashWith(pin: string, iterations: number): string {
  const salt = Buffer.alloc(16, 3);
  const digest = pbkdf2Sync(pin, salt, iterations, 32, "sha256");
  return ["pbkdf2", "sha256", String(iterations), salt.toString("base64"), digest.toString("base64")].join("$");
}

afterEach(() => vi.restoreAllMocks());

describe("verifyPinHash", () => {
  it("matches the PIN and the badge the test server hashed, and nothing else", async () => {
    const hash = await hashPin("552013", 10_000);
    expect(await verifyPinHash("552013", hash)).toBe(true);
    expect(await verifyPinHash("552014", hash)).toBe(false);
    expect(await verifyPinHash("", hash)).toBe(false);
    const badge = await hashPin("BADGE-Ä-7", 10_000);
    expect(await verifyPinHash("BADGE-Ä-7", badge)).toBe(true);
    expect(await verifyPinHash("BADGE-A-7", badge)).toBe(false);
  });

  // The right PIN against a digest that differs from its own in one byte: a
  // comparison that lets any byte's difference go unseen signs in here.
  it.each([
    ["its first byte", 0],
    ["a middle byte", 15],
    ["its last byte", 31],
  ])("refuses the right PIN when the stored digest differs only in %s", async (_, index) => {
    const hash = hashWith("4821", 10_000);
    expect(await verifyPinHash("4821", hash)).toBe(true);
    const fields = hash.split("$");
    const digest = Buffer.from(fields[4]!, "base64");
    expect(digest).toHaveLength(32);
    digest[index] = digest[index]! ^ 0x01;
    fields[4] = digest.toString("base64");
    expect(await verifyPinHash("4821", fields.join("$"))).toBe(false);
  });

  it("never matches a hash with 9,999 iterations, whatever the PIN", async () => {
    const weak = hashWith("1234", 9_999);
    const derive = vi.spyOn(crypto.subtle, "deriveBits");
    expect(await verifyPinHash("1234", weak)).toBe(false);
    expect(derive).not.toHaveBeenCalled();
  });

  it.each([
    ["more than 10,000,000 iterations", hashWith("1234", 10_000).replace("$10000$", "$10000001$")],
    ["a huge iteration count", hashWith("1234", 10_000).replace("$10000$", `$${"9".repeat(40)}$`)],
    ["a salt without padding", hashWith("1234", 10_000).replace(/==\$/, "$")],
    ["a digest of another length", hashWith("1234", 10_000).replace(/\$[^$]+$/, `$${Buffer.alloc(16).toString("base64")}`)],
    ["another hash function", hashWith("1234", 10_000).replace("sha256", "sha1")],
    ["four fields", hashWith("1234", 10_000).split("$").slice(0, 4).join("$")],
    ["not base64", "pbkdf2$sha256$10000$!!!!!!!!!!!!!!!!!!!!!!==$x"],
  ])("refuses %s without a derivation", async (_, hash) => {
    const derive = vi.spyOn(crypto.subtle, "deriveBits");
    expect(await verifyPinHash("1234", hash)).toBe(false);
    expect(derive).not.toHaveBeenCalled();
  });

  it.each([
    ["a megabyte of scanned text", "B".repeat(1 << 20)],
    ["a lone surrogate", "\ud800BADGE"],
    ["control characters", "\u0000\u001b[2J"],
  ])("answers false for %s without throwing", async (_, text) => {
    expect(await verifyPinHash(text, await hashPin("BADGE", 10_000))).toBe(false);
  });

  it("checks a hash at exactly the bound", async () => {
    expect(parsePinHash(hashWith("1", 10_000).replace("$10000$", "$10000000$"))?.iterations).toBe(10_000_000);
  });

  it("has a well-formed dummy hash of 100,000 iterations", () => {
    expect(parsePinHash(dummyPinHash)?.iterations).toBe(100_000);
  });
});
