// Applies the local schema at every start. There is no version table: every
// statement is written to be safe to repeat, and a few rules decide what is
// skipped, from what the database holds right now.
import type { StationDb } from "./station-db";
import {
  migrationStatements,
  ONE_TIME_STATEMENTS,
  TRIGGER_PAIRS,
  type MigrationStatement,
  type StatementKind,
} from "./schema/statement-list";

export const MIGRATIONS_FAILED_LOG = "station: applyMigrations failed";

// Trimmed, without one final ";", every run of white space made one blank.
export function normalizeStatementText(sql: string): string {
  let text = sql.trim();
  if (text.endsWith(";")) text = text.slice(0, -1);
  return text.replace(/\s+/g, " ");
}

// The text SQLite keeps for what a create makes: its own text without the
// IF NOT EXISTS clause, normalised as above. A text that starts with a
// comment never matches a stored one, so its object is always rebuilt.
export function storedFormOf(createSql: string): string {
  return normalizeStatementText(
    createSql.replace(/^\s*(CREATE\s+(?:TEMP\s+|TEMPORARY\s+)?(?:UNIQUE\s+)?(?:TABLE|INDEX|VIEW|TRIGGER)\s+)IF\s+NOT\s+EXISTS\s+/i, "$1"),
  );
}

function isRepeatedColumnAddition(error: unknown): boolean {
  return /duplicate column name/i.test(errorText(error));
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : JSON.stringify(error);
}

const DROPS: ReadonlySet<StatementKind> = new Set(["dropTrigger", "plainDropTrigger", "plainDropView"]);
const CREATES: ReadonlySet<StatementKind> = new Set(["trigger", "plainTrigger", "view"]);

// Statements that run together: a run of drops and the creates right after
// them replace live guards, so they commit as one transaction and no write
// can slip through while a trigger is missing. Everything else runs alone.
export function groupIntoUnits(statements: readonly MigrationStatement[]): MigrationStatement[][] {
  const units: MigrationStatement[][] = [];
  let i = 0;
  while (i < statements.length) {
    const start = i;
    while (i < statements.length && DROPS.has(statements[i]!.kind)) i++;
    if (i > start) {
      while (i < statements.length && CREATES.has(statements[i]!.kind)) i++;
      units.push(statements.slice(start, i));
    } else {
      units.push([statements[i]!]);
      i++;
    }
  }
  return units;
}

// What the database holds, read in one query: every object by type and
// name, the columns of every table, and the stored text of every trigger.
export interface SchemaSnapshot {
  objects: Map<string, { type: string; table: string }>; // keyed by objectKey
  columns: Map<string, Set<string>>; // lower-case table name to lower-case column names
  triggerTexts: Map<string, string>; // trigger name to its normalised stored text
  storedTexts: Map<string, string>; // objectKey of every trigger and view to its normalised stored text
}

const SCHEMA_QUERY = `SELECT m.type AS type, m.name AS name, m.tbl_name AS tbl,
  CASE WHEN m.type IN ('trigger', 'view') THEN m.sql END AS sql,
  CASE WHEN m.type = 'table' THEN (SELECT json_group_array(c.name) FROM pragma_table_info(m.name) c) END AS columns
FROM sqlite_master m`;

const objectKey = (type: string, name: string) => `${type.toLowerCase()} ${name.toLowerCase()}`;

export async function readSchema(db: StationDb): Promise<SchemaSnapshot> {
  const rows = await db.all<{ type: string; name: string; tbl: string; sql: string | null; columns: string | null }>(
    SCHEMA_QUERY,
  );
  const snapshot: SchemaSnapshot = { objects: new Map(), columns: new Map(), triggerTexts: new Map(), storedTexts: new Map() };
  for (const row of rows) {
    snapshot.objects.set(objectKey(row.type, row.name), { type: row.type, table: row.tbl.toLowerCase() });
    if (row.type === "trigger" && row.sql != null) snapshot.triggerTexts.set(row.name, normalizeStatementText(row.sql));
    if (row.sql != null) snapshot.storedTexts.set(objectKey(row.type, row.name), normalizeStatementText(row.sql));
    if (row.type === "table" && row.columns != null) {
      const names = JSON.parse(row.columns) as string[];
      snapshot.columns.set(row.name.toLowerCase(), new Set(names.map((n) => n.toLowerCase())));
    }
  }
  return snapshot;
}

