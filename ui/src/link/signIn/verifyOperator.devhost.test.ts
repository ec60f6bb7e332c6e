// @vitest-environment node
// Sign-in checks against a roster in the real database.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { hashPin } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { replaceOperatorRoster, type Operator, type RosterDb } from "../../store/roster";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { migrationStatements } from "../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../store/station-db";
import { verifyOperatorBadge, verifyOperatorPin } from "./verifyOperator";
import { dummyPinHash } from "./verifyPinHash";

connectedDevhost();
let db: StationDb;
let roster: Operator[];

const SCHEMA = migrationStatements.filter((s) =>
  ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login"].includes(s.object),
);

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db, SCHEMA);
  const [pin1, pin2, pin3, badge1, badge3] = await Promise.all(
    ["1111", "2222", "3333", "BADGE-1", "BADGE-3"].map((secret) => hashPin(secret, 10_000)),
  );
  roster = [
    operator("op-1", { login: "001", pinHash: pin1!, badgeHash: badge1! }),
    operator("op-2", { login: "001", pinHash: pin2! }), // the same number, later in the roster
    operator("op-3", { login: "003", pinHash: pin3!, badgeHash: badge3!, active: false }),
  ];
});

beforeEach(async () => {
  await replaceOperatorRoster(db, roster);
});

afterEach(() => vi.restoreAllMocks());

const idOf = (o: Operator | null) => o?.operatorId ?? null;

describe("verifyOperatorPin", () => {
  it.each<[string, string, string, string | null]>([
    ["the first operator with the number", "001", "1111", "op-1"],
    ["a later operator with the same number", "001", "2222", null],
    ["an inactive operator's right PIN", "003", "3333", null],
    ["a wrong PIN", "001", "1112", null],
    ["an unknown number", "009", "1111", null],
  ])("checks %s", async (_, login, pin, expected) => {
    expect(idOf(await verifyOperatorPin(db, login, pin))).toBe(expected);
  });

  it("costs an unknown number one derivation of the dummy hash, like a wrong PIN", async () => {
    const derive = vi.spyOn(crypto.subtle, "deriveBits");
    await verifyOperatorPin(db, "009", "1111");
    expect(derive).toHaveBeenCalledTimes(1);
    expect((derive.mock.calls[0]![0] as Pbkdf2Params).iterations).toBe(Number(dummyPinHash.split("$")[2]));
  });

  it.each([
    ["a PIN of 3 digits", "001", "111"],
    ["a PIN of 7 digits", "001", "1111111"],
    ["a number of 2 digits", "01", "1111"],
    ["a number of 13 digits", "1".repeat(13), "1111"],
  ])("refuses %s without a derivation", async (_, login, pin) => {
    const derive = vi.spyOn(crypto.subtle, "deriveBits");
    expect(await verifyOperatorPin(db, login, pin)).toBeNull();
    expect(derive).not.toHaveBeenCalled();
  });

  it("signs nobody in when the roster is replaced while the PIN is checked", async () => {
    let reads = 0;
    const changing: RosterDb = {
      run: (sql, values) => db.run(sql, values),
      all: async (sql, values) => {
        reads += 1;
        if (reads === 2) await replaceOperatorRoster(db, [...roster, operator("op-4")]);
        return db.all(sql, values);
      },
    };
    expect(await verifyOperatorPin(changing, "001", "1111")).toBeNull();
    expect(idOf(await verifyOperatorPin(db, "001", "1111"))).toBe("op-1");
  });
});

describe("verifyOperatorBadge", () => {
  it.each<[string, string, string | null]>([
    ["an active operator's badge", "BADGE-1", "op-1"],
    ["an inactive operator's badge", "BADGE-3", null],
    ["an unknown badge", "BADGE-2", null],
    ["an empty scan", "", null],
  ])("checks %s", async (_, badge, expected) => {
    expect(idOf(await verifyOperatorBadge(db, badge))).toBe(expected);
  });

  it("derives once per active operator with a badge, and not at all for an empty scan", async () => {
    const derive = vi.spyOn(crypto.subtle, "deriveBits");
    await verifyOperatorBadge(db, "BADGE-2");
    expect(derive).toHaveBeenCalledTimes(1);
    derive.mockClear();
    await verifyOperatorBadge(db, "");
    expect(derive).not.toHaveBeenCalled();
  });
});
