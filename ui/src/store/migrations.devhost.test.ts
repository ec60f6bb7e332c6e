// @vitest-environment node
// The schema runner and the core tables against the real SQL facility: the
// development host, the native code and a real database file.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { invoke } from "../bridge";
import {
  applyMigrations,
  applyMigrationsAtStart,
  groupIntoUnits,
  normalizeStatementText,
  planMigrations,
  schemaEffect,
  tableColumns,
} from "./migrations";
import { migrationStatements, statementId, type MigrationStatement } from "./schema/statement-list";
import type { StationDb } from "./station-db";

connectedDevhost();
const DB = "sqlite:station-mirror.db";

beforeAll(async () => {
  await invoke("plugin:sql|load", { db: DB });
});


// A handle whose every statement goes to the facility, recording what ran.
function recordingDb(ran: string[] = []): StationDb {
  return {
    async run(sql, values = []) {
      ran.push(sql);
      await invoke("plugin:sql|execute", { db: DB, query: sql, values: [...values] });
    },
    async all<Row>(sql: string, values: readonly unknown[] = []) {
      return (await invoke("plugin:sql|select", { db: DB, query: sql, values: [...values] })) as Row[];
    },
    async atomic(statements) {
      return (await invoke("grant_atomic_execute", { statements })) as number[];
    },
  };
}

const db = recordingDb();

async function wipe(): Promise<void> {
  const objects = await db.all<{ type: string; name: string }>(
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND type IN ('view', 'table')",
  );
  // One call is one transaction: with the checks deferred to its end, the
  // tables go in any order.
  const drops = objects.map((o) => `DROP ${o.type.toUpperCase()} IF EXISTS "${o.name}";`);
  if (drops.length > 0) await db.run(["PRAGMA defer_foreign_keys = ON;", ...drops].join("\n"));
}

async function dump(): Promise<Array<{ type: string; name: string; sql: string | null }>> {
  return db.all("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name, sql");
}

const rowidOf = async (name: string) =>
  (await db.all<{ rowid: number }>("SELECT rowid FROM sqlite_master WHERE name = ?", [name]))[0]?.rowid;

const filled = migrationStatements.filter((s) => s.sql !== null);