function oneTimeStatementsExcluded(schema: SchemaSnapshot): boolean {
  const columns = schema.columns.get("inventory_scan_events_mirror");
  return columns !== undefined && (columns.has("legacy_audit_version") || columns.has("commit_state"));
}

// The skip rules that decide from the database as it was before the run:
// the one-time repairs and the unchanged plain trigger pairs.
function skippedByRules(schema: SchemaSnapshot, statements: readonly MigrationStatement[]): Set<string> {
  const skipped = new Set<string>();
  if (oneTimeStatementsExcluded(schema)) ONE_TIME_STATEMENTS.forEach((id) => skipped.add(id));
  const byId = new Map(statements.map((s) => [s.id, s]));
  for (const pair of TRIGGER_PAIRS) {
    const create = byId.get(pair.create)?.sql;
    const current = schema.triggerTexts.get(pair.trigger);
    if (create != null && current !== undefined && current === normalizeStatementText(create)) {
      skipped.add(pair.drop);
      skipped.add(pair.create);
    }
  }
  return skipped;
}

export async function planMigrations(
  db: StationDb,
  statements: readonly MigrationStatement[] = migrationStatements,
): Promise<MigrationStatement[]> {
  const skipped = skippedByRules(await readSchema(db), statements);
  return statements.filter((s) => s.sql !== null && !skipped.has(s.id));
}

// What one statement does to the schema, read from its text. Anything the
// reading does not recognise is "other" and is always run.
export type SchemaEffect =
  | { kind: "create"; type: string; name: string; table: string | null; ifNotExists: boolean; columns?: string[] }
  | { kind: "drop"; type: string; name: string; ifExists: boolean }
  | { kind: "addColumn"; table: string; column: string }
  | { kind: "data" }
  | { kind: "other" };

const IDENT = String.raw`("(?:[^"]|"")+"|\`(?:[^\`]|\`\`)+\`|\[[^\]]+\]|[A-Za-z_][A-Za-z0-9_$]*)`;
const CREATE_RE = new RegExp(
  String.raw`^CREATE\s+(UNIQUE\s+)?(TABLE|INDEX|VIEW|TRIGGER)\s+(IF\s+NOT\s+EXISTS\s+)?${IDENT}(\s*\.)?`,
  "i",
);
const INDEX_TABLE_RE = new RegExp(String.raw`\sON\s+${IDENT}\s*\(`, "i");
const DROP_RE = new RegExp(String.raw`^DROP\s+(TABLE|INDEX|VIEW|TRIGGER)\s+(IF\s+EXISTS\s+)?${IDENT}(\s*\.)?\s*;?\s*$`, "i");
const ADD_COLUMN_RE = new RegExp(String.raw`^ALTER\s+TABLE\s+${IDENT}\s+ADD\s+(?:COLUMN\s+)?${IDENT}(?=[\s(,;]|$)`, "i");

function unquote(identifier: string): string {
  const first = identifier[0];
  if (first === '"') return identifier.slice(1, -1).replace(/""/g, '"');
  if (first === "`") return identifier.slice(1, -1).replace(/``/g, "`");
  if (first === "[") return identifier.slice(1, -1);
  return identifier;
}

// The text after leading white space and comments.
function statementStart(sql: string): string {
  let text = sql;
  for (;;) {
    const trimmed = text.trimStart();
    if (trimmed.startsWith("--")) {
      const eol = trimmed.indexOf("\n");
      text = eol < 0 ? "" : trimmed.slice(eol + 1);
    } else if (trimmed.startsWith("/*")) {
      const close = trimmed.indexOf("*/", 2);
      text = close < 0 ? "" : trimmed.slice(close + 2);
    } else {
      return trimmed;
    }
  }
}

const TABLE_CONSTRAINTS = new Set(["CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"]);
const LEADING_IDENT = new RegExp(`^${IDENT}`);

