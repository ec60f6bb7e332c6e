// What the station knows of a printing shift's codes beyond its own scans:
// why a code is a duplicate in the shift, and the shift's validation status
// (when its history was checked, how many codes wait for the server's
// confirmation or were rejected). Both read the occurrence, history and
// processed-code tables only; the server exchanges that fill them live in
// the link.
import type { TextKey } from "../../foundation/texts";
import type { StationDb } from "../../store/station-db";

export type ValidationRefusalReason = "current" | "active" | "previous" | "unconfirmed";

/** The catalogue text of each refusal reason. */
export const VALIDATION_REFUSAL_TEXTS = {
  current: "productLabels.refusal.current",
  active: "productLabels.refusal.active",
  previous: "productLabels.refusal.previous",
  unconfirmed: "productLabels.refusal.unconfirmed",
} as const satisfies Readonly<Record<ValidationRefusalReason, TextKey>>;

// ?1 is the shift, ?2 the code hash. The rules follow the acceptance
// trigger's duplicate check, so the reason given is the one that refused.
const CLASSIFY_SQL = `SELECT
  EXISTS (SELECT 1 FROM validation_occurrences WHERE shift_id = ?1 AND code_hash = ?2)
  OR EXISTS (SELECT 1 FROM validation_code_history WHERE shift_id = ?1 AND code_hash = ?2 AND source_shift_id = ?1)
  OR EXISTS (SELECT 1 FROM codes_mirror WHERE shift_id = ?1 AND code_hash = ?2) AS current,
  EXISTS (SELECT 1 FROM validation_code_history WHERE shift_id = ?1 AND code_hash = ?2 AND shift_status <> 'closed')
  OR EXISTS (
    SELECT 1 FROM station_processed_codes p
    JOIN validation_occurrences v ON v.shift_id = p.shift_id AND v.code_hash = p.code_hash
    LEFT JOIN shift_mirror s ON s.id = p.shift_id
    WHERE p.code_hash = ?2 AND p.shift_id <> ?1
      AND v.outcome <> 'conflict' AND COALESCE(s.status, 'active') <> 'closed'
      AND NOT EXISTS (
        SELECT 1 FROM validation_code_history h
        WHERE h.shift_id = ?1 AND h.code_hash = ?2 AND h.kind = 'original' AND h.shift_status = 'closed' AND h.source_shift_id = p.shift_id
      )
  ) AS active,
  COALESCE((
    SELECT json_extract(validation_print_context, '$.policy.allowPreviouslyAcceptedCodes')
    FROM shift_mirror WHERE id = ?1 AND json_valid(validation_print_context)
  ), 0) AS allow_previous`;

/** Why a code is a duplicate in this shift; the first rule that holds wins. */
export async function classifyValidationCode(db: Pick<StationDb, "all">, shiftId: string, codeHash: string): Promise<ValidationRefusalReason> {
  const [row] = await db.all<{ current: number; active: number; allow_previous: unknown }>(CLASSIFY_SQL, [shiftId, codeHash]);
  if (row?.current === 1) return "current";
  if (row?.active === 1) return "active";
  if (row?.allow_previous !== 1) return "previous";
  return "unconfirmed";
}

export interface ValidationStatus {
  /** When the shift's published history was fetched; null when it has none. */
  readonly fetchedAt: string | null;
  /** Occurrences still waiting for the server's outcome. */
  readonly pending: number;
  /** Occurrences the server rejected. */
  readonly conflicts: number;
  /** Codes that count as processed in the shift. */
  readonly processed: number;
}

const STATUS_SQL = `SELECT
  (SELECT fetched_at FROM validation_history_publications WHERE shift_id = ?1) AS fetched_at,
  (SELECT COUNT(*) FROM validation_occurrences WHERE shift_id = ?1 AND outcome = 'pending') AS pending,
  (SELECT COUNT(*) FROM validation_occurrences WHERE shift_id = ?1 AND outcome = 'conflict') AS conflicts,
  (SELECT COUNT(*) FROM station_processed_codes WHERE shift_id = ?1) AS processed`;

const count = (value: unknown): number => {
  if (typeof value !== "number" || !Number.isSafeInteger(value) || value < 0) throw new Error("station: validation status unreadable");
  return value;
};

/** The shift's validation status; a read that fails or reads nonsense is raised. */
export async function readValidationStatus(db: Pick<StationDb, "all">, shiftId: string): Promise<ValidationStatus> {
  const [row] = await db.all<{ fetched_at: unknown; pending: unknown; conflicts: unknown; processed: unknown }>(STATUS_SQL, [shiftId]);
  if (!row) throw new Error("station: validation status unreadable");
  const fetchedAt = row.fetched_at;
  if (fetchedAt !== null && typeof fetchedAt !== "string") throw new Error("station: validation status unreadable");
  return { fetchedAt, pending: count(row.pending), conflicts: count(row.conflicts), processed: count(row.processed) };
}