describe("applyMigrations", () => {
  beforeEach(wipe);

  it("states which slots of the global order are filled", () => {
    const owners = new Map<string, number>();
    for (const s of filled) owners.set(s.owner, (owners.get(s.owner) ?? 0) + 1);
    expect(migrationStatements).toHaveLength(337);
    expect(migrationStatements.every((s, i) => s.id === statementId(i))).toBe(true);
    expect(owners.get("core")).toBe(76);
    expect(migrationStatements.filter((s) => s.owner === "core" && s.sql === null)).toEqual([]);
    // The offline-grant store and its guarded commands, the inventory leave
    // group between them included.
    const slots = (from: number, to: number) => migrationStatements.slice(from, to + 1);
    const grantStore = [...slots(243, 290), ...slots(313, 314), ...slots(321, 323)];
    expect(grantStore.filter((s) => s.sql === null).map((s) => s.id)).toEqual([]);
    expect(grantStore).toHaveLength(53);
    // The inventory store, every slot of it.
    const inventoryStore = migrationStatements.filter((s) => s.owner === "inventory");
    expect(inventoryStore.filter((s) => s.sql === null).map((s) => s.id)).toEqual([]);
    expect(inventoryStore).toHaveLength(123);
    // The product-label store, every slot of it.
    const labelStore = [...slots(162, 173), ...slots(175, 189), ...slots(194, 195), ...slots(205, 210), ...slots(212, 231), ...slots(234, 236), ...slots(238, 238)];
    expect(labelStore.every((s) => s.owner === "productLabels")).toBe(true);
    expect(labelStore.filter((s) => s.sql === null).map((s) => s.id)).toEqual([]);
    expect(migrationStatements.filter((s) => s.owner === "productLabels" && s.sql === null)).toEqual([]);
  });

  it("creates every object of the filled slots on a fresh profile, and none that a later slot drops", async () => {
    await applyMigrations(db);
    const names = new Set((await dump()).map((o) => o.name));
    const creates = ["table", "index", "uniqueIndex", "view", "trigger", "plainTrigger"];
    const drops = ["dropTrigger", "plainDropTrigger", "plainDropView"];
    // The object's fate is that of the last filled slot naming it.
    const last = new Map<string, MigrationStatement>();
    for (const s of filled) if (creates.includes(s.kind) || drops.includes(s.kind)) last.set(s.object, s);
    for (const s of last.values()) {
      if (creates.includes(s.kind)) expect(names, s.id).toContain(s.object);
      else expect(names, s.id).not.toContain(s.object);
    }
  });

  it("is safe to repeat: the schema stays the same and unchanged plain triggers are not rebuilt", async () => {
    await applyMigrations(db);
    const first = await dump();
    const rowid = await rowidOf("box_exception_undo_local");
    const ran: string[] = [];
    await applyMigrations(recordingDb(ran));
    expect(await dump()).toEqual(first);
    expect(await rowidOf("box_exception_undo_local")).toBe(rowid);
    expect(ran.some((sql) => sql.includes("box_exception_undo_local"))).toBe(false);
  });

  it.each([
    ["white space and a final semicolon only", (sql: string) => sql.replace(/\n/g, "\n\t  ") + " ;", true],
    ["another character", (sql: string) => sql.replace("NEW.target_scanned_at", "NEW.at"), false],
  ])("compares a stored plain trigger that differs in %s", async (_, edit, skipped) => {
    await applyMigrations(db);
    const create = migrationStatements[36]!.sql!;
    await db.run("DROP TRIGGER box_exception_undo_local");
    await db.run(edit(create));
    const rowid = await rowidOf("box_exception_undo_local");
    await applyMigrations(db);
    const [stored] = await db.all<{ sql: string }>("SELECT sql FROM sqlite_master WHERE name = 'box_exception_undo_local'");
    if (skipped) {
      expect(await rowidOf("box_exception_undo_local")).toBe(rowid);
    } else {
      expect(normalizeStatementText(stored!.sql)).toBe(normalizeStatementText(create));
    }
  });

  it("replaces the install trigger a database holds in its earlier form once, and leaves the current form alone", async () => {
    await applyMigrations(db);
    // The trigger as a fresh profile gets it, in the plain form SQLite stores.
    const current = migrationStatements[257]!.sql!.replace("CREATE TRIGGER IF NOT EXISTS", "CREATE TRIGGER");
    const epochCheck = /  SELECT RAISE\(ABORT, 'OFFLINE_GRANT_STALE_EPOCH'\) WHERE [^;]*;/;
    expect(current).toMatch(epochCheck);
    const earlier = current.replace(
      epochCheck,
      "  SELECT RAISE(ABORT, 'OFFLINE_GRANT_STALE_EPOCH') WHERE json_extract(NEW.payload_json, '$.owner.credentialEpoch') < (SELECT credential_epoch FROM offline_grant_install_state WHERE id = 1);",
    );
    await db.run("DROP TRIGGER offline_grant_install_apply");
    await db.run(earlier);
    const storedText = async () =>
      (await db.all<{ sql: string }>("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'offline_grant_install_apply'"))[0]!.sql;
    await applyMigrations(db);
    expect(normalizeStatementText(await storedText())).toBe(normalizeStatementText(current));
    const rowid = await rowidOf("offline_grant_install_apply");
    const ran: string[] = [];
    await applyMigrations(recordingDb(ran));
    expect(await rowidOf("offline_grant_install_apply")).toBe(rowid);
    expect(ran.filter((sql) => sql.includes("offline_grant_install_apply") && !sql.includes("IF NOT EXISTS"))).toEqual([]);
  });

  it("stops the start at an object that blocks a statement, and logs why", async () => {
    await db.run("CREATE TABLE station_processed_codes (x)");
    const logged: string[] = [];
    await expect(applyMigrationsAtStart(db, (m) => logged.push(m))).rejects.toMatch(/station_processed_codes/);
    expect(logged).toEqual(["station: applyMigrations failed"]);
  });

  it("stops at the first error and runs nothing after it", async () => {
    const list: MigrationStatement[] = [
      { id: "a", position: 0, owner: "core", kind: "table", object: "t", sql: "CREATE TABLE IF NOT EXISTS t (a)" },
      { id: "b", position: 1, owner: "core", kind: "column", object: "t.a", sql: "ALTER TABLE t ADD COLUMN a" },
      { id: "c", position: 2, owner: "core", kind: "dataUpdate", object: "t", sql: "UPDATE t SET missing = 1" },
      { id: "d", position: 3, owner: "core", kind: "table", object: "u", sql: "CREATE TABLE IF NOT EXISTS u (a)" },
    ];
    await expect(applyMigrations(db, list)).rejects.toMatch(/no such column: missing/);
    // All four are of one owner, one text: the failure undoes the table too.
    expect((await dump()).map((o) => o.name)).toEqual([]);
  });

  it("replaces a live trigger in one transaction: a failed replacement keeps the old guard", async () => {
    const guard = "CREATE TRIGGER g BEFORE INSERT ON t BEGIN SELECT RAISE(ABORT, 'GUARD_V1'); END";
    await applyMigrations(db, [{ id: "a", position: 0, owner: "core", kind: "table", object: "t", sql: "CREATE TABLE IF NOT EXISTS t (a)" }]);
    await db.run(guard);
    const replace: MigrationStatement[] = [
      { id: "d", position: 1, owner: "core", kind: "dropTrigger", object: "g", sql: "DROP TRIGGER IF EXISTS g" },
      { id: "c", position: 2, owner: "core", kind: "trigger", object: "g", sql: "CREATE TRIGGER IF NOT EXISTS g BEFORE INSERT ON nowhere BEGIN SELECT 1; END" },
    ];
    expect(groupIntoUnits(replace)).toHaveLength(1);
    await expect(applyMigrations(db, replace)).rejects.toMatch(/nowhere/);
    await expect(db.run("INSERT INTO t VALUES (1)")).rejects.toMatch(/GUARD_V1/);
  });

  it("runs the one-time statements only on tables without the inventory markers", async () => {
    const list: MigrationStatement[] = ["078", "079", "081", "082", "083"].map((n, i) => ({
      id: `station-sqlite-${n}`,
      position: i,
      owner: "inventory",
      kind: "dataUpdate",
      object: "x",
      sql: "SELECT 1",
    }));
    expect((await planMigrations(db, list)).map((s) => s.id)).toHaveLength(5);
    await db.run("CREATE TABLE inventory_scan_events_mirror (id INTEGER, commit_state TEXT)");
    expect((await planMigrations(db, list)).map((s) => s.id)).toEqual(["station-sqlite-083"]);
  });
});

