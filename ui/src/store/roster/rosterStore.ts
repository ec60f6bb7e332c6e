// The local copy of the server's operator roster, which sign-in checks
// against without the server. It lives in two table slots with a pointer in
// `station_meta`: a new roster is written into the inactive slot and made
// visible by one key change, so a reader never sees half a roster. While the
// credential goes through recovery the roster is blocked and set aside with
// its owner, to be restored only for that same owner.
import type { SqlValue, StationDb } from "../station-db";
import { checkOperatorList, rosterGeneration, wellFormedOperators, type Operator, type RosterEntryWarning } from "./operators";
import { enqueueRosterOperation } from "./rosterQueue";

export type RosterDb = Pick<StationDb, "run" | "all">;

export interface OperatorRoster {
  operators: Operator[];
  generation: string;
}

export interface ReplaceRosterOptions {
  // Whether the credential generation the roster came with is still current;
  // a roster of a retired credential must not become visible.
  isCurrent?: () => boolean;
  // Where the entries left out of the list are reported (the console by default).
  warn?: RosterEntryWarning;
}

export const SEALED_ROSTER_KEY = "sealed_operator_roster_v1";
export const SEALED_ROSTER_MISSING = "Sealed operator roster missing";
export const SEALED_ROSTER_OWNER_MISMATCH = "Sealed operator roster owner mismatch";

type Slot = "a" | "b";
const SLOT_TABLES: Readonly<Record<Slot, string>> = { a: "operators_mirror", b: "operators_mirror_b" };

const COLUMNS = "operator_id, name, login, role, pin_hash, badge_hash, active";
const SLOT_VALUE = "COALESCE((SELECT value FROM station_meta WHERE key = 'operators_slot'), 'a')";
const BLOCKED_VALUE = "COALESCE((SELECT value FROM station_meta WHERE key = 'operators_blocked'), '0')";

// One statement, so the slot pointer and the block are read together with
// the rows they select.
const ACTIVE_SLOT_ROWS = `SELECT ${COLUMNS} FROM operators_mirror
WHERE ${SLOT_VALUE} <> 'b' AND ${BLOCKED_VALUE} <> '1'
UNION ALL
SELECT ${COLUMNS} FROM operators_mirror_b
WHERE ${SLOT_VALUE} = 'b' AND ${BLOCKED_VALUE} <> '1'`;

interface OperatorRow {
  operator_id: string;
  name: string;
  login: string | null;
  role: string;
  pin_hash: string;
  badge_hash: string | null;
  active: number | string | null;
}

function operatorFromRow(row: OperatorRow): Operator {
  return {
    operatorId: row.operator_id,
    name: row.name,
    login: row.login ?? "",
    role: row.role,
    pinHash: row.pin_hash,
    badgeHash: row.badge_hash ?? null,
    active: Number(row.active) === 1,
  };
}

async function readActiveOperators(db: RosterDb): Promise<Operator[]> {
  const rows = await db.all<OperatorRow>(ACTIVE_SLOT_ROWS);
  return rows.map(operatorFromRow);
}

export async function readOperatorRoster(db: RosterDb): Promise<OperatorRoster> {
  const operators = await readActiveOperators(db);
  return { operators, generation: rosterGeneration(operators) };
}

export async function readOperatorsMirror(db: RosterDb): Promise<Operator[]> {
  return readActiveOperators(db);
}

export async function isOperatorActive(db: RosterDb, operatorId: string): Promise<boolean> {
  const rows = await db.all<{ found: number }>(
    `SELECT 1 AS found FROM (${ACTIVE_SLOT_ROWS}) WHERE operator_id = ? AND active = 1 LIMIT 1`,
    [operatorId],
  );
  return rows.length > 0;
}

async function activeSlot(db: RosterDb): Promise<Slot> {
  const rows = await db.all<{ value: string | null }>("SELECT value FROM station_meta WHERE key = 'operators_slot'");
  return rows[0]?.value === "b" ? "b" : "a";
}

const upsertMeta = (db: RosterDb, key: string, value: string) =>
  db.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", [
    key,
    value,
  ]);

