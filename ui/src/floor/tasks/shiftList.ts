// The shift list of the task screen: the server's summaries checked on the
// way in, merged with what this station itself has closed, paged for the
// cards, and the shift form barcode resolved against it.
import { apiPath, StationApiError, type StationApiClient } from "../../link/api";
import type { ProductImageMeta } from "../../store/images";
import type { StationDb } from "../../store/station-db";
import { parseShiftBarcode, shiftStatusKind, SHIFT_BARCODE_PREFIX } from "../shift";

export const SHIFT_LIST_REFRESH_MS = 30_000;
export const SHIFTS_PER_PAGE = 2;
export const MAX_LISTED_SHIFTS = 1_000;

export const INVALID_SHIFT_LIST = "Invalid shift list response";
export const INVALID_SHIFT_ANSWER = "Invalid shift entry response";
export const LOCAL_CLOSURE_LOG = "station: locally closed shift reconciliation failed";
export const MIRROR_CLOSURE_LOG = "station: closed shift mirror reconciliation failed";
export const OFFLINE_SHIFTS_LOG = "station: mirrored shifts for an offline rejoin could not be read";

export type EntryMethod = "list" | "task_barcode";

export interface ShiftSummary {
  readonly id: string;
  readonly number: string | null;
  readonly productName: string | null;
  readonly productPrintName: string | null;
  readonly gtin14: string | null;
  readonly plannedDate: string | null;
  readonly productionDate: string | null;
  readonly plannedQty: number | null;
  readonly mode: string;
  readonly palletsEnabled: boolean;
  readonly status: string;
  readonly counterpartyName: string | null;
  readonly productId: string | null;
  /** The product's image facts: absent when the server says nothing. */
  readonly image?: ProductImageMeta | null;
}

const MAX_TEXT = 512;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | null {
  return typeof value === "string" && value.length <= MAX_TEXT ? value : null;
}

function requiredText(value: unknown): string {
  if (typeof value !== "string" || value === "" || value.length > MAX_TEXT) throw new Error(INVALID_SHIFT_LIST);
  return value;
}

const whole = (n: unknown): n is number => typeof n === "number" && Number.isSafeInteger(n) && n >= 0;

/** Image facts as the server sends them; anything malformed counts as no image. */
function imageFacts(value: unknown): ProductImageMeta | null {
  if (!isRecord(value)) return null;
  const { checksum, contentType, byteSize, width, height } = value;
  if (typeof checksum !== "string" || !/^[0-9a-f]{64}$/.test(checksum) || typeof contentType !== "string" || contentType.length > 255) return null;
  if (!whole(byteSize) || !whole(width) || !whole(height)) return null;
  return { checksum, contentType, byteSize, width, height };
}

/** One summary; `id`, `mode` and `status` are required, the rest may be missing. */
export function parseShiftSummary(value: unknown): ShiftSummary {
  if (!isRecord(value)) throw new Error(INVALID_SHIFT_LIST);
  const qty = value.plannedQty;
  const image = Object.prototype.hasOwnProperty.call(value, "image") ? { image: imageFacts(value.image) } : {};
  return {
    ...image,
    id: requiredText(value.id),
    mode: requiredText(value.mode),
    status: requiredText(value.status),
    number: text(value.number),
    productName: text(value.productName),
    productPrintName: text(value.productPrintName),
    gtin14: text(value.gtin14),
    plannedDate: text(value.plannedDate),
    productionDate: text(value.productionDate),
    plannedQty: typeof qty === "number" && Number.isSafeInteger(qty) && qty >= 0 ? qty : null,
    palletsEnabled: value.palletsEnabled === true,
    counterpartyName: text(value.counterpartyName),
    productId: text(value.productId),
  };
}

export function parseShiftList(answer: unknown): ShiftSummary[] {
  if (!isRecord(answer) || !Array.isArray(answer.items) || answer.items.length > MAX_LISTED_SHIFTS) throw new Error(INVALID_SHIFT_LIST);
  return answer.items.map(parseShiftSummary);
}

export type LocalClosure = "closing" | "closed";

/** Whether this station holds the shift as active in its mirror. */
export async function holdsActiveShift(db: Pick<StationDb, "all">, shiftId: string): Promise<boolean> {
  const rows = await db.all("SELECT 1 FROM shift_mirror WHERE id = ? AND status = 'active'", [shiftId]);
  return rows.length > 0;
}

/** The shifts among `ids` that this station has closed: `closing` while the
 * closure record still waits for delivery, else `closed`. */