// The runner as it was: every statement of the plan alone, in order, a
// drop-and-create run as one text, a repeated column addition ignored.
async function applyOneByOne(target: StationDb, list: readonly MigrationStatement[] = migrationStatements): Promise<void> {
  for (const unit of groupIntoUnits(await planMigrations(target, list))) {
    try {
      await target.run(unit.map((s) => `${s.sql!.trim().replace(/;$/, "")}\n;`).join("\n"));
    } catch (error) {
      if (unit.length === 1 && /duplicate column name/i.test(String((error as Error).message ?? error))) continue;
      throw error;
    }
  }
}

const table = (id: string, owner: MigrationStatement["owner"], sql: string): MigrationStatement => ({
  id,
  position: 0,
  owner,
  kind: "table",
  object: "",
  sql,
});

describe("applyMigrations with one read of the schema", () => {
  beforeEach(wipe);

  it.each([1, 2, 3])("leaves the same schema as one statement at a time, after %i run(s)", async (runs) => {
    for (let i = 0; i < runs; i++) await applyOneByOne(db);
    const expected = await dump();
    await wipe();
    for (let i = 0; i < runs; i++) await applyMigrations(db);
    expect(await dump()).toEqual(expected);
  });

  it("on an existing file sends no column addition and no create of an object that is there", async () => {
    await applyMigrations(db);
    const ran: string[] = [];
    const reads: string[] = [];
    const counting: StationDb = {
      ...recordingDb(ran),
      all: (sql, values) => (reads.push(sql), db.all(sql, values)),
    };
    await applyMigrations(counting);
    const text = ran.join("\n");
    expect(text).not.toMatch(/ADD COLUMN/i);
    expect(text).not.toMatch(/CREATE TABLE/i);
    expect(text).not.toMatch(/CREATE (UNIQUE )?INDEX/i);
    // The one read up front and at most one text per owner's stretch.
    expect(reads).toHaveLength(1);
    expect(ran.length).toBeLessThan(30);
  });

  it("on an existing file drops nothing: every trigger and view keeps its row", async () => {
    await applyMigrations(db);
    const objects = () => db.all("SELECT rowid, type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY rowid");
    const before = await objects();
    const ran: string[] = [];
    await applyMigrations(recordingDb(ran));
    expect(ran.join("\n").match(/DROP (TRIGGER|VIEW)[^\n;]*/gi) ?? []).toEqual([]);
    expect(await objects()).toEqual(before);
  });

  it.each(["SELECT 1", "SELECT 2", "SELECT 3"])("follows a trigger made twice in one run when the file holds %s", async (stored) => {
    await db.run("CREATE TABLE t (a)");
    await db.run("CREATE TABLE log (a)");
    const trigger = (body: string) => `CREATE TRIGGER IF NOT EXISTS t_ai AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('${body}'); END`;
    await db.run(trigger(stored).replace(" IF NOT EXISTS", ""));
    const drop = { ...table("d1", "core", "DROP TRIGGER IF EXISTS t_ai"), kind: "dropTrigger" as const };
    const list = [
      drop,
      { ...table("c1", "core", trigger("SELECT 1")), kind: "trigger" as const },
      { ...drop, id: "d2" },
      { ...table("c2", "core", trigger("SELECT 2")), kind: "trigger" as const },
    ];
    const ran: string[] = [];
    await applyMigrations(recordingDb(ran), list);
    const [kept] = await db.all<{ sql: string }>("SELECT sql FROM sqlite_master WHERE name = 't_ai'");
    // A rebuild is left out only where the run itself has not changed the
    // trigger since the read, so it always ends as the list's last text.
    expect(kept!.sql).toContain("SELECT 2");
    expect(ran.join("\n").includes("SELECT 1")).toBe(stored !== "SELECT 1");
  });

  it("leaves out a do-nothing trigger the list makes only to drop, and keeps one made before a use", async () => {
    await db.run("CREATE TABLE t (a)");
    const noop = (name: string) => `CREATE TRIGGER IF NOT EXISTS ${name} AFTER INSERT ON t BEGIN SELECT 1; END`;
    const list = [
      { ...table("a", "core", noop("gone_again")), kind: "trigger" as const },
      { ...table("b", "core", noop("stays")), kind: "trigger" as const },
      { ...table("c", "inventory", "INSERT INTO t VALUES (1)"), kind: "dataInsert" as const },
      { ...table("d", "core", "DROP TRIGGER IF EXISTS gone_again"), kind: "dropTrigger" as const },
      { ...table("e", "core", "DROP TRIGGER stays"), kind: "plainDropTrigger" as const },
    ];
    const ran: string[] = [];
    await applyMigrations(recordingDb(ran), list);
    expect(ran.join("\n")).not.toContain("gone_again");
    expect(ran.join("\n")).toContain("DROP TRIGGER stays");
    expect((await dump()).map((o) => o.name)).toEqual(["t"]);
  });

  it("skips an addition whose column the table already has, in any letter case", async () => {
    const list = [
      table("a", "core", "CREATE TABLE IF NOT EXISTS t (a, Extra TEXT)"),
      { ...table("b", "core", "ALTER TABLE t ADD COLUMN extra TEXT"), kind: "column" as const },
      { ...table("c", "core", "ALTER TABLE t ADD COLUMN other TEXT"), kind: "column" as const },
    ];
    const ran: string[] = [];
    await applyMigrations(recordingDb(ran), list);
    expect(ran.join("\n")).not.toMatch(/ADD COLUMN extra/);
    expect(ran.join("\n")).toMatch(/ADD COLUMN other/);
    const columns = await db.all<{ name: string }>("PRAGMA table_info(t)");
    expect(columns.map((c) => c.name)).toEqual(["a", "Extra", "other"]);
  });

  it.each([
    ["a column addition on a table that does not exist", "ALTER TABLE nowhere ADD COLUMN x", /no such table: nowhere/],
    ["an index on a column that does not exist", "CREATE INDEX IF NOT EXISTS t_missing_idx ON t (missing)", /no such column: missing/],
    ["a drop of a trigger that does not exist", "DROP TRIGGER absent_trigger", /no such trigger: absent_trigger/],
  ])("still refuses the start at a real error: %s", async (_, sql, expected) => {
    await applyMigrations(db);
    const list = [...filled, table("x", "core", "CREATE TABLE IF NOT EXISTS t (a)"), table("y", "core", sql)];
    await expect(applyMigrations(db, list)).rejects.toMatch(expected);
  });

  it("rolls a failed stretch back as a whole and keeps the stretches before it", async () => {
    const list = [
      table("a", "core", "CREATE TABLE IF NOT EXISTS kept (a)"),
      table("b", "inventory", "CREATE TABLE IF NOT EXISTS undone (a)"),
      { ...table("c", "inventory", "INSERT INTO undone VALUES (1)"), kind: "dataInsert" as const },
      { ...table("d", "inventory", "UPDATE undone SET missing = 1"), kind: "dataUpdate" as const },
      table("e", "core", "CREATE TABLE IF NOT EXISTS never (a)"),
    ];
    await expect(applyMigrations(db, list)).rejects.toMatch(/no such column: missing/);
    expect((await dump()).map((o) => o.name)).toEqual(["kept"]);
  });

  it("runs the stretch again one unit at a time when a queued column turns out to exist", async () => {
    await db.run("CREATE TABLE t (a, b)");
    // A read that misses the column, as if it were added after the read.
    const stale: StationDb = {
      ...db,
      all: async <Row>(sql: string, values?: readonly unknown[]) => {
        const rows = await db.all<Record<string, unknown>>(sql, values as never);
        return rows.map((r) => (r.name === "t" && typeof r.columns === "string" ? { ...r, columns: '["a"]' } : r)) as Row[];
      },
    };
    const list = [
      { ...table("a", "core", "ALTER TABLE t ADD COLUMN b"), kind: "column" as const },
      { ...table("b", "core", "ALTER TABLE t ADD COLUMN c"), kind: "column" as const },
      table("c", "core", "CREATE TABLE IF NOT EXISTS u (a)"),
    ];
    await applyMigrations(stale, list);
    expect((await db.all<{ name: string }>("PRAGMA table_info(t)")).map((c) => c.name)).toEqual(["a", "b", "c"]);
    expect((await dump()).map((o) => o.name)).toEqual(["t", "u"]);
  });
});

