// The server's progress stream of one inventory (claims by other stations,
// administrator corrections) stored page by page as receipts: each page is
// held to the terminal's cursor and result revision and to the floor-task
// pointer of the current credential, and the terminal's cursor moves only
// through a stored receipt.
import { isOwnershipCurrent, type EvidenceReadDb } from "../../../link/evidence";
import type { StationDb } from "../../../store/station-db";
import { checkInventoryProgressPage } from "../protocol/checks";
import type { InventoryProgressPage } from "../protocol/records";
import { FLOOR_TASK_POINTER_KEY, progressReceiptId, storeProgressPage } from "./receipts";
import { readInventoryTerminal, type InventoryTerminal } from "./syncPin";

export const PROGRESS_TERMINAL_MISSING = "inventory progress terminal is missing";
export const PROGRESS_GENERATION_RETIRED = "inventory progress generation retired";
export const FLOOR_TASK_OWNERSHIP_CHANGED = "inventory floor task ownership changed";
export const PROGRESS_RECEIPT_CHANGED = "inventory progress receipt changed";
export const PROGRESS_CURSOR_CHANGED = "inventory progress cursor changed";

export const PROGRESS_PAGE_LIMIT = 200;

export const progressPath = (inventoryId: string, cursor: string | null) =>
  `/station/inventories/${encodeURIComponent(inventoryId)}/progress?${cursor === null ? "" : `cursor=${encodeURIComponent(cursor)}&`}limit=${PROGRESS_PAGE_LIMIT}`;

export interface FloorTaskPointer {
  inventoryId: string;
  snapshotId: string;
  credentialOwnership: string;
  activationId: string;
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** The pointer's record when it is exactly one of this inventory snapshot; null otherwise. */
export function readFloorTaskPointer(value: string, inventoryId: string, snapshotId: string): FloorTaskPointer | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return null;
  }
  if (!isRecord(parsed)) return null;
  const keys = Object.keys(parsed);
  const { inventoryId: inv, snapshotId: snap, credentialOwnership, activationId } = parsed;
  if (keys.length !== 4 || !["inventoryId", "snapshotId", "credentialOwnership", "activationId"].every((k) => keys.includes(k))) return null;
  if (inv !== inventoryId || snap !== snapshotId) return null;
  if (typeof credentialOwnership !== "string" || !/^[0-9a-f]{64}$/.test(credentialOwnership)) return null;
  if (typeof activationId !== "string" || activationId === "") return null;
  return { inventoryId, snapshotId, credentialOwnership, activationId };
}

export async function readFloorTaskPointerValue(db: EvidenceReadDb): Promise<string | null> {
  const rows = await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]);
  return rows[0]?.value ?? null;
}

/** The pointer of this snapshot owned by the current credential, or FLOOR_TASK_OWNERSHIP_CHANGED. */
export async function currentFloorTaskPointer(
  db: EvidenceReadDb,
  inventoryId: string,
  snapshotId: string,
  currentOwnership: string | undefined,
  given?: string,
): Promise<{ value: string; pointer: FloorTaskPointer }> {
  const value = given ?? (await readFloorTaskPointerValue(db));
  const pointer = value === null ? null : readFloorTaskPointer(value, inventoryId, snapshotId);
  if (value === null || pointer === null || currentOwnership === undefined) throw new Error(FLOOR_TASK_OWNERSHIP_CHANGED);
  if (!(await isOwnershipCurrent(db, currentOwnership, pointer.credentialOwnership))) throw new Error(FLOOR_TASK_OWNERSHIP_CHANGED);
  return { value, pointer };
}

export interface ProgressStoreInput {
  db: StationDb;
  inventoryId: string;
  snapshotId: string;
  /** The terminal row as it was when the page was asked for. */
  asked: InventoryTerminal;
  page: unknown;
  currentOwnership: string | undefined;
  pointerValue?: string;
  /** Whether the polling loop that asked is still the current one. */
  current: () => boolean;
}

/** Checks a progress page against what was asked and stores it; answers the checked page. */
export async function storeInventoryProgressPage(input: ProgressStoreInput): Promise<InventoryProgressPage> {
  const { db, inventoryId, snapshotId, asked } = input;
  const terminal = await readInventoryTerminal(db, inventoryId, snapshotId);
  if (terminal === null || terminal.deviceId !== asked.deviceId) throw new Error(PROGRESS_TERMINAL_MISSING);
  const page = checkInventoryProgressPage(input.page, inventoryId, snapshotId, terminal.progressCursor, terminal.progressResultRevision);
  if (terminal.progressCursor !== asked.progressCursor || terminal.progressResultRevision !== asked.progressResultRevision) {
    throw new Error(PROGRESS_CURSOR_CHANGED);
  }
  if (!input.current()) throw new Error(PROGRESS_GENERATION_RETIRED);
  const { value, pointer } = await currentFloorTaskPointer(db, inventoryId, snapshotId, input.currentOwnership, input.pointerValue);
  const stored = await storeProgressPage(
    db,
    {
      inventoryId,
      snapshotId,
      deviceId: terminal.deviceId,
      requestedCursor: terminal.progressCursor,
      priorResultRevision: terminal.progressResultRevision,
      pointerValue: value,
      credentialOwnership: pointer.credentialOwnership,
    },
    page,
  );
  if (!stored.ok) throw new Error(stored.error);
  const receiptId = progressReceiptId(inventoryId, snapshotId, terminal.deviceId, terminal.progressCursor, terminal.progressResultRevision, page.resultRevision, page.nextCursor);
  const rows = await db.all<{ page_json: string }>("SELECT page_json FROM inventory_progress_receipts_v2 WHERE receipt_id = ?", [receiptId]);
  if (rows[0]?.page_json !== JSON.stringify(page)) throw new Error(PROGRESS_RECEIPT_CHANGED);
  const after = await readInventoryTerminal(db, inventoryId, snapshotId);
  const cursor = page.nextCursor ?? terminal.progressCursor;
  if (after === null || after.progressCursor !== cursor || after.progressResultRevision !== page.resultRevision) throw new Error(PROGRESS_CURSOR_CHANGED);
  if (!input.current()) throw new Error(PROGRESS_GENERATION_RETIRED);
  return page;
}