// The column names of a table definition, from the text after the table's
// name; null when the text is not a plain list of definitions (AS SELECT,
// an unclosed bracket), so that only a read of the database can tell.
export function tableColumns(definition: string): string[] | null {
  const open = definition.search(/\S/);
  if (open < 0 || definition[open] !== "(") return null;
  const parts: string[] = [];
  let depth = 0;
  let start = open + 1;
  for (let i = open; i < definition.length; i++) {
    const c = definition[i]!;
    if (c === "'" || c === '"' || c === "`" || c === "[") {
      const close = definition.indexOf(c === "[" ? "]" : c, i + 1);
      if (close < 0) return null;
      i = close;
    } else if (c === "-" && definition[i + 1] === "-") {
      const eol = definition.indexOf("\n", i);
      if (eol < 0) return null;
      i = eol;
    } else if (c === "/" && definition[i + 1] === "*") {
      const close = definition.indexOf("*/", i + 2);
      if (close < 0) return null;
      i = close + 1;
    } else if (c === "(") {
      depth++;
    } else if (c === ")") {
      depth--;
      if (depth === 0) {
        parts.push(definition.slice(start, i));
        const columns: string[] = [];
        for (const part of parts) {
          const name = LEADING_IDENT.exec(statementStart(part));
          if (!name) return null;
          if (!TABLE_CONSTRAINTS.has(name[1]!.toUpperCase())) columns.push(unquote(name[1]!));
        }
        return columns;
      }
    } else if (c === "," && depth === 1) {
      parts.push(definition.slice(start, i));
      start = i + 1;
    }
  }
  return null;
}

export function schemaEffect(sql: string): SchemaEffect {
  const text = statementStart(sql);
  const create = CREATE_RE.exec(text);
  if (create) {
    // A name with a schema in front is left to SQLite.
    if (create[5] !== undefined) return { kind: "other" };
    const type = create[2]!.toLowerCase();
    const onTable = type === "index" ? INDEX_TABLE_RE.exec(text) : null;
    const effect: SchemaEffect = {
      kind: "create",
      type,
      name: unquote(create[4]!),
      table: type === "table" ? unquote(create[4]!) : onTable ? unquote(onTable[1]!) : null,
      ifNotExists: create[3] !== undefined,
    };
    if (type === "table") {
      const columns = tableColumns(text.slice(create[0].length));
      if (columns) effect.columns = columns;
    }
    return effect;
  }
  const drop = DROP_RE.exec(text);
  if (drop) {
    if (drop[4] !== undefined) return { kind: "other" };
    return { kind: "drop", type: drop[1]!.toLowerCase(), name: unquote(drop[3]!), ifExists: drop[2] !== undefined };
  }
  const add = ADD_COLUMN_RE.exec(text);
  if (add) return { kind: "addColumn", table: unquote(add[1]!), column: unquote(add[2]!) };
  if (/^(INSERT|UPDATE|DELETE|REPLACE|SELECT|WITH)\b/i.test(text)) return { kind: "data" };
  return { kind: "other" };
}

// The creates of a trigger that does nothing (the slots the list keeps for
// its order where a trigger was superseded) whose next mention in the plan
// is a drop of it if it exists: where it was not there, it need not be made
// only to go, and while it stood it changed no row.
const DOES_NOTHING = /\bBEGIN\s+SELECT\s+1\s*;\s*END\s*;?\s*$/i;

function madeOnlyToGo(plan: readonly MigrationStatement[]): Set<string> {
  const ids = new Set<string>();
  const effects = plan.map((s) => schemaEffect(s.sql!));
  effects.forEach((made, i) => {
    if (made.kind !== "create" || made.type !== "trigger" || !made.ifNotExists || !DOES_NOTHING.test(plan[i]!.sql!)) return;
    const key = objectKey(made.type, made.name);
    const next = effects.findIndex((e, j) => j > i && (e.kind === "create" || e.kind === "drop") && objectKey(e.type, e.name) === key);
    const drop = effects[next];
    if (drop?.kind === "drop" && drop.ifExists) ids.add(plan[i]!.id);
  });
  return ids;
}

// The schema as the run goes: the last read, plus what the statements
// queued since then will have done. `undefined` columns mean a table made
// since the last read whose text did not tell its columns: only a new read can.
class SchemaModel {
  private objects = new Map<string, { type: string; table: string }>();
  private columns = new Map<string, Set<string> | undefined>();
  // The stored text of each trigger and view, as the statements queued
  // since the read will have left it.
  private texts = new Map<string, string>();
  private trusted = true;

