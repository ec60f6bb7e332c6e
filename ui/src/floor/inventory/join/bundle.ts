// An inventory's snapshot, downloaded into the task row's two slots: the
// manifest is staged, its codes are accepted page by page and checked code
// by code, the whole is verified against the manifest's digests, and only
// then is it published as the active snapshot. Every write is a
// compare-and-set on what was read, so a second download or a newer
// manifest that overtakes this one is detected instead of mixing
// snapshots; a download stopped anywhere resumes at the stored cursor.
import { markingCodeHash, parseMarkingCode } from "../../../devices/codes/marking-code";
import { apiPath, type StationApiClient } from "../../../link/api";
import type { SqlValue, StationDb } from "../../../store/station-db";
import { inventoryContentDigest, inventoryPageDigest } from "../protocol/digests";
import { storeInventorySsccBlock } from "../repack/repackPool";
import { mergeInventoryManifest, readStoredManifest } from "./manifestMerge";
import { parseInventoryCodePage, parseInventoryManifest } from "../protocol/parsers";
import { inventoryLimits, sameServerId, type InventoryCodePage, type InventoryManifest, type InventorySnapshotCode } from "../protocol/records";
import { hasConsistentSourceFacts } from "../protocol/sourceFacts";

export const BUNDLE_INVENTORY_MISMATCH = "inventory bundle requested inventory mismatch";
export const BUNDLE_STAGING_SUPERSEDED = "inventory bundle staging was superseded";
export const SNAPSHOT_FIXATION_MISMATCH = "inventory snapshot immutable fixation mismatch";
export const SNAPSHOT_ROLLBACK_REJECTED = "inventory snapshot rollback rejected";
export const ACTIVE_STATE_CHANGED = "inventory bundle active state changed";
export const ACTIVE_REFRESH_SUPERSEDED = "inventory bundle active manifest refresh was superseded";
export const BUNDLE_SNAPSHOT_MISMATCH = "inventory bundle snapshot mismatch";
export const BUNDLE_DIGEST_MISMATCH = "inventory bundle digest mismatch";
export const BUNDLE_CURSOR_MISMATCH = "inventory bundle cursor mismatch";
export const BUNDLE_PAGE_DIGEST_MISMATCH = "inventory bundle page digest mismatch";
export const BUNDLE_CODE_IDENTITY_MISMATCH = "inventory bundle code identity mismatch";
export const BUNDLE_CODE_CLASSIFICATION_MISMATCH = "inventory bundle code classification mismatch";
export const BUNDLE_CODE_ORDER_MISMATCH = "inventory bundle code order mismatch";
export const BUNDLE_NEXT_CURSOR_MISMATCH = "inventory bundle next cursor mismatch";
export const BUNDLE_DUPLICATE_CODE_CONFLICT = "inventory bundle duplicate code conflict";
export const BUNDLE_CONTENT_DIGEST_MISMATCH = "inventory bundle content digest mismatch";
export const BUNDLE_PAGE_ACCEPTANCE_SUPERSEDED = "inventory bundle page acceptance was superseded";

export class InventoryBundleError extends Error {
  override readonly name = "InventoryBundleError";
}

const fail = (text: string): never => {
  throw new InventoryBundleError(text);
};

export interface InventoryBundleOptions {
  /** Asked between steps; false stops the download quietly, its staged state kept for a resume. */
  isCurrent?: () => boolean;
  /** The credential owner of the station that joins, stored on the task row. */
  credentialOwnership?: string | null;
  /** Wraps the final publication, so a caller can publish its own pointer in the same step. */
  commitPublication?: (publish: () => Promise<boolean>) => Promise<boolean>;
}

export interface InventoryStagingStatus {
  activeSnapshotId: string | null;
  stagedSnapshotId: string | null;
  nextCursor: string | null;
  verifiedDigest: string | null;
  verifiedContentDigest: string | null;
  lastPageDigest: string | null;
  stagedCodeCount: number;
  generation: number;
}

export interface InventoryStagingResult {
  inventoryId: string;
  snapshotId: string;
  snapshotFixedAt: string;
  combinedDigest: string;
  contentDigest: string;
  codeCount: number;
  generation: number;
  manifest: InventoryManifest;
  alreadyActive: boolean;
}

