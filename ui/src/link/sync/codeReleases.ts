// Codes the server has released (a manager undid an acceptance) leave the
// local list of accepted codes, so that they can be scanned again. The
// server answers the releases between two revisions in pages; the station
// keeps the revision it has applied up to, written only after the last page
// so that an interrupted pass starts over from the old revision.
import type { StationApiClient } from "../api";
import { processedCodesChanged } from "../../store/changeSignals";
import type { StationDb } from "../../store/station-db";
import type { FollowUpGuard } from "./conflicts";

export const CODE_RELEASES_PATH = "/station/codes/releases";
export const CODE_RELEASE_REVISION_KEY = "code_release_revision";
export const CODE_RELEASE_SHAPE_ERROR = "station: unexpected /station/codes/releases response shape";
export const CODE_RELEASE_SNAPSHOT_CHANGED = "station: code release snapshot changed during pagination";
export const CODE_RELEASE_CURSOR_STUCK = "station: code release cursor did not advance";

const MAX_REVISION = 9223372036854775807n;
const REVISION = /^(0|[1-9][0-9]{0,18})$/;
const HASH = /^[0-9a-f]{64}$/;
// Hashes deleted per statement: a large page stays within one statement's size.
const DELETE_CHUNK = 500;

/** "0", or 1 to 19 digits without a leading zero, not above the largest signed 64-bit integer. */
export function isReleaseRevision(value: unknown): value is string {
  return typeof value === "string" && REVISION.test(value) && BigInt(value) <= MAX_REVISION;
}

export interface CodeReleasePage {
  until: string;
  releasedCodeHashes: string[];
  nextCursor: string | null;
}

/** A page of releases, or the shape error; `until` may not lie below `since`. */
export function checkCodeReleasePage(answer: unknown, since: string): CodeReleasePage {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) throw new Error(CODE_RELEASE_SHAPE_ERROR);
  const { until, releasedCodeHashes, nextCursor } = answer as Record<string, unknown>;
  if (!isReleaseRevision(until) || BigInt(until) < BigInt(since)) throw new Error(CODE_RELEASE_SHAPE_ERROR);
  if (!Array.isArray(releasedCodeHashes) || !releasedCodeHashes.every((h) => typeof h === "string" && HASH.test(h))) {
    throw new Error(CODE_RELEASE_SHAPE_ERROR);
  }
  if (nextCursor !== undefined && (typeof nextCursor !== "string" || nextCursor === "")) throw new Error(CODE_RELEASE_SHAPE_ERROR);
  return { until, releasedCodeHashes: releasedCodeHashes as string[], nextCursor: nextCursor ?? null };
}

/** The stored revision as stored (null when absent), and the revision to ask from. */
async function storedRevision(db: Pick<StationDb, "all">): Promise<{ stored: unknown; since: string }> {
  const [row] = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [CODE_RELEASE_REVISION_KEY]);
  const stored = row ? row.value : null;
  return { stored, since: isReleaseRevision(stored) ? stored : "0" };
}

async function holdsCodes(db: Pick<StationDb, "all">): Promise<boolean> {
  // The hash is 64 characters of 0-9 and a-f.
  const rows = await db.all(
    "SELECT 1 FROM codes_mirror WHERE length(code_hash) = 64 AND code_hash NOT GLOB '*[^0-9a-f]*' LIMIT 1",
  );
  return rows.length > 0;
}

async function deleteCodes(db: Pick<StationDb, "run">, hashes: readonly string[]): Promise<void> {
  for (let i = 0; i < hashes.length; i += DELETE_CHUNK) {
    const chunk = JSON.stringify(hashes.slice(i, i + DELETE_CHUNK));
    await db.run("DELETE FROM codes_mirror WHERE code_hash IN (SELECT value FROM json_each(?))", [chunk]);
  }
}

/**
 * Applies the releases since the stored revision: every page's released
 * codes are deleted, and the first page's `until` is stored once the last
 * page has been applied.
 */
export async function reconcileCodeReleases(db: Pick<StationDb, "all" | "run">, client: Pick<StationApiClient, "post">, guard: FollowUpGuard = {}): Promise<void> {
  const ok = guard.ok ?? (() => true);
  const write = guard.write ?? (<T>(w: () => Promise<T>) => w());
  if (!(await holdsCodes(db))) return;
  const { stored, since } = await storedRevision(db);
  let until: string | null = null;
  let cursor: string | null = null;
  // Every cursor sent: one that comes back would go round for ever.
  const sent = new Set<string>();
  for (;;) {
    if (!ok()) return;
    const request: Record<string, string> = until === null || cursor === null ? { since } : { since, until, cursor };
    const page = checkCodeReleasePage(await client.post(CODE_RELEASES_PATH, request), since);
    if (until !== null && page.until !== until) throw new Error(CODE_RELEASE_SNAPSHOT_CHANGED);
    until = page.until;
    if (!ok()) return;
    const released = [...new Set(page.releasedCodeHashes)];
    if (released.length > 0) {
      await write(() => deleteCodes(db, released));
      processedCodesChanged.notify();
    }
    if (page.nextCursor === null) {
      if (!ok()) return;
      const revision = until;
      // Most runs find nothing new; the same text again would only cost a
      // commit while scans are waiting for the file.
      if (stored === revision) return;
      await write(() => db.run("INSERT OR REPLACE INTO station_meta (key, value) VALUES (?, ?)", [CODE_RELEASE_REVISION_KEY, revision]));
      return;
    }
    if (page.nextCursor === cursor || sent.has(page.nextCursor)) throw new Error(CODE_RELEASE_CURSOR_STUCK);
    cursor = page.nextCursor;
    sent.add(cursor);
  }
}
