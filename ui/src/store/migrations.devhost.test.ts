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
    expect(migrationStatements).toHaveLength(321);
    expect(migrationStatements.every((s, i) => s.id === statementId(i))).toBe(true);
    expect(owners.get("core")).toBe(76);
    expect(migrationStatements.filter((s) => s.owner === "core" && s.sql === null)).toEqual([]);
    // The offline-grant store and its guarded commands; the inventory leave
    // group between them comes with inventory delivery.
    const slots = (from: number, to: number) => migrationStatements.slice(from, to + 1);
    const grantStore = [...slots(243, 277), ...slots(285, 290), ...slots(313, 314)];
    expect(grantStore.filter((s) => s.sql === null).map((s) => s.id)).toEqual([]);
    expect(slots(278, 284).filter((s) => s.sql !== null).map((s) => s.id)).toEqual([]);
    expect(grantStore).toHaveLength(43);
  });

  it("creates every object of the filled slots on a fresh profile", async () => {
    await applyMigrations(db);
    const names = new Set((await dump()).map((o) => o.name));
    const created = filled.filter((s) => ["table", "index", "uniqueIndex", "view", "trigger", "plainTrigger"].includes(s.kind));
    for (const s of created) expect(names, s.id).toContain(s.object);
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
    expect((await dump()).map((o) => o.name)).toEqual(["t"]);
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