interface TaskRow {
  inventory_id: string;
  active_snapshot_id: string | null;
  active_combined_digest: string | null;
  active_code_count: number | null;
  active_manifest_json: string | null;
  active_snapshot_fixed_at: string | null;
  active_content_digest: string | null;
  staged_snapshot_id: string | null;
  staged_combined_digest: string | null;
  staged_code_count: number | null;
  staged_manifest_json: string | null;
  staged_next_cursor: string | null;
  staged_verified_digest: string | null;
  staged_snapshot_fixed_at: string | null;
  staged_content_digest: string | null;
  staged_verified_content_digest: string | null;
  staged_last_page_digest: string | null;
  staging_generation: number;
}

const STAGED_CLEARED = [
  "staged_snapshot_id",
  "staged_snapshot_revision",
  "staged_combined_digest",
  "staged_code_count",
  "staged_manifest_json",
  "staged_next_cursor",
  "staged_verified_digest",
  "staged_snapshot_fixed_at",
  "staged_content_digest",
  "staged_verified_content_digest",
  "staged_last_page_digest",
  "staged_page_json",
].map((c) => `${c} = NULL`);

const ACTIVE_CLEARED = [
  "active_snapshot_id",
  "active_snapshot_revision",
  "active_combined_digest",
  "active_code_count",
  "active_manifest_json",
  "active_snapshot_fixed_at",
  "active_content_digest",
].map((c) => `${c} = NULL`);

async function readTaskRow(db: StationDb, inventoryId: string): Promise<TaskRow | null> {
  const rows = await db.all<TaskRow>("SELECT * FROM inventory_task_mirror WHERE inventory_id = ?", [inventoryId]);
  return rows[0] ?? null;
}

/** A stored manifest carries proof of its fixation when its JSON holds the fixed time and content digest as text. */
export function hasManifestProof(json: string | null): boolean {
  if (json === null) return false;
  try {
    const value = JSON.parse(json) as Record<string, unknown> | null;
    return value !== null && typeof value === "object" && typeof value.snapshotFixedAt === "string" && typeof value.contentDigest === "string";
  } catch {
    return false;
  }
}

