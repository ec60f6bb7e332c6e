// @vitest-environment node
// The roster store on the real database: the development host, the real SQL
// facility and the real operator tables of the local schema.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../migrations";
import { migrationStatements } from "../schema/statement-list";
import { createStationDb, type StationDb } from "../station-db";
import { rosterGeneration, type Operator } from "./operators";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import {
  isOperatorActive,
  readOperatorRoster,
  readOperatorsMirror,
  replaceOperatorRoster,
  restoreSealedOperatorRoster,
  sealOperatorRoster,
  type RosterDb,
} from "./rosterStore";

connectedDevhost();
let db: StationDb;

// Only the tables the roster uses, so the test does not depend on the rest
// of the schema.
const ROSTER_SCHEMA = migrationStatements.filter((s) =>
  ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login"].includes(s.object),
);

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db, ROSTER_SCHEMA);
});


beforeEach(async () => {
  await db.run("DELETE FROM station_meta; DELETE FROM operators_mirror; DELETE FROM operators_mirror_b;");
});

async function meta(key: string): Promise<string | null | undefined> {
  const rows = await db.all<{ value: string | null }>("SELECT value FROM station_meta WHERE key = ?", [key]);
  return rows.length ? rows[0]!.value : undefined;
}

async function slotIds(table: "operators_mirror" | "operators_mirror_b"): Promise<string[]> {
  const rows = await db.all<{ operator_id: string }>(`SELECT operator_id FROM ${table} ORDER BY operator_id`);
  return rows.map((r) => r.operator_id);
}

const ids = (operators: readonly Operator[]) => operators.map((o) => o.operatorId).sort();

const OWNER = JSON.stringify({ serverOrigin: "https://mes.example", tenantId: "t-1", deviceId: "d-1", kind: "station" });

