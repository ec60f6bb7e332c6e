// Boxes and pallets read back from the local tables. Item counts are always
// counted from the codes; a terminal compares with IS, so a station without
// a terminal id finds its own containers.
import type { StationDb } from "../../store/station-db";
import type { ClosedBox, ClosedPallet, OpenBox, OpenPallet, PalletBox, PrintState } from "./records";

type ReadDb = Pick<StationDb, "all">;
type Row = Record<string, unknown>;

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);
const count = (value: unknown): number => (typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : 0);
const printStateOf = (value: unknown): PrintState =>
  value === "pending" || value === "printed" || value === "skipped" ? value : "legacy";

// What an open box and an open pallet both carry: the shift, the terminal
// and the opening.
function openedOf(row: Row): Pick<OpenBox & OpenPallet, "shiftId" | "terminalId" | "openedAt"> {
  return { shiftId: String(row.shift_id), terminalId: text(row.terminal_id), openedAt: String(row.opened_at) };
}

// A box's codes are the scans of its own shift, so the count walks the
// shift's index instead of every code the station ever stored.
const ITEMS = "(SELECT COUNT(*) FROM codes_mirror c WHERE c.shift_id = b.shift_id AND c.box_id = b.box_id)";
const PALLET_BOXES = "(SELECT COUNT(*) FROM boxes_mirror pb WHERE pb.pallet_id = p.pallet_id AND pb.disassembled_at IS NULL)";

/** The shift's box that is not closed (whichever terminal opened it), or null. */
export async function readOpenBox(db: ReadDb, shiftId: string): Promise<OpenBox | null> {
  const rows = await db.all<Row>(
    `SELECT b.box_id, b.shift_id, b.terminal_id, b.opened_at, ${ITEMS} AS item_count
FROM boxes_mirror b WHERE b.shift_id = ? AND b.closed_at IS NULL ORDER BY b.opened_at, b.box_id LIMIT 1`,
    [shiftId],
  );
  const row = rows[0];
  if (!row) return null;
  return { boxId: String(row.box_id), ...openedOf(row), itemCount: count(row.item_count) };
}

/** The on-screen number of a box: 1 plus the boxes of its shift and terminal opened before it. */
export async function readBoxOrdinal(db: ReadDb, boxId: string): Promise<number> {
  const rows = await db.all<Row>(
    `SELECT COUNT(*) AS earlier FROM boxes_mirror o, boxes_mirror b
WHERE b.box_id = ? AND o.shift_id = b.shift_id AND o.terminal_id IS b.terminal_id AND o.box_id <> b.box_id
  AND (o.opened_at < b.opened_at OR (o.opened_at = b.opened_at AND o.box_id <= b.box_id))`,
    [boxId],
  );
  return 1 + count(rows[0]?.earlier);
}

/** The terminal's oldest open pallet with its box count and its last closed box's SSCC, or null. */
export async function readOpenPallet(db: ReadDb, shiftId: string, terminalId: string | null): Promise<OpenPallet | null> {
  const rows = await db.all<Row>(
    `SELECT p.pallet_id, p.shift_id, p.terminal_id, p.opened_at, ${PALLET_BOXES} AS box_count,
  (SELECT lb.sscc FROM boxes_mirror lb WHERE lb.pallet_id = p.pallet_id AND lb.disassembled_at IS NULL AND lb.closed_at IS NOT NULL
   ORDER BY lb.closed_at DESC, lb.box_id DESC LIMIT 1) AS last_box_sscc
FROM pallets_mirror p WHERE p.shift_id = ? AND p.terminal_id IS ? AND p.closed_at IS NULL
ORDER BY p.opened_at, p.pallet_id LIMIT 1`,
    [shiftId, terminalId],
  );
  const row = rows[0];
  if (!row) return null;
  return { palletId: String(row.pallet_id), ...openedOf(row), boxCount: count(row.box_count), lastBoxSscc: text(row.last_box_sscc) };
}

// What a closed box and a closed pallet both carry: the number, the close
// and how the label ended.
function closedOf(row: Row): Pick<ClosedBox & ClosedPallet, "sscc" | "closedAt" | "printState" | "printErrorCode"> {
  return {
    sscc: String(row.sscc),
    closedAt: String(row.closed_at),
    printState: printStateOf(row.print_state),
    printErrorCode: text(row.print_error_code),
  };
}

function closedBoxOf(row: Row): ClosedBox {
  return { boxId: String(row.box_id), ...closedOf(row), itemCount: count(row.item_count), palletId: text(row.pallet_id) };
}

function closedPalletOf(row: Row): ClosedPallet {
  return { palletId: String(row.pallet_id), ...closedOf(row), boxCount: count(row.box_count) };
}

const CLOSED_BOX_COLUMNS = `b.box_id, b.sscc, ${ITEMS} AS item_count, b.closed_at, b.pallet_id, b.print_state, b.print_error_code`;
const CLOSED_PALLET_COLUMNS = `p.pallet_id, p.sscc, ${PALLET_BOXES} AS box_count, p.closed_at, p.print_state, p.print_error_code`;

/** Closed, not disassembled boxes of the shift and terminal, newest close first. */
export async function readClosedBoxes(db: ReadDb, shiftId: string, terminalId: string | null): Promise<ClosedBox[]> {
  const rows = await db.all<Row>(
    `SELECT ${CLOSED_BOX_COLUMNS} FROM boxes_mirror b
WHERE b.shift_id = ? AND b.terminal_id IS ? AND b.closed_at IS NOT NULL AND b.sscc IS NOT NULL AND b.disassembled_at IS NULL
ORDER BY b.closed_at DESC, b.box_id DESC`,
    [shiftId, terminalId],
  );
  return rows.map(closedBoxOf);
}

