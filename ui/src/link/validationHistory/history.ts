// The validation history of a printing shift: the server's published list
// of the codes relevant to the shift (processed in it or in other shifts of
// its product), downloaded in pages of one snapshot and stored as the
// shift's publication. Each page is stored as it comes, so a long history
// never sits whole in the page's memory nor in one statement; the
// publication, written once after the last page, names its pages, and the
// store's trigger turns them into the history rows the acceptance check
// reads. A pass that fails or is abandoned part-way leaves the previous
// publication as it was, and its pages are removed.
import { isServerUuid, normalizeServerTimestamp } from "../../devices/codes";
import { isWellFormedText } from "../../devices/codes/bounded";
import type { StationDb } from "../../store/station-db";
import { apiPath, StationApiError, type StationApiClient } from "../api";

export const VALIDATION_PROTOCOL = "validation-reprocessing-v1";
export const HISTORY_PUBLICATION_INVALID = "Invalid validation history publication";
export const VALIDATION_HISTORY_EXPIRED = "VALIDATION_HISTORY_EXPIRED";
export const HISTORY_PAGE_LIMIT = 1000;
// A history has no size of its own; this only stops a server that keeps
// handing out pages. A million codes in full pages is many years of a line,
// and the cursors kept to refuse a repeated one stay within a megabyte.
export const HISTORY_MAX_PAGES = 1000;
const SHIFT_NUMBER_MAX = 64;

const HASH = /^[0-9a-f]{64}$/;
const SNAPSHOT = /^[0-9a-fA-F]{64}$/;
const CURSOR_MAX = 1024;

export type HistoryKind = "original" | "reprocessing";
export type HistoryShiftStatus = "planned" | "active" | "closed";

export interface ValidationHistoryItem {
  readonly codeHash: string;
  readonly kind: HistoryKind;
  /** The shift in which the code was processed. */
  readonly shiftId: string;
  readonly shiftNumber: string | null;
  readonly shiftStatus: HistoryShiftStatus;
  readonly scannedAt: string;
}