describe("replacing the roster", () => {
  it("alternates the slots a, b, a and empties the previous slot each time", async () => {
    const first = [operator("op-1"), operator("op-2", { active: false })];
    const second = [operator("op-3"), operator("op-1", { name: "Anna" })];

    await replaceOperatorRoster(db, first);
    expect(await meta("operators_slot")).toBe("b");
    expect([await slotIds("operators_mirror"), await slotIds("operators_mirror_b")]).toEqual([[], ["op-1", "op-2"]]);
    const roster = await readOperatorRoster(db);
    expect(roster.operators).toEqual(expect.arrayContaining(first));
    expect(roster.operators).toHaveLength(2);
    expect(roster.generation).toBe(rosterGeneration([...first].reverse()));

    await replaceOperatorRoster(db, second);
    expect(await meta("operators_slot")).toBe("a");
    expect([await slotIds("operators_mirror"), await slotIds("operators_mirror_b")]).toEqual([["op-1", "op-3"], []]);
    expect((await readOperatorRoster(db)).generation).toBe(rosterGeneration(second));
    expect(ids(await readOperatorsMirror(db))).toEqual(["op-1", "op-3"]);
  });

  it("keeps the previous roster when the credential retires while the rows are written", async () => {
    await replaceOperatorRoster(db, [operator("op-1")]);
    const answers = [true, false];
    await replaceOperatorRoster(db, [operator("op-9")], { isCurrent: () => answers.shift() ?? false });
    expect(await meta("operators_slot")).toBe("b");
    expect(ids(await readOperatorsMirror(db))).toEqual(["op-1"]);
    expect(await slotIds("operators_mirror")).toEqual(["op-9"]); // written, never shown

    await replaceOperatorRoster(db, [operator("op-5")], { isCurrent: () => false });
    expect(await slotIds("operators_mirror")).toEqual(["op-9"]); // not even touched
  });

  it("leaves the visible roster and the block alone when writing fails, and the queue goes on", async () => {
    // The database itself refuses one row, in either slot, mid-way through
    // a replacement.
    for (const table of ["operators_mirror", "operators_mirror_b"]) {
      await db.run(
        `CREATE TRIGGER ${table}_refuses BEFORE INSERT ON ${table} WHEN NEW.operator_id = 'op-refused' ` +
          "BEGIN SELECT RAISE(ABORT, 'row refused'); END",
      );
    }
    try {
      await replaceOperatorRoster(db, [operator("op-1")]);
      const refused = [operator("op-2"), operator("op-refused")];
      await expect(replaceOperatorRoster(db, refused)).rejects.toMatch(/row refused/);
      for (const notAList of [{ items: [operator("op-3")] }, null, "op-3"]) {
        await expect(replaceOperatorRoster(db, notAList)).rejects.toThrow("Invalid operator roster");
      }
      expect(await meta("operators_slot")).toBe("b");
      expect(ids(await readOperatorsMirror(db))).toEqual(["op-1"]);

      await sealOperatorRoster(db);
      await expect(replaceOperatorRoster(db, refused)).rejects.toMatch(/row refused/);
      expect(await meta("operators_blocked")).toBe("1");
      expect(await readOperatorsMirror(db)).toEqual([]);

      await replaceOperatorRoster(db, [operator("op-4")]);
      expect([await meta("operators_slot"), await meta("operators_blocked")]).toEqual(["b", undefined]);
      expect(ids(await readOperatorsMirror(db))).toEqual(["op-4"]);
    } finally {
      await db.run("DROP TRIGGER IF EXISTS operators_mirror_refuses; DROP TRIGGER IF EXISTS operators_mirror_b_refuses;");
    }
  });

  it("stores the well-formed entries and leaves out, with a warning each, the malformed and the repeated ones", async () => {
    await replaceOperatorRoster(db, [operator("op-1"), operator("op-2"), operator("op-3"), operator("op-4")]);
    const warnings: unknown[] = [];
    const sent: unknown[] = [
      operator("op-1", { active: false }), // the deactivation that must arrive
      { ...operator("op-2"), pinHash: "1234" },
      operator("op-3", { name: "" }),
      operator("op-4"),
      operator("op-4", { active: false }),
      operator("op-5"),
      null,
      { ...operator("x".repeat(500)), active: 1 },
    ];
    await replaceOperatorRoster(db, sent, { warn: (message, detail) => warnings.push([message, detail]) });
    expect((await readOperatorsMirror(db)).sort((a, b) => a.operatorId.localeCompare(b.operatorId))).toEqual([
      operator("op-1", { active: false }),
      operator("op-5"),
    ]);
    expect(await isOperatorActive(db, "op-1")).toBe(false);
    for (const gone of ["op-2", "op-3", "op-4"]) expect(await isOperatorActive(db, gone)).toBe(false);
    const warning = (index: number, operatorId: string | null, reason: string) => [
      "station: operator roster entry left out",
      { index, operatorId, reason },
    ];
    expect(warnings).toEqual([
      warning(1, "op-2", "malformed entry"),
      warning(2, "op-3", "malformed entry"),
      warning(3, "op-4", "operator id listed more than once"),
      warning(4, "op-4", "operator id listed more than once"),
      warning(6, null, "malformed entry"),
      warning(7, null, "malformed entry"),
    ]);
  });

  it("runs two replacements started together one after the other", async () => {
    const log: string[] = [];
    const traced = (tag: string): RosterDb => ({
      run: async (sql, values) => {
        log.push(tag);
        await db.run(sql, values);
      },
      all: async (sql, values) => {
        log.push(tag);
        return db.all(sql, values);
      },
    });
    const many = (prefix: string) => Array.from({ length: 5 }, (_, i) => operator(`${prefix}-${i}`));
    await Promise.all([replaceOperatorRoster(traced("A"), many("a")), replaceOperatorRoster(traced("B"), many("b"))]);
    const firstB = log.indexOf("B");
    expect(firstB).toBeGreaterThan(0);
    expect(log.slice(firstB)).not.toContain("A");
    expect(await meta("operators_slot")).toBe("a");
    expect(ids(await readOperatorsMirror(db))).toEqual(ids(many("b")));
    expect(await slotIds("operators_mirror_b")).toEqual([]);
  });
});

describe("reading the roster", () => {
  it("answers whether an operator may act from the visible slot only", async () => {
    await replaceOperatorRoster(db, [operator("op-1"), operator("op-2", { active: false })]);
    await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES ('op-3', 'Hidden', 'operator', 'x', 1)");
    const cases: Array<[string, boolean]> = [
      ["op-1", true],
      ["op-2", false], // listed, but not active
      ["op-3", false], // only in the inactive slot
      ["op-4", false],
    ];
    for (const [id, expected] of cases) expect([id, await isOperatorActive(db, id)]).toEqual([id, expected]);
    expect(ids(await readOperatorsMirror(db))).toEqual(["op-1", "op-2"]);

    await sealOperatorRoster(db);
    expect(await isOperatorActive(db, "op-1")).toBe(false);
  });

  it("reads slot a for any pointer other than b, and nothing while blocked whatever the tables hold", async () => {
    await db.run(
      "INSERT INTO operators_mirror (operator_id, name, login, role, pin_hash, badge_hash, active) VALUES ('op-a', 'A', NULL, 'operator', 'h', NULL, 1);" +
        "INSERT INTO operators_mirror_b (operator_id, name, login, role, pin_hash, badge_hash, active) VALUES ('op-b', 'B', '002', 'operator', 'h', 'bh', 0);",
    );
    const cases: Array<[string | null | undefined, string | null | undefined, string[]]> = [
      [undefined, undefined, ["op-a"]],
      ["x", undefined, ["op-a"]],
      [null, "0", ["op-a"]],
      ["b", null, ["op-b"]],
      ["b", "1", []],
      [undefined, "1", []],
    ];
    for (const [slot, blocked, expected] of cases) {
      await db.run("DELETE FROM station_meta");
      if (slot !== undefined) await db.run("INSERT INTO station_meta (key, value) VALUES ('operators_slot', ?)", [slot]);
      if (blocked !== undefined) await db.run("INSERT INTO station_meta (key, value) VALUES ('operators_blocked', ?)", [blocked]);
      expect([slot, blocked, ids(await readOperatorsMirror(db))]).toEqual([slot, blocked, expected]);
    }
    await db.run("DELETE FROM station_meta");
    // An absent login reads as the empty text; the stored 0 and 1 as booleans.
    expect(await readOperatorsMirror(db)).toEqual([
      { operatorId: "op-a", name: "A", login: "", role: "operator", pinHash: "h", badgeHash: null, active: true },
    ]);
    await db.run("INSERT INTO station_meta (key, value) VALUES ('operators_blocked', '1')");
    expect(await readOperatorRoster(db)).toEqual({ operators: [], generation: "[]" });
  });
});

