// The codes the station accepted with product labels are occurrences that
// the server decides on: the first acceptance of the code, a reprocessing of
// a code from a closed earlier shift, or a conflict. Outcomes come with sync
// answers and from the status exchange below; the store's triggers act on
// them (the code's processed row, conflicting label jobs). An occurrence is
// one shift, one code and one instant: a time the server writes differently
// (without milliseconds, another offset) still names the same occurrence.
import { isServerUuid, normalizeServerTimestamp } from "../../devices/codes";
import { processedCodesChanged } from "../../store/changeSignals";
import type { StationDb } from "../../store/station-db";
import type { StationApiClient } from "../api";
import { ownedCredentialHashesSql } from "../recovery/recoveryRow";
import { VALIDATION_PROTOCOL } from "./history";

export const OCCURRENCE_STATUS_PATH = "/station/validation-occurrences/status";
export const OCCURRENCE_RECEIPT_INVALID = "Invalid validation occurrence receipt";
export const RELEASED_OWNERSHIP_INVALID = "Released ownership requires an ordinary historical acceptance";
/** Occurrences asked about in one status request, and outcomes in one list at most. */
export const OCCURRENCE_PAGE = 500;

const HASH = /^[0-9a-f]{64}$/;

export type OccurrenceOutcomeKind = "first_accepted" | "reprocessed" | "conflict" | "pending";

export interface ValidationOccurrenceOutcome {
  /** Lower case. */
  readonly shiftId: string;
  readonly codeHash: string;
  /** UTC with milliseconds. */
  readonly scannedAt: string;
  readonly outcome: OccurrenceOutcomeKind;
  readonly ownership?: "released";
}

export type OccurrenceDb = Pick<StationDb, "all" | "atomic">;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function invalid(): Error {
  return new Error(OCCURRENCE_RECEIPT_INVALID);
}

function parseOutcome(value: unknown, allowPending: boolean): ValidationOccurrenceOutcome {
  if (!isRecord(value)) throw invalid();
  const { shiftId, codeHash, scannedAt, outcome, ownership } = value;
  if (typeof shiftId !== "string" || !isServerUuid(shiftId)) throw invalid();
  if (typeof codeHash !== "string" || !HASH.test(codeHash)) throw invalid();
  const instant = typeof scannedAt === "string" ? normalizeServerTimestamp(scannedAt) : null;
  if (instant === null) throw invalid();
  const kinds: readonly OccurrenceOutcomeKind[] = allowPending
    ? ["first_accepted", "reprocessed", "conflict", "pending"]
    : ["first_accepted", "reprocessed", "conflict"];
  if (typeof outcome !== "string" || !kinds.includes(outcome as OccurrenceOutcomeKind)) throw invalid();
  if (ownership !== undefined && ownership !== "released") throw invalid();
  if (ownership === "released" && outcome !== "first_accepted") throw new Error(RELEASED_OWNERSHIP_INVALID);
  const parsed = { shiftId: shiftId.toLowerCase(), codeHash, scannedAt: instant, outcome: outcome as OccurrenceOutcomeKind };
  return ownership === "released" ? { ...parsed, ownership } : parsed;
}

/**
 * A list of occurrence outcomes, checked whole: at most 500, each with a
 * UUID shift, a code hash, a time and a known outcome (`pending` only in
 * status answers); a released ownership only beside a first acceptance.
 */
export function parseValidationOccurrences(list: unknown, options: { allowPending?: boolean } = {}): ValidationOccurrenceOutcome[] {
  if (!Array.isArray(list) || list.length > OCCURRENCE_PAGE) throw invalid();
  return list.map((entry) => parseOutcome(entry, options.allowPending === true));
}

const occurrenceKey = (o: { shiftId: string; codeHash: string; scannedAt: string }) => `${o.shiftId.toLowerCase()}\n${o.codeHash}\n${o.scannedAt}`;

interface StoredOccurrence {
  shift_id: string;
  code_hash: string;
  scanned_at: string | null;
}