// The body of a replacement; callers run it inside the roster queue.
async function writeRoster(db: RosterDb, operators: readonly Operator[], isCurrent: () => boolean): Promise<void> {
  const previous = await activeSlot(db);
  const next: Slot = previous === "a" ? "b" : "a";
  const table = SLOT_TABLES[next];
  await db.run(`DELETE FROM ${table}`);
  for (const o of operators) {
    const values: SqlValue[] = [o.operatorId, o.name, o.login, o.role, o.pinHash, o.badgeHash, o.active ? 1 : 0];
    await db.run(`INSERT INTO ${table} (${COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?)`, values);
  }
  // The rows stay in the inactive slot, unused, when the credential retired
  // while they were written.
  if (!isCurrent()) return;
  // The pointer moves before the block lifts, so a blocked roster never
  // shows the stale rows of the other slot.
  await upsertMeta(db, "operators_slot", next);
  await db.run("DELETE FROM station_meta WHERE key = 'operators_blocked'");
  // Only tidiness: the previous slot is no longer read.
  await db.run(`DELETE FROM ${SLOT_TABLES[previous]}`).catch(() => undefined);
}

const always = () => true;

/**
 * Writes a new roster into the inactive slot and makes it the visible one.
 * The list may come straight from the server: its malformed entries are left
 * out (each with a warning) and the rest is stored, so one bad entry cannot
 * hold back the others. A value that is no list leaves the current roster as
 * it is.
 */
export function replaceOperatorRoster(db: RosterDb, operators: unknown, options: ReplaceRosterOptions = {}): Promise<void> {
  const isCurrent = options.isCurrent ?? always;
  return enqueueRosterOperation(async () => {
    if (!isCurrent()) return;
    await writeRoster(db, wellFormedOperators(operators, options.warn), isCurrent);
  });
}

/**
 * Blocks the roster and empties both slots. With an owner, the roster last
 * visible is set aside for that owner first, unless an earlier sealed copy is
 * still kept (that one stays); without an owner any sealed copy is dropped.
 */
export function sealOperatorRoster(db: RosterDb, owner?: string | null): Promise<void> {
  return enqueueRosterOperation(async () => {
    if (owner != null) {
      const operators = await readActiveOperators(db);
      await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING", [
        SEALED_ROSTER_KEY,
        JSON.stringify({ owner, operators }),
      ]);
    } else {
      await db.run("DELETE FROM station_meta WHERE key = ?", [SEALED_ROSTER_KEY]);
    }
    await upsertMeta(db, "operators_blocked", "1");
    await db.run("DELETE FROM operators_mirror");
    await db.run("DELETE FROM operators_mirror_b");
    await db.run("DELETE FROM station_meta WHERE key = 'operators_slot'");
  });
}

/**
 * Brings the sealed roster back for the owner it was sealed for. The sealed
 * copy stays in place; the caller that pairs without restoring removes it.
 * Runs in the roster queue as a whole, so no seal can slip in between
 * reading the copy and writing it back.
 */
export function restoreSealedOperatorRoster(db: RosterDb, owner: string): Promise<void> {
  return enqueueRosterOperation(async () => {
    const rows = await db.all<{ value: string | null }>("SELECT value FROM station_meta WHERE key = ?", [
      SEALED_ROSTER_KEY,
    ]);
    const text = rows[0]?.value;
    if (rows.length === 0 || text == null) throw new Error(SEALED_ROSTER_MISSING);
    const sealed: unknown = JSON.parse(text);
    if (typeof sealed !== "object" || sealed === null || Array.isArray(sealed)) {
      throw new Error(SEALED_ROSTER_OWNER_MISMATCH);
    }
    const record = sealed as Record<string, unknown>;
    if (!("owner" in record) || record.owner !== owner || !("operators" in record)) {
      throw new Error(SEALED_ROSTER_OWNER_MISMATCH);
    }
    // A sealed copy is restored whole or not at all.
    await writeRoster(db, checkOperatorList(record.operators), always);
  });
}