describe("sealing and restoring", () => {
  const roster = [operator("op-1"), operator("op-2", { badgeHash: operator("x").pinHash, active: false })];

  it("blocks the roster, keeps it for its owner and brings it back for that owner only", async () => {
    await replaceOperatorRoster(db, roster);
    await sealOperatorRoster(db, OWNER);
    expect(await readOperatorsMirror(db)).toEqual([]);
    expect([await meta("operators_blocked"), await meta("operators_slot")]).toEqual(["1", undefined]);
    expect([await slotIds("operators_mirror"), await slotIds("operators_mirror_b")]).toEqual([[], []]);
    const sealed = JSON.parse((await meta("sealed_operator_roster_v1"))!);
    expect(sealed.owner).toBe(OWNER);
    expect(ids(sealed.operators)).toEqual(["op-1", "op-2"]);

    // A second seal, for anyone, keeps the copy made first.
    await sealOperatorRoster(db, "someone else");
    expect(JSON.parse((await meta("sealed_operator_roster_v1"))!)).toEqual(sealed);

    const oneOff = OWNER.replace("d-1", "d-2");
    await expect(restoreSealedOperatorRoster(db, oneOff)).rejects.toThrow("Sealed operator roster owner mismatch");
    expect(await meta("operators_blocked")).toBe("1");
    expect(await readOperatorsMirror(db)).toEqual([]);

    await restoreSealedOperatorRoster(db, OWNER);
    expect([await meta("operators_blocked"), await meta("operators_slot")]).toEqual([undefined, "b"]);
    expect((await readOperatorRoster(db)).generation).toBe(rosterGeneration(roster));
    expect(await isOperatorActive(db, "op-1")).toBe(true);
    expect(await meta("sealed_operator_roster_v1")).toBe(JSON.stringify(sealed)); // left for pairing to remove
  });

  it("drops the sealed copy when sealed without an owner", async () => {
    await replaceOperatorRoster(db, roster);
    await sealOperatorRoster(db, OWNER);
    await sealOperatorRoster(db);
    expect(await meta("sealed_operator_roster_v1")).toBeUndefined();
    await expect(restoreSealedOperatorRoster(db, OWNER)).rejects.toThrow("Sealed operator roster missing");
  });

  it.each<[string, string, RegExp | string]>([
    ["a copy that is not JSON", "{owner", /JSON/],
    ["a list instead of an object", JSON.stringify([OWNER]), "Sealed operator roster owner mismatch"],
    ["a copy without an owner", JSON.stringify({ operators: [] }), "Sealed operator roster owner mismatch"],
    ["a copy without operators", JSON.stringify({ owner: OWNER }), "Sealed operator roster owner mismatch"],
    ["operators that do not conform", JSON.stringify({ owner: OWNER, operators: [{ operatorId: "op-1" }] }), "Invalid operator roster"],
  ])("refuses %s and changes nothing", async (_, value, error) => {
    await sealOperatorRoster(db);
    await db.run("INSERT INTO station_meta (key, value) VALUES ('sealed_operator_roster_v1', ?)", [value]);
    await expect(restoreSealedOperatorRoster(db, OWNER)).rejects.toThrow(error);
    expect([await meta("operators_blocked"), await slotIds("operators_mirror_b")]).toEqual(["1", []]);
  });

  it("keeps a seal queued behind a replacement from being overtaken", async () => {
    await Promise.all([replaceOperatorRoster(db, roster), sealOperatorRoster(db, OWNER)]);
    expect(await readOperatorsMirror(db)).toEqual([]);
    expect(ids(JSON.parse((await meta("sealed_operator_roster_v1"))!).operators)).toEqual(["op-1", "op-2"]);
  });
});