export async function readLocalClosures(db: Pick<StationDb, "all">, ids: readonly string[]): Promise<Map<string, LocalClosure>> {
  const closures = new Map<string, LocalClosure>();
  for (const id of ids) {
    const rows = await db.all<{ mirrored: number; pending: number; recorded: number }>(
      `SELECT
         (SELECT COUNT(*) FROM shift_mirror WHERE id = ? AND status = 'closed') AS mirrored,
         (SELECT COUNT(*) FROM shift_close_outbox WHERE shift_id = ? AND state = 'pending') AS pending,
         (SELECT COUNT(*) FROM shift_close_outbox WHERE shift_id = ?) AS recorded`,
      [id, id, id],
    );
    const row = rows[0];
    if (!row) continue;
    if (Number(row.pending) > 0) closures.set(id, "closing");
    else if (Number(row.mirrored) > 0 || Number(row.recorded) > 0) closures.set(id, "closed");
  }
  return closures;
}

const MIRRORED_SHIFT = `SELECT s.id, s.number, s.mode, s.status, s.product_id, s.planned_qty, s.planned_date, s.production_date,
       s.pallets_enabled, s.counterparty_name, COALESCE(p.name, s.product_name) AS product_name, p.print_name, p.gtin14,
       p.image_checksum, p.image_content_type, p.image_byte_size, p.image_width, p.image_height
  FROM shift_mirror s LEFT JOIN product_mirror p ON p.id = s.product_id`;

const REJOINABLE = `${MIRRORED_SHIFT}
 WHERE s.status = 'active'
 ORDER BY s.opened_at DESC, s.id
 LIMIT ${MAX_LISTED_SHIFTS}`;

function mirroredSummary(row: Record<string, unknown>): ShiftSummary | null {
  try {
    const image = row.image_checksum === null ? null : imageFacts({
      checksum: row.image_checksum,
      contentType: row.image_content_type,
      byteSize: row.image_byte_size,
      width: row.image_width,
      height: row.image_height,
    });
    return {
      ...parseShiftSummary({
        id: row.id,
        number: row.number,
        mode: row.mode,
        status: row.status,
        productId: row.product_id,
        productName: row.product_name,
        productPrintName: row.print_name,
        gtin14: row.gtin14,
        plannedQty: row.planned_qty,
        plannedDate: row.planned_date,
        productionDate: row.production_date,
        palletsEnabled: Number(row.pallets_enabled) === 1,
        counterpartyName: row.counterparty_name,
      }),
      image,
    };
  } catch {
    // A mirror row without the summary's required facts is not offered.
    return null;
  }
}

/**
 * The shifts this station can rejoin while the list cannot be loaded: the
 * active shifts of its own mirror, merged with its own closures. Rejoining
 * one goes the usual way, so an unreachable server lets the mirrored
 * summary stand in for the server's answer.
 */
export async function readRejoinableShifts(db: Pick<StationDb, "all">): Promise<ShiftSummary[]> {
  const rows = await db.all<Record<string, unknown>>(REJOINABLE);
  const items = rows.map(mirroredSummary).filter((s): s is ShiftSummary => s !== null);
  return mergeLocalClosures(items, await readLocalClosures(db, items.map((s) => s.id)));
}

/** One shift of the mirror as a summary, whatever its status (a closed
 * shift keeps its unfinished label to finish), merged with this station's
 * own closure of it; null when the mirror does not hold it whole. */
export async function readMirroredShift(db: Pick<StationDb, "all">, shiftId: string): Promise<ShiftSummary | null> {
  const rows = await db.all<Record<string, unknown>>(`${MIRRORED_SHIFT} WHERE s.id = ?`, [shiftId]);
  const summary = rows[0] ? mirroredSummary(rows[0]) : null;
  if (summary === null) return null;
  return mergeLocalClosures([summary], await readLocalClosures(db, [summary.id]))[0]!;
}

/** A shift the server lists as closed stays closed; a local closure wins otherwise. */
export function mergeLocalClosures(items: readonly ShiftSummary[], closures: ReadonlyMap<string, LocalClosure>): ShiftSummary[] {
  return items.map((item) => {
    const local = closures.get(item.id);
    if (local === undefined || item.status === "closed") return item;
    return { ...item, status: local };
  });
}

/** Marks the shifts the server lists as closed as closed in the mirror. */
export async function markServerClosed(db: Pick<StationDb, "run">, items: readonly ShiftSummary[]): Promise<void> {
  for (const item of items) {
    if (item.status === "closed") await db.run("UPDATE shift_mirror SET status = 'closed' WHERE id = ? AND status <> 'closed'", [item.id]);
  }
}

/** Asks the server for the shift list and marks the shifts it lists as closed as closed in the mirror. */
export async function refreshServerClosedShifts(client: StationApiClient, db: Pick<StationDb, "run">): Promise<void> {
  await markServerClosed(db, parseShiftList(await client.get("/shifts")));
}

export function shownShifts(items: readonly ShiftSummary[]): ShiftSummary[] {
  return items.filter((item) => item.status !== "closed");
}

export function pageCount(count: number, perPage = SHIFTS_PER_PAGE): number {
  return Math.max(1, Math.ceil(count / perPage));
}

