// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { checkOperatorList, isWellFormedPinHash, rosterGeneration, wellFormedOperators, type Operator } from "./operators";
import { PIN_HASH } from "../../../test/fixtures/store/roster/rosterFixtures";
import { enqueueRosterOperation } from "./rosterQueue";

const SALT = Buffer.alloc(16, 7).toString("base64");
const DIGEST = Buffer.alloc(32, 9).toString("base64");

const anna: Operator = {
  operatorId: "op-1",
  name: "Anna Petrova",
  login: "001",
  role: "operator",
  pinHash: PIN_HASH,
  badgeHash: null,
  active: true,
};

describe("PIN hash form", () => {
  it.each([
    ["the canonical form", PIN_HASH, true],
    ["the least iteration count", `pbkdf2$sha256$10000$${SALT}$${DIGEST}`, true],
    ["too few iterations", `pbkdf2$sha256$9999$${SALT}$${DIGEST}`, false],
    ["the greatest iteration count", `pbkdf2$sha256$10000000$${SALT}$${DIGEST}`, true],
    ["more iterations than sign-in can afford", `pbkdf2$sha256$10000001$${SALT}$${DIGEST}`, false],
    ["an iteration count past the safe integers", `pbkdf2$sha256$${"9".repeat(400)}$${SALT}$${DIGEST}`, false],
    ["an iteration count with a sign", `pbkdf2$sha256$+10000$${SALT}$${DIGEST}`, false],
    ["a fractional iteration count", `pbkdf2$sha256$10000.5$${SALT}$${DIGEST}`, false],
    ["another digest", `pbkdf2$sha512$100000$${SALT}$${DIGEST}`, false],
    ["another scheme", `scrypt$sha256$100000$${SALT}$${DIGEST}`, false],
    ["a sixth field", `${PIN_HASH}$x`, false],
    ["a 15-byte salt", `pbkdf2$sha256$100000$${Buffer.alloc(15).toString("base64")}$${DIGEST}`, false],
    ["a 31-byte digest", `pbkdf2$sha256$100000$${SALT}$${Buffer.alloc(31).toString("base64")}`, false],
    ["a salt without padding", `pbkdf2$sha256$100000$${SALT.replace(/=+$/, "")}$${DIGEST}`, false],
    ["a salt with stray low bits", `pbkdf2$sha256$100000$AAAAAAAAAAAAAAAAAAAAAB==$${DIGEST}`, false],
    ["URL-safe base64", `pbkdf2$sha256$100000$${"_".repeat(22)}==$${DIGEST}`, false],
    ["not a text", 42, false],
  ])("%s", (_, hash, expected) => {
    expect(isWellFormedPinHash(hash)).toBe(expected);
  });
});

describe("operator list check", () => {
  it("answers clean copies of well-formed entries", () => {
    const badge = { ...anna, operatorId: "op-2", badgeHash: PIN_HASH, active: false };
    expect(checkOperatorList([anna, badge])).toEqual([anna, badge]);
    expect(checkOperatorList([])).toEqual([]);
  });

  it.each([
    ["not a list", { items: [anna] }],
    ["an empty name", [{ ...anna, name: "" }]],
    ["a missing login", [(({ login, ...rest }) => rest)(anna)]],
    ["an extra member", [{ ...anna, pin: "1234" }]],
    ["a malformed PIN hash", [{ ...anna, pinHash: "1234" }]],
    ["an empty badge hash", [{ ...anna, badgeHash: "" }]],
    ["active as a number", [{ ...anna, active: 1 }]],
    ["one bad entry among good ones", [anna, null]],
    ["a name with a lone surrogate half", [{ ...anna, name: "Anna \uD800" }]],
  ])("refuses %s", (_, list) => {
    expect(() => checkOperatorList(list)).toThrow("Invalid operator roster");
  });

  it("takes a name with a pair of surrogate halves", () => {
    expect(checkOperatorList([{ ...anna, name: "Anna \u{1F600}" }])).toHaveLength(1);
  });
});

describe("the well-formed entries of a server roster", () => {
  const deep = (depth: number): unknown => (depth === 0 ? {} : { operatorId: deep(depth - 1) });

  it.each([
    ["an entry that is no record", [anna, "op-2"]],
    ["a deeply nested entry", [anna, deep(10_000)]],
    ["an entry with a missing member", [anna, (({ role, ...rest }) => rest)({ ...anna, operatorId: "op-2" })]],
    ["an entry with a wrong type", [anna, { ...anna, operatorId: "op-2", badgeHash: 7 }]],
  ])("keeps the others beside %s", (_, list) => {
    const warn = vi.fn();
    expect(wellFormedOperators(list, warn)).toEqual([anna]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("station: operator roster entry left out", expect.objectContaining({ index: 1, reason: "malformed entry" }));
  });

  it("keeps every entry of a long list, warning about none", () => {
    const warn = vi.fn();
    const many = Array.from({ length: 10_000 }, (_, i) => ({ ...anna, operatorId: `op-${i}` }));
    expect(wellFormedOperators(many, warn)).toHaveLength(10_000);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    ["an object", { items: [anna] }],
    ["null", null],
    ["nothing", undefined],
    ["a text", "[]"],
  ])("refuses %s as a whole", (_, value) => {
    expect(() => wellFormedOperators(value, () => {})).toThrow("Invalid operator roster");
  });
});

describe("roster generation", () => {
  const boris: Operator = { ...anna, operatorId: "op-10", name: "Boris", login: "002" };
  // Code-unit order puts "op-10" before "op-2", unlike a numeric sort.
  const vera: Operator = { ...anna, operatorId: "op-2", name: "Vera", login: "003", badgeHash: PIN_HASH };

  it("is the compact JSON of the entries sorted by operator id", () => {
    expect(rosterGeneration([vera, anna, boris])).toBe(
      JSON.stringify([
        ["op-1", "Anna Petrova", "001", "operator", PIN_HASH, null, true],
        ["op-10", "Boris", "002", "operator", PIN_HASH, null, true],
        ["op-2", "Vera", "003", "operator", PIN_HASH, PIN_HASH, true],
      ]),
    );
    expect(rosterGeneration([anna, boris, vera])).toBe(rosterGeneration([boris, vera, anna]));
  });

  it.each<[string, Partial<Operator>]>([
    ["name", { name: "Anna P." }],
    ["login", { login: "011" }],
    ["role", { role: "supervisor" }],
    ["pin hash", { pinHash: PIN_HASH.replace("100000", "100001") }],
    ["badge hash", { badgeHash: PIN_HASH }],
    ["active", { active: false }],
  ])("changes with the %s of one entry", (_, change) => {
    expect(rosterGeneration([{ ...anna, ...change }, boris])).not.toBe(rosterGeneration([anna, boris]));
  });
});

describe("roster queue", () => {
  it("runs operations one after another and goes on after a failure", async () => {
    const log: string[] = [];
    const step = (name: string, fail = false) => async () => {
      log.push(`${name} start`);
      await new Promise((resolve) => setImmediate(resolve));
      log.push(`${name} end`);
      if (fail) throw new Error(`${name} failed`);
      return name;
    };
    const first = enqueueRosterOperation(step("first", true));
    const second = enqueueRosterOperation(step("second"));
    await expect(first).rejects.toThrow("first failed");
    await expect(second).resolves.toBe("second");
    expect(log).toEqual(["first start", "first end", "second start", "second end"]);
  });
});
