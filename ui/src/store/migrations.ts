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
export const PRINT_RECOVERY_MIGRATION_FAILED_LOG = "station: print recovery migration retry failed";

// Trimmed, without one final ";", every run of white space made one blank.
export function normalizeStatementText(sql: string): string {
  let text = sql.trim();
  if (text.endsWith(";")) text = text.slice(0, -1);
  return text.replace(/\s+/g, " ");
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

async function oneTimeStatementsExcluded(db: StationDb): Promise<boolean> {
  const columns = await db.all<{ name: string }>("PRAGMA table_info(inventory_scan_events_mirror)");
  return columns.some((c) => c.name === "legacy_audit_version" || c.name === "commit_state");
}

async function storedTriggerTexts(db: StationDb): Promise<Map<string, string>> {
  const rows = await db.all<{ name: string; sql: string }>(
    "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND sql IS NOT NULL",
  );
  return new Map(rows.map((r) => [r.name, normalizeStatementText(r.sql)]));
}

export async function planMigrations(
  db: StationDb,
  statements: readonly MigrationStatement[] = migrationStatements,
): Promise<MigrationStatement[]> {
  const skipped = new Set<string>();
  if (await oneTimeStatementsExcluded(db)) ONE_TIME_STATEMENTS.forEach((id) => skipped.add(id));
  const stored = await storedTriggerTexts(db);
  const byId = new Map(statements.map((s) => [s.id, s]));
  for (const pair of TRIGGER_PAIRS) {
    const create = byId.get(pair.create)?.sql;
    const current = stored.get(pair.trigger);
    if (create != null && current !== undefined && current === normalizeStatementText(create)) {
      skipped.add(pair.drop);
      skipped.add(pair.create);
    }
  }
  return statements.filter((s) => s.sql !== null && !skipped.has(s.id));
}

async function runUnit(db: StationDb, unit: MigrationStatement[]): Promise<void> {
  if (unit.length === 1) return db.run(unit[0]!.sql!);
  // One text through the SQL facility runs on one connection; the savepoint
  // makes it one transaction, and a failure inside undoes the whole unit.
  const body = unit.map((s) => s.sql!.trim().replace(/;$/, "")).join(";\n");
  try {
    await db.run(`SAVEPOINT station_schema_replace;\n${body};\nRELEASE station_schema_replace`);
  } catch (error) {
    // Leave no half-applied replacement open on the connection.
    await db.run("ROLLBACK TO station_schema_replace; RELEASE station_schema_replace").catch(() => undefined);
    throw error;
  }
}

export async function applyMigrations(
  db: StationDb,
  statements: readonly MigrationStatement[] = migrationStatements,
): Promise<void> {
  const plan = await planMigrations(db, statements);
  for (const unit of groupIntoUnits(plan)) {
    try {
      await runUnit(db, unit);
    } catch (error) {
      if (unit.length === 1 && isRepeatedColumnAddition(error)) continue;
      throw error;
    }
  }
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