// Fixed times compared as instants; an unreadable one counts as unknown.
function instant(text: string | null): number | null {
  if (text === null) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

/** Whether a stored fixed time is known and strictly older than the manifest's. */
function isOlder(stored: string | null, manifest: InventoryManifest): boolean {
  const [a, b] = [instant(stored), instant(manifest.snapshotFixedAt)];
  return a !== null && b !== null && a < b;
}

interface StoredCodeRow {
  code_hash: string;
  canonical_raw: string;
  gtin14: string;
  serial: string;
  source_status: string;
  source_state: string | null;
  source_production_date: string | null;
  parent_sscc: string | null;
  expected: number;
  protected: number;
}

const storedCode = (r: StoredCodeRow): InventorySnapshotCode => ({
  codeHash: r.code_hash,
  canonicalRaw: r.canonical_raw,
  gtin14: r.gtin14,
  serial: r.serial,
  sourceStatus: r.source_status as InventorySnapshotCode["sourceStatus"],
  sourceState: r.source_state,
  sourceProductionDate: r.source_production_date,
  parentSscc: r.parent_sscc,
  expected: Number(r.expected) === 1,
  protected: Number(r.protected) === 1,
});

const CODE_COLUMNS =
  "code_hash, canonical_raw, gtin14, serial, source_status, source_state, source_production_date, parent_sscc, expected, protected";

async function readStoredCodes(db: StationDb, snapshotId: string, hashes?: readonly string[]): Promise<Map<string, InventorySnapshotCode>> {
  const out = new Map<string, InventorySnapshotCode>();
  if (hashes !== undefined) {
    // In slices, so a page never makes one statement with too many parameters.
    for (let i = 0; i < hashes.length; i += 200) {
      const slice = hashes.slice(i, i + 200);
      const rows = await db.all<StoredCodeRow>(
        `SELECT ${CODE_COLUMNS} FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? AND code_hash IN (${slice.map(() => "?").join(",")})`,
        [snapshotId, ...slice],
      );
      for (const r of rows) out.set(r.code_hash, storedCode(r));
    }
    return out;
  }
  const rows = await db.all<StoredCodeRow>(
    `SELECT ${CODE_COLUMNS} FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ? ORDER BY code_hash`,
    [snapshotId],
  );
  for (const r of rows) out.set(r.code_hash, storedCode(r));
  return out;
}

const sameCode = (a: InventorySnapshotCode, b: InventorySnapshotCode) => JSON.stringify(a) === JSON.stringify(b);

function digestOf(codes: Iterable<InventorySnapshotCode>): { count: number; digest: string } {
  const sorted = [...codes].sort((a, b) => (a.codeHash < b.codeHash ? -1 : a.codeHash > b.codeHash ? 1 : 0));
  return { count: sorted.length, digest: inventoryContentDigest(sorted) };
}

// ---- Slot resets

async function resetStaged(db: StationDb, row: TaskRow): Promise<void> {
  await db.run(
    `UPDATE inventory_task_mirror SET staged_reset_snapshot_id = staged_snapshot_id, ${STAGED_CLEARED.join(", ")},
       staging_generation = staging_generation + 1
     WHERE inventory_id = ? AND staged_snapshot_id IS ? AND staging_generation = ?`,
    [row.inventory_id, row.staged_snapshot_id, row.staging_generation],
  );
}

async function resetActive(db: StationDb, row: TaskRow): Promise<void> {
  const sameStaged = row.staged_snapshot_id !== null && row.staged_snapshot_id === row.active_snapshot_id;
  await db.run(
    `UPDATE inventory_task_mirror SET staged_reset_snapshot_id = active_snapshot_id, ${ACTIVE_CLEARED.join(", ")}
       ${sameStaged ? `, ${STAGED_CLEARED.join(", ")}, staging_generation = staging_generation + 1` : ""}
     WHERE inventory_id = ? AND active_snapshot_id IS ? AND active_manifest_json IS ? AND staging_generation = ?`,
    [row.inventory_id, row.active_snapshot_id, row.active_manifest_json, row.staging_generation],
  );
}

// ---- Staging

const resultOf = (
  inventoryId: string,
  manifest: InventoryManifest,
  generation: number,
  alreadyActive: boolean,
): InventoryStagingResult => ({
  inventoryId,
  snapshotId: manifest.snapshotId,
  snapshotFixedAt: manifest.snapshotFixedAt,
  combinedDigest: manifest.combinedDigest,
  contentDigest: manifest.contentDigest,
  codeCount: manifest.codeCount,
  generation,
  manifest,
  alreadyActive,
});

async function refreshActiveManifest(db: StationDb, inventoryId: string, manifest: InventoryManifest): Promise<InventoryManifest> {
  for (let round = 0; round < 3; round++) {
    const row = await readTaskRow(db, inventoryId);
    if (
      row === null ||
      row.active_snapshot_id !== manifest.snapshotId ||
      row.active_combined_digest !== manifest.combinedDigest ||
      Number(row.active_code_count) !== manifest.codeCount
    ) {
      fail(ACTIVE_STATE_CHANGED);
    }
    const merged = mergeInventoryManifest(readStoredManifest(row!.active_manifest_json), manifest);
    const json = JSON.stringify(merged);
    await db.run(
      `UPDATE inventory_task_mirror SET active_snapshot_fixed_at = ?, active_content_digest = ?, active_manifest_json = ?, inventory_number = ?
       WHERE inventory_id = ? AND active_manifest_json IS ?`,
      [manifest.snapshotFixedAt, manifest.contentDigest, json, manifest.inventoryNumber, inventoryId, row!.active_manifest_json],
    );
    const after = await readTaskRow(db, inventoryId);
    if (after?.active_manifest_json === json) return merged;
  }
  return fail(ACTIVE_REFRESH_SUPERSEDED);
}

function checkActiveFixation(row: TaskRow, manifest: InventoryManifest): void {
  const matches =
    row.active_combined_digest === manifest.combinedDigest &&
    Number(row.active_code_count) === manifest.codeCount &&
    (row.active_snapshot_fixed_at === null || instant(row.active_snapshot_fixed_at) === instant(manifest.snapshotFixedAt)) &&
    (row.active_content_digest === null || row.active_content_digest === manifest.contentDigest);
  if (!matches) fail(SNAPSHOT_FIXATION_MISMATCH);
}

function isExactlyStaged(row: TaskRow, manifest: InventoryManifest): boolean {
  return (
    row.staged_snapshot_id === manifest.snapshotId &&
    row.staged_combined_digest === manifest.combinedDigest &&
    row.staged_content_digest === manifest.contentDigest &&
    Number(row.staged_code_count) === manifest.codeCount &&
    row.staged_snapshot_fixed_at !== null &&
    instant(row.staged_snapshot_fixed_at) === instant(manifest.snapshotFixedAt)
  );
}

/** Stages a manifest in the task row, or refreshes it when its snapshot is already the active one. */
export async function stageInventoryManifest(
  db: StationDb,
  inventoryId: string,
  manifest: InventoryManifest,
  ownership: string | null,
): Promise<InventoryStagingResult> {
  // A slot found without proof or inconsistent is reset and staging starts
  // over; each reset clears what it found, so this ends.
  for (let attempt = 0; attempt < 4; attempt++) {
    const row = await readTaskRow(db, inventoryId);
    if (row !== null && row.active_snapshot_id === manifest.snapshotId) {
      checkActiveFixation(row, manifest);
      if (!hasManifestProof(row.active_manifest_json)) {
        const stored = digestOf((await readStoredCodes(db, manifest.snapshotId)).values());
        if (stored.count !== manifest.codeCount || stored.digest !== manifest.contentDigest) {
          await resetActive(db, row);
          continue;
        }
      }
      const merged = await refreshActiveManifest(db, inventoryId, manifest);
      await db.run("UPDATE inventory_task_mirror SET credential_ownership = COALESCE(?, credential_ownership) WHERE inventory_id = ?", [
        ownership,
        inventoryId,
      ]);
      return resultOf(inventoryId, merged, row.staging_generation, true);
    }
    if (row !== null && row.staged_snapshot_id !== null && !hasManifestProof(row.staged_manifest_json)) {
      await resetStaged(db, row);
      continue;
    }
    return stageNew(db, inventoryId, manifest, ownership, row);
  }
  return fail(BUNDLE_STAGING_SUPERSEDED);
}

async function stageNew(
  db: StationDb,
  inventoryId: string,
  manifest: InventoryManifest,
  ownership: string | null,
  row: TaskRow | null,
): Promise<InventoryStagingResult> {
  if (row !== null && row.active_snapshot_id !== null && !isOlder(row.active_snapshot_fixed_at, manifest)) fail(SNAPSHOT_ROLLBACK_REJECTED);
  const sameSnapshot = row !== null && row.staged_snapshot_id === manifest.snapshotId;
  if (row !== null && row.staged_snapshot_id !== null && !sameSnapshot && !isOlder(row.staged_snapshot_fixed_at, manifest)) {
    fail(SNAPSHOT_ROLLBACK_REJECTED);
  }
  let stagedManifest = manifest;
  if (sameSnapshot) {
    if (!isExactlyStaged(row!, manifest)) {
      // Two manifests of one snapshot disagree and nothing of it is
      // published yet: one of them is wrong. This join is refused; the
      // staged one is dropped with its codes, so the next join starts clean
      // instead of meeting the wrong one for good.
      await resetStaged(db, row!);
      fail(SNAPSHOT_FIXATION_MISMATCH);
    }
    stagedManifest = mergeInventoryManifest(readStoredManifest(row!.staged_manifest_json), manifest);
  }
  const json = JSON.stringify(stagedManifest);
  let generation: number;
  if (row === null) {
    generation = 1;
    await db.run(
      `INSERT INTO inventory_task_mirror (
         inventory_id, inventory_number, staged_snapshot_id, staged_snapshot_revision, staged_combined_digest, staged_code_count,
         staged_manifest_json, staged_snapshot_fixed_at, staged_content_digest, staging_generation, credential_ownership, updated_at
       ) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, 1, ?, ?) ON CONFLICT (inventory_id) DO NOTHING`,
      [
        inventoryId,
        manifest.inventoryNumber,
        manifest.snapshotId,
        manifest.combinedDigest,
        manifest.codeCount,
        json,
        manifest.snapshotFixedAt,
        manifest.contentDigest,
        ownership,
        new Date().toISOString(),
      ],
    );
  } else {
    generation = sameSnapshot ? row.staging_generation : row.staging_generation + 1;
    const keep = sameSnapshot;
    await db.run(
      `UPDATE inventory_task_mirror SET inventory_number = ?, staged_snapshot_id = ?, staged_snapshot_revision = 1,
         staged_combined_digest = ?, staged_code_count = ?, staged_manifest_json = ?, staged_snapshot_fixed_at = ?, staged_content_digest = ?,
         staged_next_cursor = ${keep ? "staged_next_cursor" : "NULL"},
         staged_verified_digest = ${keep ? "staged_verified_digest" : "NULL"},
         staged_verified_content_digest = ${keep ? "staged_verified_content_digest" : "NULL"},
         staged_last_page_digest = ${keep ? "staged_last_page_digest" : "NULL"},
         staged_page_json = NULL, credential_ownership = COALESCE(?, credential_ownership), staging_generation = ?, updated_at = ?
       WHERE inventory_id = ? AND staging_generation = ? AND active_snapshot_id IS ? AND staged_snapshot_id IS ?`,
      [
        manifest.inventoryNumber,
        manifest.snapshotId,
        manifest.combinedDigest,
        manifest.codeCount,
        json,
        manifest.snapshotFixedAt,
        manifest.contentDigest,
        ownership,
        generation,
        new Date().toISOString(),
        inventoryId,
        row.staging_generation,
        row.active_snapshot_id,
        row.staged_snapshot_id,
      ],
    );
  }
  const after = await readTaskRow(db, inventoryId);
  if (after === null || !isExactlyStaged(after, manifest) || after.staging_generation !== generation || after.staged_manifest_json !== json) {
    const rollback =
      after !== null &&
      ((after.active_snapshot_id !== null && !isOlder(after.active_snapshot_fixed_at, manifest)) ||
        (after.staged_snapshot_id !== null && after.staged_snapshot_id !== manifest.snapshotId && !isOlder(after.staged_snapshot_fixed_at, manifest)));
    fail(rollback ? SNAPSHOT_ROLLBACK_REJECTED : BUNDLE_STAGING_SUPERSEDED);
  }
  return resultOf(inventoryId, stagedManifest, generation, false);
}

export async function readInventoryStagingStatus(db: StationDb, inventoryId: string): Promise<InventoryStagingStatus | null> {
  const row = await readTaskRow(db, inventoryId);
  if (row === null) return null;
  const stored =
    row.staged_snapshot_id === null
      ? 0
      : Number(
          (await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ?", [row.staged_snapshot_id]))[0]
            ?.n ?? 0,
        );
  return {
    activeSnapshotId: row.active_snapshot_id,
    stagedSnapshotId: row.staged_snapshot_id,
    nextCursor: row.staged_next_cursor,
    verifiedDigest: row.staged_verified_digest,
    verifiedContentDigest: row.staged_verified_content_digest,
    lastPageDigest: row.staged_last_page_digest,
    stagedCodeCount: stored,
    generation: row.staging_generation,
  };
}

// ---- Pages

function checkPage(staging: InventoryStagingResult, cursor: string | null, page: InventoryCodePage): void {
  if (
    !sameServerId(page.snapshotId, staging.snapshotId) ||
    page.snapshotRevision !== 1 ||
    instant(page.snapshotFixedAt) !== instant(staging.snapshotFixedAt) ||
    page.contentDigest !== staging.contentDigest
  ) {
    fail(BUNDLE_SNAPSHOT_MISMATCH);
  }
  if (page.combinedDigest !== staging.combinedDigest) fail(BUNDLE_DIGEST_MISMATCH);
  if (page.cursor !== cursor) fail(BUNDLE_CURSOR_MISMATCH);
  if (inventoryPageDigest(page) !== page.pageDigest) fail(BUNDLE_PAGE_DIGEST_MISMATCH);
  const manifest = staging.manifest;
  const window = { productionDateFrom: manifest.productionDateFrom, productionDateTo: manifest.productionDateTo };
  let previous = cursor;
  for (const code of page.items) {
    let parsed: ReturnType<typeof parseMarkingCode> | null = null;
    try {
      parsed = parseMarkingCode(code.canonicalRaw);
    } catch {
      parsed = null;
    }
    if (
      parsed === null ||
      parsed.raw !== code.canonicalRaw ||
      markingCodeHash(parsed) !== code.codeHash ||
      parsed.gtin14 !== code.gtin14 ||
      parsed.serial !== code.serial ||
      code.gtin14 !== manifest.gtin14
    ) {
      fail(BUNDLE_CODE_IDENTITY_MISMATCH);
    }
    if (!hasConsistentSourceFacts(code, window)) fail(BUNDLE_CODE_CLASSIFICATION_MISMATCH);
    if (previous !== null && !(code.codeHash > previous)) fail(BUNDLE_CODE_ORDER_MISMATCH);
    previous = code.codeHash;
  }
  if (page.nextCursor !== null && (page.items.length === 0 || page.nextCursor !== page.items[page.items.length - 1]!.codeHash)) {
    fail(BUNDLE_NEXT_CURSOR_MISMATCH);
  }
}

function isStaging(row: TaskRow | null, staging: InventoryStagingResult): boolean {
  return row !== null && row.staged_snapshot_id === staging.snapshotId && row.staging_generation === staging.generation;
}

async function confirmStored(db: StationDb, snapshotId: string, codes: readonly InventorySnapshotCode[]): Promise<void> {
  const stored = await readStoredCodes(
    db,
    snapshotId,
    codes.map((c) => c.codeHash),
  );
  for (const code of codes) {
    const held = stored.get(code.codeHash);
    if (held === undefined || !sameCode(held, code)) fail(BUNDLE_DUPLICATE_CODE_CONFLICT);
  }
}

async function verifyStaged(db: StationDb, staging: InventoryStagingResult, pageDigest: string): Promise<void> {
  const stored = digestOf((await readStoredCodes(db, staging.snapshotId)).values());
  if (stored.count !== staging.codeCount || stored.digest !== staging.contentDigest) fail(BUNDLE_CONTENT_DIGEST_MISMATCH);
  await db.run(
    `UPDATE inventory_task_mirror SET staged_verified_digest = staged_combined_digest, staged_verified_content_digest = staged_content_digest
     WHERE inventory_id = ? AND staged_snapshot_id = ? AND staging_generation = ? AND staged_next_cursor IS NULL
       AND staged_last_page_digest = ?
       AND (SELECT COUNT(*) FROM inventory_snapshot_codes_mirror c WHERE c.snapshot_id = ?) = staged_code_count`,
    [staging.inventoryId, staging.snapshotId, staging.generation, pageDigest, staging.snapshotId],
  );
  const row = await readTaskRow(db, staging.inventoryId);
  if (!isStaging(row, staging)) fail(BUNDLE_STAGING_SUPERSEDED);
  if (row!.staged_verified_digest !== staging.combinedDigest || row!.staged_verified_content_digest !== staging.contentDigest) {
    fail(BUNDLE_PAGE_ACCEPTANCE_SUPERSEDED);
  }
}

// A page whose new codes would take the stored snapshot past its count can
// never end in a verified snapshot: it is refused before any of it is
// stored, so a server that keeps sending pages fills nothing.
async function checkRoomFor(db: StationDb, staging: InventoryStagingResult, codes: readonly InventorySnapshotCode[]): Promise<void> {
  const stored = Number(
    (await db.all<{ n: number }>("SELECT COUNT(*) AS n FROM inventory_snapshot_codes_mirror WHERE snapshot_id = ?", [staging.snapshotId]))[0]?.n ?? 0,
  );
  const held = await readStoredCodes(
    db,
    staging.snapshotId,
    codes.map((c) => c.codeHash),
  );
  if (stored + codes.length - held.size > staging.codeCount) fail(BUNDLE_CONTENT_DIGEST_MISMATCH);
}

/** Accepts one code page of the staged snapshot; the last page also verifies the whole. */
export async function acceptInventoryCodePage(
  db: StationDb,
  staging: InventoryStagingResult,
  cursor: string | null,
  page: InventoryCodePage,
): Promise<void> {
  checkPage(staging, cursor, page);
  const row = await readTaskRow(db, staging.inventoryId);
  if (!isStaging(row, staging)) fail(BUNDLE_STAGING_SUPERSEDED);
  const last = page.nextCursor === null;
  if (row!.staged_last_page_digest === page.pageDigest) {
    // A retry after a crash: the page is stored already.
    await confirmStored(db, staging.snapshotId, page.items);
    if (last) await verifyStaged(db, staging, page.pageDigest);
    return;
  }
  if (row!.staged_next_cursor !== cursor) fail(BUNDLE_CURSOR_MISMATCH);
  await checkRoomFor(db, staging, page.items);
  if (last) {
    const stored = await readStoredCodes(db, staging.snapshotId);
    for (const code of page.items) {
      const held = stored.get(code.codeHash);
      if (held !== undefined && !sameCode(held, code)) fail(BUNDLE_DUPLICATE_CODE_CONFLICT);
      stored.set(code.codeHash, code);
    }
    const whole = digestOf(stored.values());
    if (whole.count !== staging.codeCount || whole.digest !== staging.contentDigest) fail(BUNDLE_CONTENT_DIGEST_MISMATCH);
  }
  const values: SqlValue[] = [
    page.nextCursor,
    page.pageDigest,
    JSON.stringify(page.items),
    staging.inventoryId,
    staging.snapshotId,
    staging.generation,
    cursor,
    row!.staged_last_page_digest,
  ];
  await db.run(
    `UPDATE inventory_task_mirror SET staged_next_cursor = ?, staged_last_page_digest = ?, staged_page_json = ?,
       staged_verified_digest = NULL, staged_verified_content_digest = NULL
     WHERE inventory_id = ? AND staged_snapshot_id = ? AND staging_generation = ? AND staged_next_cursor IS ? AND staged_last_page_digest IS ?`,
    values,
  );
  const after = await readTaskRow(db, staging.inventoryId);
  if (!isStaging(after, staging)) fail(BUNDLE_STAGING_SUPERSEDED);
  if (after!.staged_last_page_digest !== page.pageDigest) fail(BUNDLE_PAGE_ACCEPTANCE_SUPERSEDED);
  await confirmStored(db, staging.snapshotId, page.items);
  if (last) await verifyStaged(db, staging, page.pageDigest);
}

// ---- Publication

function holdsActive(row: TaskRow | null, staging: InventoryStagingResult): boolean {
  return (
    row !== null &&
    row.active_snapshot_id === staging.snapshotId &&
    row.active_combined_digest === staging.combinedDigest &&
    row.active_content_digest === staging.contentDigest &&
    Number(row.active_code_count) === staging.codeCount &&
    instant(row.active_snapshot_fixed_at) === instant(staging.snapshotFixedAt)
  );
}

/** Moves the verified staged snapshot into the active slot; true when it is the active one afterwards. */
export async function publishInventorySnapshot(db: StationDb, staging: InventoryStagingResult): Promise<boolean> {
  if (holdsActive(await readTaskRow(db, staging.inventoryId), staging)) return true;
  await db.run(
    `UPDATE inventory_task_mirror SET
       active_snapshot_id = staged_snapshot_id, active_snapshot_revision = staged_snapshot_revision,
       active_combined_digest = staged_combined_digest, active_code_count = staged_code_count,
       active_manifest_json = staged_manifest_json, active_snapshot_fixed_at = staged_snapshot_fixed_at,
       active_content_digest = staged_content_digest, ${STAGED_CLEARED.join(", ")}, updated_at = ?
     WHERE inventory_id = ? AND staged_snapshot_id = ? AND staging_generation = ?
       AND staged_verified_digest = ? AND staged_verified_content_digest = ?
       AND (active_snapshot_id IS NULL OR julianday(active_snapshot_fixed_at) < julianday(staged_snapshot_fixed_at))
       AND (SELECT COUNT(*) FROM inventory_snapshot_codes_mirror c WHERE c.snapshot_id = staged_snapshot_id) = staged_code_count`,
    [new Date().toISOString(), staging.inventoryId, staging.snapshotId, staging.generation, staging.combinedDigest, staging.contentDigest],
  );
  if (!holdsActive(await readTaskRow(db, staging.inventoryId), staging)) return false;
  await db.run(
    `DELETE FROM inventory_snapshot_codes_mirror WHERE snapshot_id NOT IN (
       SELECT active_snapshot_id FROM inventory_task_mirror WHERE active_snapshot_id IS NOT NULL
       UNION SELECT staged_snapshot_id FROM inventory_task_mirror WHERE staged_snapshot_id IS NOT NULL)`,
  );
  return true;
}

// ---- The download

/**
 * The manifest as the station keeps it: the server may write its ids in
 * either case, and from here on every store, key, pointer, request and
 * comparison uses the lower-case form only, the form events and batches
 * must carry.
 */
export function acceptInventoryManifest(manifest: InventoryManifest): InventoryManifest {
  const template = manifest.boxLabelTemplate;
  return {
    ...manifest,
    inventoryId: manifest.inventoryId.toLowerCase(),
    snapshotId: manifest.snapshotId.toLowerCase(),
    productId: manifest.productId.toLowerCase(),
    lineId: manifest.lineId.toLowerCase(),
    boxLabelTemplate: template === null ? null : { ...template, id: template.id.toLowerCase() },
  };
}

function codePagePath(inventoryId: string, cursor: string | null): string {
  const base = apiPath`/station/inventories/${inventoryId}/bundle/codes`;
  const query = `?limit=${inventoryLimits.codePageSize}`;
  return cursor === null ? base + query : `${base + query}&cursor=${encodeURIComponent(cursor)}`;
}

/**
 * Downloads the inventory's snapshot into the local store and publishes it.
 * True when the snapshot is active and published; false when `isCurrent`
 * said stop first (the staged state stays for a resume).
 */
export async function downloadInventoryBundle(
  client: StationApiClient,
  db: StationDb,
  requestedId: string,
  options: InventoryBundleOptions = {},
): Promise<boolean> {
  const isCurrent = options.isCurrent ?? (() => true);
  const commit = options.commitPublication ?? ((publish: () => Promise<boolean>) => publish());
  const manifest = acceptInventoryManifest(parseInventoryManifest(await client.get(apiPath`/station/inventories/${requestedId}/bundle/manifest`)));
  if (!sameServerId(manifest.inventoryId, requestedId)) fail(BUNDLE_INVENTORY_MISMATCH);
  const inventoryId = manifest.inventoryId;
  if (!isCurrent()) return false;
  const staging = await stageInventoryManifest(db, inventoryId, manifest, options.credentialOwnership ?? null);
  if (!isCurrent()) return false;
  // A repack's SSCC block is stored inside the publication, before the
  // caller's floor-task pointer: a pointer never stands without its block
  // (a crash between the two would leave the first box without serials),
  // and a crash before the pointer is met by joining again.
  const withBlock = (work: () => Promise<boolean>) => async () => {
    if (!(await work())) return false;
    await storeInventorySsccBlock(db, staging.manifest);
    return true;
  };
  if (staging.alreadyActive) return commit(withBlock(async () => true));

  const publish = async (): Promise<boolean> => {
    if (!(await commit(withBlock(() => publishInventorySnapshot(db, staging))))) fail(BUNDLE_STAGING_SUPERSEDED);
    return true;
  };
  const status = await readInventoryStagingStatus(db, inventoryId);
  if (status?.verifiedDigest === staging.combinedDigest && status.verifiedContentDigest === staging.contentDigest) return publish();

  try {
    if (status !== null && status.nextCursor === null && status.lastPageDigest !== null) {
      // The last page was stored before a stop cut its verification short.
      await verifyStaged(db, staging, status.lastPageDigest);
      return await publish();
    }
    let cursor = status?.nextCursor ?? null;
    for (;;) {
      const page = parseInventoryCodePage(await client.get(codePagePath(inventoryId, cursor)));
      if (!isCurrent()) return false;
      await acceptInventoryCodePage(db, staging, cursor, page);
      if (!isCurrent()) return false;
      const after = await readInventoryStagingStatus(db, inventoryId);
      if (after?.stagedSnapshotId !== staging.snapshotId || after.generation !== staging.generation) fail(BUNDLE_STAGING_SUPERSEDED);
      if (page.nextCursor === null) return await publish();
      cursor = page.nextCursor;
    }
  } catch (error) {
    if (failedItsChecks(error)) await dropStaged(db, staging);
    throw error;
  }
}

// A staged snapshot whose pages failed their checks cannot be finished:
// its manifest or its pages are wrong. Kept, its manifest would refuse the
// right one of the same snapshot for good; dropped with its codes, the next
// join starts clean. A lost connection or a server error keeps the staged
// state for a resume, and a download that was overtaken leaves the slot to
// the one that overtook it.
function failedItsChecks(error: unknown): boolean {
  return (
    error instanceof InventoryBundleError &&
    error.message !== BUNDLE_STAGING_SUPERSEDED &&
    error.message !== BUNDLE_PAGE_ACCEPTANCE_SUPERSEDED
  );
}

async function dropStaged(db: StationDb, staging: InventoryStagingResult): Promise<void> {
  const row = await readTaskRow(db, staging.inventoryId);
  if (isStaging(row, staging)) await resetStaged(db, row!);
}