describe("schemaEffect", () => {
  it("lists the columns of every filled table slot as SQLite makes them", async () => {
    await wipe();
    await applyMigrations(db);
    for (const s of filled.filter((f) => f.kind === "table")) {
      const effect = schemaEffect(s.sql!);
      const listed = effect.kind === "create" ? effect.columns : undefined;
      const made = await db.all<{ name: string }>("SELECT name FROM pragma_table_info(?)", [s.object]);
      // Later additions come after the columns of the first form.
      expect(made.map((c) => c.name).slice(0, listed?.length ?? 0), s.id).toEqual(listed);
    }
  });

  it.each([
    ["CREATE TABLE IF NOT EXISTS a (x)", { kind: "create", type: "table", name: "a", table: "a", ifNotExists: true, columns: ["x"] }],
    ["CREATE TABLE a AS SELECT 1 AS x", { kind: "create", type: "table", name: "a", table: "a", ifNotExists: false }],
    ["  -- why\n create unique index if not exists \"b c\" ON t(x)", { kind: "create", type: "index", name: "b c", table: "t", ifNotExists: true }],
    ["CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END", { kind: "create", type: "trigger", name: "g", table: null, ifNotExists: false }],
    ["CREATE VIEW IF NOT EXISTS [v] AS SELECT 1", { kind: "create", type: "view", name: "v", table: null, ifNotExists: true }],
    ["CREATE TABLE IF NOT EXISTS main.a (x)", { kind: "other" }],
    ["DROP TRIGGER IF EXISTS g;", { kind: "drop", type: "trigger", name: "g", ifExists: true }],
    ["DROP VIEW station_processed_codes", { kind: "drop", type: "view", name: "station_processed_codes", ifExists: false }],
    ["ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 0", { kind: "addColumn", table: "t", column: "c" }],
    ["ALTER TABLE `t` ADD \"c\"", { kind: "addColumn", table: "t", column: "c" }],
    ["ALTER TABLE t RENAME COLUMN a TO b", { kind: "other" }],
    ["UPDATE t SET a = 1", { kind: "data" }],
    ["DELETE FROM t WHERE rowid NOT IN (SELECT min(rowid) FROM t)", { kind: "data" }],
  ])("reads %j", (sql, effect) => {
    expect(schemaEffect(sql)).toEqual(effect);
  });

  it.each([
    ["(a, b TEXT NOT NULL DEFAULT 'x,y', c)", ["a", "b", "c"]],
    ['(\n  -- the key, (sic\n  "id" INTEGER PRIMARY KEY,\n  v TEXT CHECK (v IN (\'a\', \'b\')),\n  [w x] /* , */ INT,\n  PRIMARY KEY (id),\n  UNIQUE (v, w),\n  CONSTRAINT c CHECK (1),\n  FOREIGN KEY (v) REFERENCES t (v)\n) WITHOUT ROWID', ["id", "v", "w x"]],
    ["AS SELECT 1", null],
    ["(a, b", null],
    ["(a 'unclosed)", null],
  ])("lists the columns of the table definition %j", (definition, columns) => {
    expect(tableColumns(definition)).toEqual(columns);
  });

  it("reads every filled slot of the order as what its kind says", () => {
    const expected: Record<string, string> = {
      table: "create", index: "create", uniqueIndex: "create", view: "create", trigger: "create", plainTrigger: "create",
      dropTrigger: "drop", plainDropTrigger: "drop", plainDropView: "drop", column: "addColumn",
      dataUpdate: "data", dataDelete: "data", dataInsert: "data",
    };
    for (const s of filled) {
      const effect = schemaEffect(s.sql!);
      expect(effect.kind, s.id).toBe(expected[s.kind]);
      const name = effect.kind === "addColumn" ? `${effect.table}.${effect.column}` : "name" in effect ? effect.name : s.object;
      expect(name, s.id).toBe(s.object);
    }
  });
});