/** Closed, not disassembled pallets of the shift and terminal with their box counts, newest close first. */
export async function readClosedPallets(db: ReadDb, shiftId: string, terminalId: string | null): Promise<ClosedPallet[]> {
  const rows = await db.all<Row>(
    `SELECT ${CLOSED_PALLET_COLUMNS} FROM pallets_mirror p
WHERE p.shift_id = ? AND p.terminal_id IS ? AND p.closed_at IS NOT NULL AND p.sscc IS NOT NULL AND p.disassembled_at IS NULL
ORDER BY p.closed_at DESC, p.pallet_id DESC`,
    [shiftId, terminalId],
  );
  return rows.map(closedPalletOf);
}

/** A pallet's boxes with SSCC and close time, newest first. */
export async function readPalletBoxes(db: ReadDb, palletId: string, shiftId: string, terminalId: string | null): Promise<PalletBox[]> {
  const rows = await db.all<Row>(
    `SELECT box_id, sscc, closed_at FROM boxes_mirror
WHERE pallet_id = ? AND shift_id = ? AND terminal_id IS ? AND disassembled_at IS NULL AND sscc IS NOT NULL
ORDER BY closed_at DESC, box_id DESC`,
    [palletId, shiftId, terminalId],
  );
  return rows.map((row) => ({ boxId: String(row.box_id), sscc: String(row.sscc), closedAt: String(row.closed_at) }));
}

/** The number of codes in a pallet's boxes that are not disassembled. */
export async function readPalletItemCount(db: ReadDb, palletId: string): Promise<number> {
  const rows = await db.all<Row>(
    `SELECT COUNT(*) AS items FROM codes_mirror c JOIN boxes_mirror b ON b.box_id = c.box_id
WHERE b.pallet_id = ? AND b.disassembled_at IS NULL`,
    [palletId],
  );
  return count(rows[0]?.items);
}

const RECOVERY_SHIFT = `EXISTS (SELECT 1 FROM shift_mirror s WHERE s.id = b.shift_id AND s.mode = 'aggregation' AND s.issuer_prefix IS NOT NULL)`;

/**
 * The oldest closed box of the shift and terminal whose label still needs
 * attention: its print is pending, or (when labels are verified) it printed
 * and was neither verified nor skipped.
 */
export async function readBoxPrintRecovery(db: ReadDb, shiftId: string, terminalId: string | null, verificationRequired: boolean): Promise<ClosedBox | null> {
  const rows = await db.all<Row>(
    `SELECT ${CLOSED_BOX_COLUMNS} FROM boxes_mirror b
WHERE b.shift_id = ? AND b.terminal_id IS ? AND b.closed_at IS NOT NULL AND b.sscc IS NOT NULL AND b.disassembled_at IS NULL
  AND ${RECOVERY_SHIFT}
  AND (b.print_state = 'pending'
       OR (? = 1 AND b.print_state = 'printed' AND b.print_verified_at IS NULL AND b.print_skipped_at IS NULL))
ORDER BY b.closed_at, b.box_id LIMIT 1`,
    [shiftId, terminalId, verificationRequired ? 1 : 0],
  );
  return rows[0] ? closedBoxOf(rows[0]) : null;
}

/** The oldest closed pallet of the shift and terminal whose print is pending. */
export async function readPalletPrintRecovery(db: ReadDb, shiftId: string, terminalId: string | null): Promise<ClosedPallet | null> {
  const rows = await db.all<Row>(
    `SELECT ${CLOSED_PALLET_COLUMNS} FROM pallets_mirror p
WHERE p.shift_id = ? AND p.terminal_id IS ? AND p.closed_at IS NOT NULL AND p.sscc IS NOT NULL AND p.disassembled_at IS NULL
  AND EXISTS (SELECT 1 FROM shift_mirror s WHERE s.id = p.shift_id AND s.mode = 'aggregation' AND s.issuer_prefix IS NOT NULL)
  AND p.print_state = 'pending'
ORDER BY p.closed_at, p.pallet_id LIMIT 1`,
    [shiftId, terminalId],
  );
  return rows[0] ? closedPalletOf(rows[0]) : null;
}

/**
 * For an active aggregation shift with an issuer prefix and no box label
 * template: the oldest closed box whose print is pending, else null.
 */
export async function readBlockingBoxPrint(db: ReadDb, shiftId: string, terminalId: string | null): Promise<ClosedBox | null> {
  const rows = await db.all<Row>(
    `SELECT ${CLOSED_BOX_COLUMNS} FROM boxes_mirror b
WHERE b.shift_id = ? AND b.terminal_id IS ? AND b.closed_at IS NOT NULL AND b.sscc IS NOT NULL AND b.disassembled_at IS NULL
  AND b.print_state = 'pending'
  AND EXISTS (SELECT 1 FROM shift_mirror s WHERE s.id = b.shift_id AND s.status = 'active' AND s.mode = 'aggregation'
              AND s.issuer_prefix IS NOT NULL AND s.box_label_template_spec IS NULL)
ORDER BY b.closed_at, b.box_id LIMIT 1`,
    [shiftId, terminalId],
  );
  return rows[0] ? closedBoxOf(rows[0]) : null;
}

/** The code hashes of a box. */
export async function readBoxCodeHashes(db: ReadDb, boxId: string): Promise<string[]> {
  const rows = await db.all<Row>("SELECT code_hash FROM codes_mirror WHERE box_id = ?", [boxId]);
  return rows.map((row) => String(row.code_hash));
}