// One statement for the whole list: the executor of atomic batches takes a
// few dozen statements at most, and a list holds up to 500 outcomes. Each
// entry names the stored occurrence exactly (its stored time text).
const APPLY_SQL = `UPDATE validation_occurrences AS v
SET outcome = j.outcome,
  receipt_outcome = CASE WHEN j.outcome = 'pending' THEN v.receipt_outcome ELSE j.outcome END,
  ownership_released = CASE WHEN j.released = 1 THEN 1 ELSE v.ownership_released END
FROM (
  SELECT json_extract(value, '$[0]') AS shift_id, json_extract(value, '$[1]') AS code_hash,
    json_extract(value, '$[2]') AS scanned_at, json_extract(value, '$[3]') AS outcome, json_extract(value, '$[4]') AS released
  FROM json_each(?1)
) AS j
WHERE v.shift_id = j.shift_id AND v.code_hash = j.code_hash AND v.scanned_at = j.scanned_at
  AND v.credential_ownership IN (${ownedCredentialHashesSql.replace("?", "?2")})
  AND v.outcome <> 'conflict'
  AND (v.ownership_released = 0 OR j.outcome = 'conflict')`;

/**
 * Applies outcomes to the occurrences of the caller's ownership set that
 * have the same shift, code and instant, in one statement. An occurrence
 * already in conflict stays so; one whose ownership was released takes
 * only a conflict; of several outcomes for one occurrence the last counts.
 * Answers how many occurrences changed.
 */
export async function applyValidationOccurrences(
  db: OccurrenceDb,
  ownership: string,
  outcomes: readonly ValidationOccurrenceOutcome[],
): Promise<number> {
  if (outcomes.length === 0) return 0;
  const pairs = JSON.stringify(outcomes.map((o) => [o.shiftId, o.codeHash]));
  // Each outcome looks its occurrence up by key (a shift id stored in
  // either case), so the read does not grow with the occurrences stored.
  const stored = await db.all<StoredOccurrence>(
    `SELECT DISTINCT v.shift_id, v.code_hash, v.scanned_at FROM json_each(?) j CROSS JOIN validation_occurrences v
     WHERE v.shift_id IN (json_extract(j.value, '$[0]'), upper(json_extract(j.value, '$[0]'))) AND v.code_hash = json_extract(j.value, '$[1]')
       AND v.credential_ownership IN (${ownedCredentialHashesSql})`,
    [pairs, ownership],
  );
  const byInstant = new Map<string, StoredOccurrence>();
  for (const row of stored) {
    const instant = typeof row.scanned_at === "string" ? normalizeServerTimestamp(row.scanned_at) : null;
    if (instant !== null) byInstant.set(occurrenceKey({ shiftId: row.shift_id, codeHash: row.code_hash, scannedAt: instant }), row);
  }
  const last = new Map<StoredOccurrence, ValidationOccurrenceOutcome>();
  for (const outcome of outcomes) {
    const row = byInstant.get(occurrenceKey(outcome));
    if (row) last.set(row, outcome);
  }
  if (last.size === 0) return 0;
  const entries = [...last].map(([row, o]) => [row.shift_id, row.code_hash, row.scanned_at, o.outcome, o.ownership === "released" ? 1 : 0]);
  const [changes = 0] = await db.atomic([{ sql: APPLY_SQL, values: [JSON.stringify(entries), ownership] }]);
  if (changes > 0) processedCodesChanged.notify();
  return changes;
}

/** The status answer's outcomes, which must name exactly the occurrences asked about, each once. */
export function checkOccurrenceReceipt(
  answer: unknown,
  sent: ReadonlyArray<{ shiftId: string; codeHash: string; scannedAt: string }>,
): ValidationOccurrenceOutcome[] {
  if (!isRecord(answer) || answer.protocol !== VALIDATION_PROTOCOL) throw invalid();
  const outcomes = parseValidationOccurrences(answer.occurrences, { allowPending: true });
  const expected = new Set(sent.map(occurrenceKey));
  const named = new Set(outcomes.map(occurrenceKey));
  if (outcomes.length !== sent.length || named.size !== outcomes.length || named.size !== expected.size) throw invalid();
  for (const key of named) if (!expected.has(key)) throw invalid();
  return outcomes;
}