export function pageOf<T>(items: readonly T[], page: number, perPage = SHIFTS_PER_PAGE): T[] {
  const last = pageCount(items.length, perPage) - 1;
  const p = Math.min(Math.max(0, Math.trunc(page)), last);
  return items.slice(p * perPage, p * perPage + perPage);
}

export type CardAction = "rejoin" | "open";

export function cardAction(status: string): CardAction {
  const kind = shiftStatusKind(status);
  return kind === "active" || kind === "closing" ? "rejoin" : "open";
}

export type BarcodeMessageKey = "shifts.barcodeFailed" | "shifts.barcodeListLoading" | "shifts.barcodeNotOnLine" | "shifts.barcodeClosed";

export type BarcodeOutcome =
  | { kind: "ignore" }
  | { kind: "message"; key: BarcodeMessageKey }
  | { kind: "select"; shift: ShiftSummary };

/** What a scan on the production side means: not a shift form (ignored
 * here), a message, or the shift to open or rejoin. */
export function resolveShiftBarcode(scanned: string, list: readonly ShiftSummary[] | null): BarcodeOutcome {
  const trimmed = scanned.trim();
  if (!trimmed.startsWith(SHIFT_BARCODE_PREFIX)) return { kind: "ignore" };
  const id = parseShiftBarcode(trimmed);
  if (id === null) return { kind: "message", key: "shifts.barcodeFailed" };
  if (list === null) return { kind: "message", key: "shifts.barcodeListLoading" };
  const shift = list.find((s) => s.id.toLowerCase() === id);
  if (!shift) return { kind: "message", key: "shifts.barcodeNotOnLine" };
  const kind = shiftStatusKind(shift.status);
  if (kind === "closed" || kind === "closing") return { kind: "message", key: "shifts.barcodeClosed" };
  return { kind: "select", shift };
}

export const SHIFT_CLOSED_MESSAGE = "This shift is closed.";
export const STATION_UPDATE_REQUIRED = "STATION_UPDATE_REQUIRED";

/** The server could not be asked: no connection, a time-out, or a 5xx. Only
 * these let an active shift be rejoined from its listed summary; any other
 * answer is the server's decision. */
export function isOffline(err: unknown): boolean {
  if (err instanceof StationApiError) return err.status >= 500;
  if (err instanceof TypeError) return true;
  return err instanceof DOMException && (err.name === "TimeoutError" || err.name === "AbortError");
}

export interface ShiftEntry {
  readonly shift: ShiftSummary;
  /** True when an active shift was rejoined without the server's answer. */
  readonly offline: boolean;
}

function entryAnswer(answer: unknown, listed: ShiftSummary): ShiftSummary {
  let shift: ShiftSummary;
  try {
    shift = parseShiftSummary(answer);
  } catch {
    throw new Error(INVALID_SHIFT_ANSWER);
  }
  if (shift.id !== listed.id) throw new Error(INVALID_SHIFT_ANSWER);
  return shift;
}

/** How long the rejoin of a shift this station holds waits for the
 * server's answer before it goes on without it, as it does when the server
 * cannot be reached: a server that takes the request and never answers
 * must not keep the line from its shift for the whole request time. */
export const HELD_SHIFT_ANSWER_WAIT_MS = 3_000;

const SERVER_SILENT = new DOMException("the server has not answered the rejoin", "TimeoutError");

/** The request, or the silence error once `waitMs` passed without its answer
 * (the request itself goes on; its late answer is dropped). */
function answerWithin<T>(request: Promise<T>, waitMs: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const silent = new Promise<never>((_, fail) => {
    timer = setTimeout(() => fail(SERVER_SILENT), waitMs);
  });
  request.catch(() => undefined);
  return Promise.race([request, silent]).finally(() => clearTimeout(timer));
}

export interface EntryOptions {
  /** The station holds this shift as active in its mirror: its rejoin waits
   * for the server's answer this long at most. */
  readonly heldWaitMs?: number;
}

/** Opens a not-started shift or rejoins an active one. */
export async function openOrEnterShift(client: StationApiClient, listed: ShiftSummary, entryMethod: EntryMethod, options: EntryOptions = {}): Promise<ShiftEntry> {
  if (shiftStatusKind(listed.status) !== "active") {
    const answer = await client.post(apiPath`/shifts/${listed.id}/open`, { entryMethod });
    return { shift: entryAnswer(answer, listed), offline: false };
  }
  try {
    const request = client.post(apiPath`/shifts/${listed.id}/enter`, { entryMethod });
    const answer = await (options.heldWaitMs === undefined ? request : answerWithin(request, options.heldWaitMs));
    return { shift: entryAnswer(answer, listed), offline: false };
  } catch (err) {
    if (err instanceof StationApiError && err.status === 409 && err.code === undefined) {
      throw new StationApiError(409, SHIFT_CLOSED_MESSAGE);
    }
    if (isOffline(err)) return { shift: listed, offline: true };
    throw err;
  }
}