  constructor(snapshot: SchemaSnapshot) {
    this.objects = new Map(snapshot.objects);
    this.columns = new Map(snapshot.columns);
    this.texts = new Map(snapshot.storedTexts);
  }

  // The statements of a unit that drop an object only to make it again
  // with the text it already has: left out, they change nothing but the
  // schema's version, and a changed schema has every connection of the
  // station read it again (with its many triggers, tens of milliseconds
  // each). The unit's other statements run as before.
  unchangedRebuilds(unit: readonly MigrationStatement[], effects: readonly SchemaEffect[]): Set<number> {
    const left = new Set<number>();
    if (!this.trusted) return left;
    effects.forEach((drop, i) => {
      if (drop.kind !== "drop" || (drop.type !== "trigger" && drop.type !== "view")) return;
      const key = objectKey(drop.type, drop.name);
      const stored = this.texts.get(key);
      if (stored === undefined) return;
      const made = effects.findIndex((e, j) => j > i && e.kind === "create" && objectKey(e.type, e.name) === key);
      // Only the first create of the object after its drop, and only if
      // nothing else in the unit touches the object.
      const touches = effects.filter((e) => (e.kind === "create" || e.kind === "drop") && objectKey(e.type, e.name) === key).length;
      if (made < 0 || touches !== 2 || storedFormOf(unit[made]!.sql!) !== stored) return;
      left.add(i);
      left.add(made);
    });
    return left;
  }

  // Tables, views and indexes share one set of names; triggers have their own.
  private sharesName(type: string, name: string): boolean {
    if (type === "trigger") return false;
    return ["table", "view", "index"].some((other) => other !== type && this.objects.has(objectKey(other, name)));
  }

  // The object of a create is not there (as far as the model knows).
  absent(effect: SchemaEffect): boolean {
    return this.trusted && effect.kind === "create" && !this.objects.has(objectKey(effect.type, effect.name));
  }

  // A column addition whose answer a new read must give first.
  needsRead(effect: SchemaEffect): boolean {
    if (effect.kind !== "addColumn") return false;
    const table = effect.table.toLowerCase();
    return !this.trusted || (this.columns.has(table) && this.columns.get(table) === undefined);
  }

  // True when running the statement would change nothing the list relies
  // on: the object of a create-if-missing is there, the object of a
  // drop-if-present is gone, the column is there already.
  alreadyThere(effect: SchemaEffect): boolean {
    if (!this.trusted) return false;
    switch (effect.kind) {
      case "create":
        return effect.ifNotExists && this.objects.has(objectKey(effect.type, effect.name));
      case "drop":
        return effect.ifExists && !this.objects.has(objectKey(effect.type, effect.name)) && !this.sharesName(effect.type, effect.name);
      case "addColumn":
        return this.columns.get(effect.table.toLowerCase())?.has(effect.column.toLowerCase()) === true;
      default:
        return false;
    }
  }

  // What a statement that runs leaves behind, once it has succeeded.
  note(effect: SchemaEffect, sql: string): void {
    switch (effect.kind) {
      case "create": {
        // Beside a table, view or index of the same name SQLite decides;
        // nothing more is skipped until the next read.
        if (this.sharesName(effect.type, effect.name)) {
          this.trusted = false;
          return;
        }
        const key = objectKey(effect.type, effect.name);
        // A create-if-missing of an object that is there leaves its text.
        if (!(effect.ifNotExists && this.objects.has(key))) this.texts.set(key, storedFormOf(sql));
        this.objects.set(key, { type: effect.type, table: (effect.table ?? "").toLowerCase() });
        // A new table has the columns its text lists; a table that was there
        // keeps the ones the read found.
        if (effect.type === "table" && !this.columns.has(effect.name.toLowerCase()))
          this.columns.set(effect.name.toLowerCase(), effect.columns && new Set(effect.columns.map((c) => c.toLowerCase())));
        return;
      }
      case "drop": {
        this.objects.delete(objectKey(effect.type, effect.name));
        this.texts.delete(objectKey(effect.type, effect.name));
        if (effect.type === "table") {
          const table = effect.name.toLowerCase();
          this.columns.delete(table);
          for (const [key, object] of this.objects)
            if (object.table === table) {
              this.objects.delete(key);
              this.texts.delete(key);
            }
        }
        return;
      }
      case "addColumn":
        this.columns.get(effect.table.toLowerCase())?.add(effect.column.toLowerCase());
        return;
      case "other":
        // Some other change of the schema: nothing more is skipped until
        // the database is read again.
        this.trusted = false;
        return;
      default:
        return;
    }
  }
}