/** Where the next run goes on asking about settled occurrences. */
export interface OccurrenceRevisit {
  after: { shiftId: string; codeHash: string } | null;
}

export interface ConfirmValidationOccurrencesArgs {
  readonly db: OccurrenceDb;
  readonly client: Pick<StationApiClient, "post">;
  readonly ownership: string;
  /** False once the caller's run is over: nothing more is asked or written. */
  readonly isCurrent: () => boolean;
  /** Runs each page's write (the sync engine runs it under a commit lease). */
  readonly write?: <T>(write: () => Promise<T>) => Promise<T>;
  /** Kept by the caller from one run to the next; without it every run
   * revisits from the first settled occurrence. */
  readonly revisit?: OccurrenceRevisit;
}

type Pair = { shiftId: string; codeHash: string };

// Which occurrences a run asks about. A pending one waits for the server's
// decision. Of the settled ones only a first acceptance whose ownership was
// not released can still change (a manager may release it); a conflict, a
// reprocessing and a released one are answered the same for good.
const PENDING = "outcome = 'pending'";
const RELEASABLE = "outcome = 'first_accepted' AND ownership_released = 0";

const pageSql = (which: string) => `SELECT shift_id, code_hash, scanned_at FROM validation_occurrences
WHERE ${which} AND credential_ownership IN (${ownedCredentialHashesSql})
  AND (?2 IS NULL OR shift_id > ?2 OR (shift_id = ?2 AND code_hash > ?3))
ORDER BY shift_id, code_hash LIMIT ${OCCURRENCE_PAGE}`;

/** Asks about one page of occurrences after `after` and applies the answer;
 * answers the rows read, or null once the caller is no longer current. */
async function confirmPage(args: ConfirmValidationOccurrencesArgs, which: string, after: Pair | null): Promise<StoredOccurrence[] | null> {
  if (!args.isCurrent()) return null;
  const rows = await args.db.all<StoredOccurrence>(pageSql(which), [args.ownership, after?.shiftId ?? null, after?.codeHash ?? null]);
  if (rows.length === 0) return rows;
  if (!args.isCurrent()) return null;
  // An occurrence without a readable time cannot be named to the server.
  const sent = rows.flatMap((row) => {
    const instant = typeof row.scanned_at === "string" ? normalizeServerTimestamp(row.scanned_at) : null;
    return instant === null ? [] : [{ shiftId: row.shift_id, codeHash: row.code_hash, scannedAt: instant }];
  });
  if (sent.length > 0) {
    const answer = await args.client.post<unknown>(OCCURRENCE_STATUS_PATH, { occurrences: sent });
    const outcomes = checkOccurrenceReceipt(answer, sent);
    if (!args.isCurrent()) return null;
    const write = args.write ?? (<T>(w: () => Promise<T>) => w());
    await write(() => applyValidationOccurrences(args.db, args.ownership, outcomes));
  }
  return rows;
}

const pairOf = (row: StoredOccurrence): Pair => ({ shiftId: row.shift_id, codeHash: row.code_hash });

/**
 * Asks the server about the occurrences of the caller's ownership set whose
 * outcome can still change, 500 at a time in shift and code order, and
 * applies each page's outcomes before asking for the next: one page of the
 * releasable first acceptances, going round them from run to run, then
 * every pending one. A run's cost so follows what is undecided, not the
 * shift's past. A receipt that does not match its page fails the exchange
 * with nothing of that page applied.
 */
export async function confirmValidationOccurrences(args: ConfirmValidationOccurrencesArgs): Promise<void> {
  const revisit = args.revisit ?? { after: null };
  const settled = await confirmPage(args, RELEASABLE, revisit.after);
  if (settled === null) return;
  revisit.after = settled.length === OCCURRENCE_PAGE ? pairOf(settled.at(-1)!) : null;
  let after: Pair | null = null;
  for (;;) {
    const rows = await confirmPage(args, PENDING, after);
    if (rows === null || rows.length < OCCURRENCE_PAGE) return;
    after = pairOf(rows.at(-1)!);
  }
}
