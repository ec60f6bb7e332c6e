// The print facts of a closed box or pallet. Each write is one conditional
// update that answers whether a row changed, so a state never moves back.
import type { StationDb } from "../../store/station-db";
import type { ContainerKind, PrintFailureCode } from "./records";

type WriteDb = Pick<StationDb, "all">;

// Fixed names per kind: nothing from outside ever reaches the statement.
const TABLE = {
  box: { table: "boxes_mirror", id: "box_id" },
  pallet: { table: "pallets_mirror", id: "pallet_id" },
} as const satisfies Record<ContainerKind, { table: string; id: string }>;

async function changedOne(db: WriteDb, kind: ContainerKind, set: string, where: string, values: Array<string | null>, id: string): Promise<boolean> {
  const { table, id: column } = TABLE[kind];
  const rows = await db.all(`UPDATE ${table} SET ${set} WHERE ${column} = ? AND ${where} RETURNING ${column}`, [...values, id]);
  return rows.length === 1;
}

/** The label printed: from `pending` only, its error cleared. */
export function markLabelPrinted(db: WriteDb, kind: ContainerKind, id: string): Promise<boolean> {
  return changedOne(db, kind, "print_state = 'printed', print_error_code = NULL", "print_state = 'pending'", [], id);
}

/** The code of the last failed print, kept only while the print is pending. */
export function recordPrintFailure(db: WriteDb, kind: ContainerKind, id: string, code: PrintFailureCode): Promise<boolean> {
  return changedOne(db, kind, "print_error_code = ?", "print_state = 'pending'", [code], id);
}

const NOT_SETTLED = "print_state IN ('pending', 'printed') AND print_verified_at IS NULL AND print_skipped_at IS NULL";

// Both clear `acked_at`, so the container is delivered again with its print facts.
export function recordLabelVerified(db: WriteDb, kind: ContainerKind, id: string, at: string): Promise<boolean> {
  return changedOne(db, kind, "print_state = 'printed', print_error_code = NULL, print_verified_at = ?, acked_at = NULL", NOT_SETTLED, [at], id);
}

export function recordLabelSkipped(db: WriteDb, kind: ContainerKind, id: string, at: string): Promise<boolean> {
  return changedOne(db, kind, "print_state = 'skipped', print_error_code = NULL, print_skipped_at = ?, acked_at = NULL", NOT_SETTLED, [at], id);
}