function runnableText(sql: string): string {
  // A line break before the separator keeps a closing line comment from
  // swallowing it.
  return `${sql.trim().replace(/;$/, "")}\n;`;
}

async function runUnit(db: StationDb, unit: MigrationStatement[]): Promise<void> {
  // One text through the SQL facility is one transaction on one connection:
  // a failure anywhere in it undoes the whole text.
  // A statement sent alone goes as it would in a stretch, so that what
  // SQLite keeps of its text does not depend on what ran beside it.
  return db.run(unit.map((s) => runnableText(s.sql!)).join("\n"));
}

// One unit at a time, a repeated column addition ignored.
async function runUnitsOneByOne(db: StationDb, units: MigrationStatement[][]): Promise<void> {
  for (const unit of units) {
    try {
      await runUnit(db, unit);
    } catch (error) {
      if (unit.length === 1 && isRepeatedColumnAddition(error)) continue;
      throw error;
    }
  }
}

// Runs the list. The database is read once up front and again only where a
// column is added to a table this run has just made; additions and creates
// whose result is already there are left out, and each owner's stretch of
// the order goes to the facility as one text, so a failed stretch leaves
// nothing of itself behind. Should a queued column exist after all, the
// stretch is run again one unit at a time, as each used to run alone.
export async function applyMigrations(
  db: StationDb,
  statements: readonly MigrationStatement[] = migrationStatements,
): Promise<void> {
  const schema = await readSchema(db);
  const skipped = skippedByRules(schema, statements);
  const plan = statements.filter((s) => s.sql !== null && !skipped.has(s.id));
  let model = new SchemaModel(schema);
  const madeToGo = madeOnlyToGo(plan);
  let group: { owner: string; units: MigrationStatement[][] } | null = null;

  const flush = async (): Promise<void> => {
    if (group === null) return;
    const units = group.units;
    group = null;
    const all = units.flat();
    if (all.length === 1 || units.length === 1) return runUnitsOneByOne(db, units);
    try {
      await db.run(all.map((s) => runnableText(s.sql!)).join("\n"));
    } catch (error) {
      if (!isRepeatedColumnAddition(error)) throw error;
      await runUnitsOneByOne(db, units);
      model = new SchemaModel(await readSchema(db));
    }
  };

  for (const unit of groupIntoUnits(plan)) {
    const effects = unit.map((s) => schemaEffect(s.sql!));
    if (unit.length === 1 && model.needsRead(effects[0]!)) {
      await flush();
      model = new SchemaModel(await readSchema(db));
    }
    const unchanged = model.unchangedRebuilds(unit, effects);
    const kept: MigrationStatement[] = [];
    unit.forEach((statement, i) => {
      const effect = effects[i]!;
      if (unchanged.has(i) || model.alreadyThere(effect) || (madeToGo.has(statement.id) && model.absent(effect))) return;
      model.note(effect, statement.sql!);
      kept.push(statement);
    });
    if (kept.length === 0) continue;
    if (group !== null && group.owner !== kept[0]!.owner) await flush();
    group ??= { owner: kept[0]!.owner, units: [] };
    group.units.push(kept);
  }
  await flush();
}

// The start-up path: a failure is logged and stops the start; the caller
// shows its fatal screen.
export async function applyMigrationsAtStart(
  db: StationDb,
  log: (message: string, error: unknown) => void = (m, e) => console.error(m, e),
): Promise<void> {
  try {
    await applyMigrations(db);
  } catch (error) {
    log(MIGRATIONS_FAILED_LOG, error);
    throw error;
  }
}