export interface ValidationHistoryPage {
  readonly shiftId: string;
  readonly productId: string;
  readonly snapshot: string;
  readonly fetchedAt: string;
  readonly expiresAt: string;
  readonly nextCursor: string | null;
  readonly items: readonly ValidationHistoryItem[];
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function invalid(): Error {
  return new Error(HISTORY_PUBLICATION_INVALID);
}

function uuid(value: unknown): string {
  if (typeof value !== "string" || !isServerUuid(value)) throw invalid();
  return value.toLowerCase();
}

function time(value: unknown): string {
  const normalized = typeof value === "string" ? normalizeServerTimestamp(value) : null;
  if (normalized === null) throw invalid();
  return normalized;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[]): T {
  if (typeof value !== "string" || !allowed.includes(value as T)) throw invalid();
  return value as T;
}

function parseItem(value: unknown): ValidationHistoryItem {
  if (!isRecord(value)) throw invalid();
  const { codeHash, shiftNumber } = value;
  if (typeof codeHash !== "string" || !HASH.test(codeHash)) throw invalid();
  if (shiftNumber !== null && (typeof shiftNumber !== "string" || shiftNumber.length > SHIFT_NUMBER_MAX || !isWellFormedText(shiftNumber))) {
    throw invalid();
  }
  return {
    codeHash,
    kind: oneOf(value.kind, ["original", "reprocessing"] as const),
    shiftId: uuid(value.shiftId),
    shiftNumber,
    shiftStatus: oneOf(value.shiftStatus, ["planned", "active", "closed"] as const),
    scannedAt: time(value.scannedAt),
  };
}

/** One page of a history publication, its UUIDs in lower case and its
 * times in UTC with milliseconds; anything else fails as an invalid
 * publication. */
export function parseValidationHistoryPage(answer: unknown): ValidationHistoryPage {
  if (!isRecord(answer) || answer.protocol !== VALIDATION_PROTOCOL) throw invalid();
  const { snapshot, nextCursor, complete, items } = answer;
  if (typeof snapshot !== "string" || !SNAPSHOT.test(snapshot)) throw invalid();
  if (nextCursor !== null && (typeof nextCursor !== "string" || nextCursor === "" || nextCursor.length > CURSOR_MAX)) throw invalid();
  if (typeof complete !== "boolean" || complete !== (nextCursor === null)) throw invalid();
  if (!Array.isArray(items) || items.length > HISTORY_PAGE_LIMIT) throw invalid();
  return {
    shiftId: uuid(answer.shiftId),
    productId: uuid(answer.productId),
    snapshot,
    fetchedAt: time(answer.fetchedAt),
    expiresAt: time(answer.expiresAt),
    nextCursor,
    items: items.map(parseItem),
  };
}

export interface DownloadValidationHistoryArgs {
  readonly db: Pick<StationDb, "run">;
  readonly client: Pick<StationApiClient, "get">;
  readonly shiftId: string;
  readonly productId: string;
  /** False once the caller no longer wants the result: nothing more is asked or written. */
  readonly isCurrent: () => boolean;
  /** Runs the one write (the bundle download runs it under a commit lease);
   * answers false when it did not run. */
  readonly write?: (write: () => Promise<void>) => Promise<boolean>;
}

function historyPath(shiftId: string, later: { snapshot: string; cursor: string } | null): string {
  const query = new URLSearchParams({ limit: String(HISTORY_PAGE_LIMIT) });
  if (later) {
    query.set("snapshot", later.snapshot);
    query.set("cursor", later.cursor);
  }
  return `${apiPath`/shifts/${shiftId}/code-history`}?${query.toString()}`;
}

function sameInstant(a: string, b: string): boolean {
  return Date.parse(a) === Date.parse(b);
}

/** Whether a later page belongs to the publication the first page began. */
function continues(first: ValidationHistoryPage, page: ValidationHistoryPage): boolean {
  return page.snapshot.toLowerCase() === first.snapshot.toLowerCase() && sameInstant(page.fetchedAt, first.fetchedAt) && sameInstant(page.expiresAt, first.expiresAt);
}

type Pass = { kind: "abandoned" } | { kind: "complete"; first: ValidationHistoryPage };

const STAGE_SQL = "INSERT INTO validation_history_pages (pass_id, page_no, items_json) VALUES (?, ?, ?)";
const UNSTAGE_SQL = "DELETE FROM validation_history_pages WHERE pass_id = ?";

/** Fetches every page of one snapshot into the page rows of `passId`. */
async function downloadPass(args: DownloadValidationHistoryArgs, passId: string): Promise<Pass> {
  const shiftId = args.shiftId.toLowerCase();
  const productId = args.productId.toLowerCase();
  let first: ValidationHistoryPage | null = null;
  // Every cursor seen: one that comes back would go round for ever.
  const cursors = new Set<string>();
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (let pages = 0; ; pages++) {
    if (!args.isCurrent()) return { kind: "abandoned" };
    if (pages >= HISTORY_MAX_PAGES) throw invalid();
    const later = first !== null && cursor !== null ? { snapshot: first.snapshot, cursor } : null;
    const answer = await args.client.get<unknown>(historyPath(args.shiftId, later));
    if (!args.isCurrent()) return { kind: "abandoned" };
    const page = parseValidationHistoryPage(answer);
    if (page.shiftId !== shiftId || page.productId !== productId) throw invalid();
    if (first !== null && !continues(first, page)) throw invalid();
    first ??= page;
    refuseRepeats(seen, page.items);
    if (page.items.length > 0) await args.db.run(STAGE_SQL, [passId, pages, JSON.stringify(page.items)]);
    if (page.nextCursor === null) return { kind: "complete", first };
    if (cursors.has(page.nextCursor)) throw invalid();
    cursors.add(page.nextCursor);
    cursor = page.nextCursor;
  }
}

// The history rows hold one item per code, kind and source shift: a
// publication that lists one twice could be stored once and never
// replaced, so it is refused as it is read, on every pass alike.
function refuseRepeats(seen: Set<string>, items: readonly ValidationHistoryItem[]): void {
  for (const item of items) {
    const key = `${item.codeHash}\u0000${item.kind}\u0000${item.shiftId}`;
    if (seen.has(key)) throw invalid();
    seen.add(key);
  }
}

function isExpiry(error: unknown): boolean {
  return error instanceof StationApiError && error.status === 409 && error.code === VALIDATION_HISTORY_EXPIRED;
}

// The items are in the pages the publication names; the trigger replaces
// the pages of the publication before it.
const PUBLISH_SQL = `INSERT INTO validation_history_publications (shift_id, product_id, snapshot, fetched_at, expires_at, items_json, pages_pass)
VALUES (?, ?, ?, ?, ?, '[]', ?)
ON CONFLICT (shift_id) DO UPDATE SET product_id = excluded.product_id, snapshot = excluded.snapshot,
  fetched_at = excluded.fetched_at, expires_at = excluded.expires_at, items_json = excluded.items_json, pages_pass = excluded.pages_pass`;

/** Runs one pass under a fresh pass id; its pages are removed unless it published them. */
async function stagedPass(args: DownloadValidationHistoryArgs, run: (passId: string) => Promise<boolean>): Promise<boolean> {
  const passId = crypto.randomUUID();
  let published = false;
  try {
    published = await run(passId);
    return published;
  } finally {
    if (!published) await args.db.run(UNSTAGE_SQL, [passId]);
  }
}

async function publishPass(args: DownloadValidationHistoryArgs, passId: string): Promise<boolean> {
  const pass = await downloadPass(args, passId);
  if (pass.kind === "abandoned") return false;
  const { first } = pass;
  const values = [args.shiftId, first.productId, first.snapshot, first.fetchedAt, first.expiresAt, passId];
  const write = args.write ?? (async (w: () => Promise<void>) => (await w(), true));
  // Nothing is awaited between this check and the statement's start.
  if (!args.isCurrent()) return false;
  return write(() => args.db.run(PUBLISH_SQL, values));
}

/**
 * Downloads the shift's history and publishes it: true once stored, false
 * when the caller stopped wanting it first (nothing is written then). An
 * expired snapshot on the first pass starts one fresh pass; any other
 * failure, and a second one, is raised.
 */
export async function downloadValidationHistory(args: DownloadValidationHistoryArgs): Promise<boolean> {
  try {
    return await stagedPass(args, (passId) => publishPass(args, passId));
  } catch (error) {
    if (!isExpiry(error)) throw error;
    return stagedPass(args, (passId) => publishPass(args, passId));
  }
}
