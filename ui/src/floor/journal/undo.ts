// The undo of the last code accepted into the still-open box: the box
// exception's trigger removes the code, and the journal records the undo.
import type { StationDb } from "../../store/station-db";

export interface LastAcceptedScan {
  boxId: string;
  codeHash: string;
  scannedAt: string;
  shiftId: string;
  terminalId: string | null;
  operatorId: string | null;
}

export const UNDO_EVENT_APPEND_FAILED_LOG = "station: failed to append undo scan event";

type UndoDb = Pick<StationDb, "run">;

export async function recordUndo(
  db: UndoDb,
  last: LastAcceptedScan,
  at: string,
  log: (message: string, error: unknown) => void = (m, e) => console.error(m, e),
): Promise<void> {
  await db.run(
    `INSERT INTO box_exceptions_mirror (kind, box_id, code_hash, target_scanned_at, shift_id, terminal_id, operator_id, reason, at)
VALUES ('undo', ?, ?, ?, ?, ?, ?, NULL, ?)`,
    [last.boxId, last.codeHash, last.scannedAt, last.shiftId, last.terminalId, last.operatorId, at],
  );
  try {
    await db.run(
      `INSERT INTO scan_events_mirror (shift_id, terminal_id, raw, verdict, scanned_at, operator_id)
VALUES (?, ?, ?, 'undone', ?, ?)`,
      [last.shiftId, last.terminalId, last.codeHash, at, last.operatorId],
    );
  } catch (error) {
    log(UNDO_EVENT_APPEND_FAILED_LOG, error);
  }
}