// The core tables' rules, checked after one and after two runs: a second run
// rebuilds some triggers, which changes SQLite's firing order.
describe.each([1, 2])("core tables after %i run(s)", (runs) => {
  beforeAll(async () => {
    await wipe();
    for (let i = 0; i < runs; i++) await applyMigrations(db);
  });

  // A statement the schema refuses, with the refusal it must give: any other
  // error (a typing slip in the test, a missing table) is no proof.
  const refused = (sql: string, expected: RegExp, values: unknown[] = []) => expect(db.run(sql, values as never)).rejects.toMatch(expected);

  it("keeps one closure per shift", async () => {
    const closure = "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at) VALUES (?, 's1', 'd', 'p', 'P', 1, 0, 't')";
    await db.run(closure, ["e1"]);
    await expect(db.run(closure, ["e2"])).rejects.toMatch(/UNIQUE constraint failed: shift_close_outbox.shift_id/);
  });

  it.each([
    ["undo without target time", "undo", "h", null, null, false],
    ["undo with code and time", "undo", "h", "t1", null, true],
    ["reprint without reason", "reprint", null, null, null, false],
    ["reprint with reason", "reprint", null, null, "torn", true],
    ["clear with a reason", "clear", null, null, "why", false],
    ["clear alone", "clear", null, null, null, true],
    ["disassemble with a code", "disassemble", "h", null, "x", false],
  ])("box exception %s", async (_, kind, code, target, reason, ok) => {
    const insert = db.run(
      "INSERT INTO box_exceptions_mirror (kind, box_id, code_hash, target_scanned_at, shift_id, reason, at) VALUES (?, 'bx', ?, ?, 's', ?, 'now')",
      [kind, code, target, reason],
    );
    if (ok) await insert;
    else await expect(insert).rejects.toMatch(/CHECK constraint failed/);
  });

  it("undoes only the code scanned at the target time in that box", async () => {
    const code = "INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, 's', 'g', 'x', ?, ?)";
    await db.run(code, ["u1", "t1", "box-a"]);
    await db.run(code, ["u2", "t1", "box-b"]);
    await db.run("INSERT INTO box_exceptions_mirror (kind, box_id, code_hash, target_scanned_at, shift_id, at) VALUES ('undo', 'box-a', 'u1', 't1', 's', 'now')");
    await db.run("INSERT INTO box_exceptions_mirror (kind, box_id, code_hash, target_scanned_at, shift_id, at) VALUES ('undo', 'box-a', 'u2', 't1', 's', 'now')");
    const left = await db.all<{ code_hash: string }>("SELECT code_hash FROM codes_mirror WHERE code_hash IN ('u1', 'u2')");
    expect(left).toEqual([{ code_hash: "u2" }]);
  });

  // An undo replayed after the box was emptied and the code scanned into it
  // again names the old scan's time: it must leave the new scan alone.
  it("leaves a code scanned again after the time an undo names, and removes it for its own time", async () => {
    const undo = "INSERT INTO box_exceptions_mirror (kind, box_id, code_hash, target_scanned_at, shift_id, at) VALUES ('undo', 'box-r', 'r1', ?, 's', 'now')";
    const left = () => db.all<{ code_hash: string; scanned_at: string }>("SELECT code_hash, scanned_at FROM codes_mirror WHERE code_hash = 'r1'");
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES ('r1', 's', 'g', 'x', '2026-12-16T09:05:00.000Z', 'box-r')");
    await db.run(undo, ["2026-12-16T09:00:00.000Z"]);
    expect(await left()).toEqual([{ code_hash: "r1", scanned_at: "2026-12-16T09:05:00.000Z" }]);
    await db.run(undo, ["2026-12-16T09:05:00.000Z"]);
    expect(await left()).toEqual([]);
  });

  it("clears and disassembles boxes", async () => {
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, opened_at) VALUES ('box-d', 's', 'o')");
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES ('d1', 's', 'g', 'x', 't', 'box-d')");
    await db.run("INSERT INTO box_exceptions_mirror (kind, box_id, shift_id, reason, at) VALUES ('disassemble', 'box-d', 's', 'damaged', 'at-1')");
    expect(await db.all("SELECT code_hash FROM codes_mirror WHERE box_id = 'box-d'")).toEqual([]);
    expect(await db.all("SELECT disassembled_at FROM boxes_mirror WHERE box_id = 'box-d'")).toEqual([{ disassembled_at: "at-1" }]);
  });

  it("clears every code of a box and leaves other boxes alone", async () => {
    const code = "INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, 's', 'g', 'x', 't', ?)";
    await db.run(code, ["c1", "box-c"]);
    await db.run(code, ["c2", "box-c"]);
    await db.run(code, ["c3", "box-other"]);
    await db.run("INSERT INTO box_exceptions_mirror (kind, box_id, shift_id, at) VALUES ('clear', 'box-c', 's', 'now')");
    expect(await db.all("SELECT code_hash FROM codes_mirror WHERE code_hash IN ('c1', 'c2', 'c3')")).toEqual([{ code_hash: "c3" }]);
  });

  it("allows one open pallet per shift and terminal, a missing terminal included", async () => {
    const open = "INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, opened_at) VALUES (?, 'sp', ?, 'o')";
    await db.run(open, ["p1", "T1"]);
    await expect(db.run(open, ["p2", "T1"])).rejects.toMatch(/UNIQUE/);
    await db.run(open, ["p3", null]);
    await expect(db.run(open, ["p4", null])).rejects.toMatch(/UNIQUE/);
    await db.run("UPDATE pallets_mirror SET closed_at = 'c' WHERE pallet_id = 'p1'");
    await db.run(open, ["p5", "T1"]);
    await db.run("INSERT INTO pallet_exceptions_mirror (kind, pallet_id, shift_id, reason, occurred_at) VALUES ('disassemble', 'p5', 'sp', 'r', 'at-2')");
    expect(await db.all("SELECT disassembled_at FROM pallets_mirror WHERE pallet_id = 'p5'")).toEqual([{ disassembled_at: "at-2" }]);
  });

  it.each([
    ["an execution scope that is an array", "execution_scope_json", "[1]", false],
    ["an execution scope that is not JSON", "execution_scope_json", "{", false],
    ["an execution scope object", "execution_scope_json", '{"a":1}', true],
    ["a print context that is not JSON", "validation_print_context", "nope", false],
    ["a print context array", "validation_print_context", "[]", true],
  ])("checks a shift with %s", async (_, column, value, ok) => {
    const insert = db.run(`INSERT INTO shift_mirror (id, status, mode, product_id, ${column}) VALUES (?, 'active', 'validation', 'p', ?)`, [
      `shift-${column}-${value}`,
      value,
    ]);
    if (ok) await insert;
    else await expect(insert).rejects.toMatch(/CHECK constraint failed/);
  });

  it("fills the newest matching journal row from a boxed outbox row, then the next older one", async () => {
    const journal = "INSERT INTO scan_events_mirror (shift_id, raw, verdict, scanned_at) VALUES ('sj', 'RAW', 'ok', 't')";
    await db.run(journal);
    await db.run(journal);
    const outbox = "INSERT INTO outbox (shift_id, raw, verdict, scanned_at, code_hash, box_id) VALUES ('sj', 'RAW', 'ok', 't', ?, ?)";
    await db.run(outbox, ["c1", "b1"]);
    let rows = await db.all<{ code_hash: string | null }>("SELECT code_hash FROM scan_events_mirror WHERE shift_id = 'sj' ORDER BY id");
    expect(rows.map((r) => r.code_hash)).toEqual([null, "c1"]);
    await db.run(outbox, ["c2", "b1"]);
    rows = await db.all("SELECT code_hash FROM scan_events_mirror WHERE shift_id = 'sj' ORDER BY id");
    expect(rows.map((r) => r.code_hash)).toEqual(["c2", "c1"]);
    await refused("INSERT INTO outbox (shift_id, raw, verdict, scanned_at, replay_origin) VALUES ('sj', 'R', 'ok', 't', 2)", /CHECK constraint failed/);
  });

  it("drops a deleted box's printer destinations of purpose box only", async () => {
    await db.run("INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, sscc, opened_at) VALUES ('box-p', 'sd', 'T9', '046012345600000429', 'o')");
    const dest = "INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, ?, '046012345600000429', 'a1', '{}')";
    const scope = JSON.stringify(["sd", "T9"]);
    await db.run(dest, [scope, "box"]);
    await db.run(dest, [scope, "pallet"]);
    await db.run("DELETE FROM boxes_mirror WHERE box_id = 'box-p'");
    expect(await db.all("SELECT purpose FROM printer_destinations WHERE scope = ?", [scope])).toEqual([{ purpose: "pallet" }]);
    await refused("INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES ('s', 'label', 'j', 'a', '{}')", /CHECK constraint failed/);
  });

  it("drops a deleted pallet's printer destinations of purpose pallet only", async () => {
    await db.run("INSERT INTO pallets_mirror (pallet_id, shift_id, terminal_id, sscc, opened_at, closed_at) VALUES ('pal-r', 'sr', NULL, '146012345600000006', 'o', 'c')");
    const dest = "INSERT INTO printer_destinations (scope, purpose, job_id, attempt_id, profile_json) VALUES (?, ?, '146012345600000006', 'a1', '{}')";
    const scope = JSON.stringify(["sr", null]);
    await db.run(dest, [scope, "pallet"]);
    await db.run(dest, [scope, "box"]);
    await db.run("DELETE FROM pallets_mirror WHERE pallet_id = 'pal-r'");
    expect(await db.all("SELECT purpose FROM printer_destinations WHERE scope = ?", [scope])).toEqual([{ purpose: "box" }]);
  });

  it("lists processed codes through the view", async () => {
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES ('v1', 'sv', 'g', 'x', 't')");
    expect(await db.all("SELECT code_hash FROM station_processed_codes WHERE shift_id = 'sv'")).toEqual([{ code_hash: "v1" }]);
  });

  // Each case is one code of its own in shift "sp": its accepted-code row
  // (scanned at "t1") when there is one, and its product-label occurrence.
  interface Occurrence {
    scannedAt?: string;
    source?: string;
    outcome?: string;
    receipt?: string;
    released?: 0 | 1;
  }
  it.each<[string, boolean, Occurrence | null, string[]]>([
    ["an accepted code without occurrence", true, null, ["t1"]],
    ["an accepted code whose occurrence holds it at the same time", true, { scannedAt: "t1" }, ["t1"]],
    ["an accepted code whose occurrence is of another scan", true, { scannedAt: "t2" }, []],
    ["an occurrence held for a source shift", false, { scannedAt: "t3", source: "s-old" }, ["t3"]],
    ["an occurrence whose ownership was released", false, { scannedAt: "t3", source: "s-old", released: 1 }, []],
    ["a released occurrence of an accepted code", true, { scannedAt: "t1", released: 1 }, []],
    ["an occurrence in conflict", false, { scannedAt: "t3", source: "s-old", outcome: "conflict" }, []],
    ["an accepted code whose occurrence is in conflict", true, { scannedAt: "t1", outcome: "conflict" }, []],
    ["a reprocessed occurrence", false, { scannedAt: "t4", outcome: "reprocessed" }, ["t4"]],
    ["a reprocessed occurrence whose ownership was released", false, { scannedAt: "t4", outcome: "reprocessed", released: 1 }, []],
    ["an occurrence the receipt calls reprocessed", false, { scannedAt: "t5", outcome: "first_accepted", receipt: "reprocessed" }, ["t5"]],
    ["an occurrence the receipt calls a conflict", false, { scannedAt: "t5", outcome: "first_accepted", receipt: "conflict" }, []],
    ["a first-accepted occurrence with nothing to hold", false, { scannedAt: "t6", outcome: "first_accepted" }, []],
  ])("the view's processed codes: %s", async (name, accepted, occurrence, listed) => {
    const code = `pc-${runs}-${name}`;
    if (accepted) {
      await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at) VALUES (?, 'sp', 'g', 'x', 't1')", [code]);
    }
    if (occurrence) {
      await db.run(
        `INSERT INTO validation_occurrences (shift_id, code_hash, scanned_at, terminal_id, source_shift_id, canonical_raw, outcome, receipt_outcome, ownership_released)
         VALUES ('sp', ?, ?, 'T1', ?, 'raw', ?, ?, ?)`,
        [code, occurrence.scannedAt ?? null, occurrence.source ?? null, occurrence.outcome ?? "pending", occurrence.receipt ?? null, occurrence.released ?? 0],
      );
    }
    const rows = await db.all<{ shift_id: string; scanned_at: string }>(
      "SELECT shift_id, scanned_at FROM station_processed_codes WHERE code_hash = ?",
      [code],
    );
    expect(rows).toEqual(listed.map((scannedAt) => ({ shift_id: "sp", scanned_at: scannedAt })));
  });
});

describe("closures from before the unique index", () => {
  it("keeps the oldest closure per shift", async () => {
    await wipe();
    await db.run(migrationStatements[29]!.sql!);
    const closure = "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at) VALUES (?, 'old', 'd', 'p', 'P', 1, 0, 't')";
    await db.run(closure, ["first"]);
    await db.run(closure, ["second"]);
    await applyMigrations(db);
    expect(await db.all("SELECT event_id FROM shift_close_outbox WHERE shift_id = 'old'")).toEqual([{ event_id: "first" }]);
  });
});
