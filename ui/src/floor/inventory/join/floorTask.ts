// The floor-task pointer: which inventory this station is working on. A
// join writes it once the inventory's snapshot is published; the root reads
// it at start and shows the inventory screen while it stands; leaving
// removes it. It names the credential that joined, so a station paired
// again under another owner does not take up the old owner's count.
import { isOwnershipCurrent } from "../../../link/evidence";
import { acquireCommitLease, generationOwnership, type CommitLease, type CredentialGeneration } from "../../../link/credentialGeneration";
import type { StationDb } from "../../../store/station-db";
import { parseInventoryManifest } from "../protocol/parsers";
import { FLOOR_TASK_POINTER_KEY } from "../delivery/receipts";
import { storeInventorySsccBlock } from "../repack/repackPool";
import { sameServerId, type InventoryManifest } from "../protocol/records";

export const ACTIVATION_RETIRED = "inventory floor task activation retired";
export const ACTIVATION_OWNERSHIP_UNAVAILABLE = "inventory floor task credential ownership unavailable";
export const POINTER_INVALID = "active inventory floor task is invalid";
export const POINTER_NOT_PUBLISHED = "active inventory floor task is not published";
export const BUNDLE_NOT_PUBLISHED = "inventory bundle is not published";
export const ACTIVE_MANIFEST_INVALID = "active inventory manifest is invalid";
export const ACTIVE_MANIFEST_MISMATCH = "active inventory manifest does not match its published pointer";

/** The pointer as written now; older stations wrote the shorter forms `readPointer` accepts. */
export interface InventoryFloorPointer {
  inventoryId: string;
  snapshotId: string;
  credentialOwnership?: string;
  activationId?: string;
}

/** The inventory the floor works on: its published manifest and the pointer's stored text. */
export interface ActiveInventoryFloorTask {
  inventory: InventoryManifest;
  pointerValue: string;
}

const HEX64 = /^[0-9a-f]{64}$/;

/** The pointer's JSON in its key order: ids, the owner when known, the activation. */
export function pointerText(pointer: InventoryFloorPointer): string {
  return JSON.stringify({
    inventoryId: pointer.inventoryId,
    snapshotId: pointer.snapshotId,
    ...(pointer.credentialOwnership !== undefined ? { credentialOwnership: pointer.credentialOwnership } : {}),
    ...(pointer.activationId !== undefined ? { activationId: pointer.activationId } : {}),
  });
}

// The five forms: the current one, and without the owner, without the
// activation, with an activation token instead, or the two ids alone.
export function readPointer(value: unknown): InventoryFloorPointer | null {
  if (typeof value !== "string") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  const keys = Object.keys(record);
  const allowed = ["inventoryId", "snapshotId", "credentialOwnership", "activationId", "activationToken"];
  if (!keys.every((k) => allowed.includes(k)) || ("activationId" in record && "activationToken" in record)) return null;
  const { inventoryId, snapshotId, credentialOwnership, activationId, activationToken } = record;
  if (typeof inventoryId !== "string" || inventoryId === "" || typeof snapshotId !== "string" || snapshotId === "") return null;
  if (credentialOwnership !== undefined && (typeof credentialOwnership !== "string" || !HEX64.test(credentialOwnership))) return null;
  const activation = activationId ?? activationToken;
  if (activation !== undefined && (typeof activation !== "string" || activation === "")) return null;
  return {
    inventoryId,
    snapshotId,
    ...(credentialOwnership !== undefined ? { credentialOwnership: credentialOwnership as string } : {}),
    ...(activation !== undefined ? { activationId: activation as string } : {}),
  };
}

interface PublishedRow {
  inventory_id: string;
  inventory_number: string;
  active_snapshot_id: string | null;
  active_snapshot_revision: number | null;
  active_combined_digest: string | null;
  active_code_count: number | null;
  active_manifest_json: string | null;
  active_snapshot_fixed_at: string | null;
  active_content_digest: string | null;
}

const instant = (text: string): number => Date.parse(text);

/** The inventory's active snapshot, whole and consistent with its row; fails with the reason otherwise. */
export async function readPublishedInventoryTask(db: Pick<StationDb, "all">, inventoryId: string): Promise<InventoryManifest> {
  const rows = await db.all<PublishedRow>(
    `SELECT inventory_id, inventory_number, active_snapshot_id, active_snapshot_revision, active_combined_digest, active_code_count,
            active_manifest_json, active_snapshot_fixed_at, active_content_digest
     FROM inventory_task_mirror WHERE inventory_id = ?`,
    [inventoryId],
  );
  const row = rows[0];
  if (
    !row ||
    row.active_snapshot_id === null ||
    Number(row.active_snapshot_revision) !== 1 ||
    row.active_combined_digest === null ||
    row.active_code_count === null ||
    row.active_manifest_json === null ||
    row.active_snapshot_fixed_at === null ||
    row.active_content_digest === null
  ) {
    throw new Error(BUNDLE_NOT_PUBLISHED);
  }
  let manifest: InventoryManifest;
  try {
    manifest = parseInventoryManifest(JSON.parse(row.active_manifest_json));
  } catch {
    throw new Error(ACTIVE_MANIFEST_INVALID);
  }
  const matches =
    sameServerId(manifest.inventoryId, row.inventory_id) &&
    sameServerId(manifest.snapshotId, row.active_snapshot_id) &&
    manifest.inventoryNumber === row.inventory_number &&
    manifest.snapshotRevision === Number(row.active_snapshot_revision) &&
    instant(manifest.snapshotFixedAt) === instant(row.active_snapshot_fixed_at) &&
    manifest.combinedDigest === row.active_combined_digest &&
    manifest.contentDigest === row.active_content_digest &&
    manifest.codeCount === Number(row.active_code_count);
  if (!matches) throw new Error(ACTIVE_MANIFEST_MISMATCH);
  return manifest;
}

/**
 * Points the floor at the inventory's published snapshot. Runs inside the
 * bundle's publication, under the commit lease the join holds; the
 * callback sees the pointer before this answers.
 */
export async function activateInventoryFloorTask(
  db: StationDb,
  inventoryId: string,
  lease: CommitLease,
  activationId: string,
  onActivated?: (task: ActiveInventoryFloorTask) => void,
): Promise<ActiveInventoryFloorTask> {
  if (!lease.active) throw new Error(ACTIVATION_RETIRED);
  const inventory = await readPublishedInventoryTask(db, inventoryId);
  const ownership = await generationOwnership(lease.generation).catch(() => undefined);
  if (ownership === undefined) throw new Error(ACTIVATION_OWNERSHIP_UNAVAILABLE);
  if (!lease.active) throw new Error(ACTIVATION_RETIRED);
  const pointerValue = pointerText({ inventoryId: inventory.inventoryId, snapshotId: inventory.snapshotId, credentialOwnership: ownership, activationId });
  await db.run(
    "INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
    [FLOOR_TASK_POINTER_KEY, pointerValue],
  );
  const task = { inventory, pointerValue };
  onActivated?.(task);
  return task;
}

/**
 * The inventory the floor was working on, when its pointer stands, belongs
 * to the current credential and names the published snapshot. None without
 * a pointer, without a commit lease, or for another owner's pointer.
 */
export async function readActiveInventoryFloorTask(db: StationDb, generation: CredentialGeneration | null): Promise<ActiveInventoryFloorTask | null> {
  let lease: CommitLease | undefined;
  if (generation !== null) {
    lease = acquireCommitLease(generation);
    if (!lease) return null;
  }
  try {
    const rows = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [FLOOR_TASK_POINTER_KEY]);
    if (rows.length === 0) return null;
    const value = rows[0]!.value;
    const pointer = readPointer(value);
    if (pointer === null) throw new Error(POINTER_INVALID);
    if (generation !== null) {
      const current = await generationOwnership(generation).catch(() => undefined);
      if (pointer.credentialOwnership === undefined || current === undefined) return null;
      if (!(await isOwnershipCurrent(db, current, pointer.credentialOwnership))) return null;
    }
    const inventory = await readPublishedInventoryTask(db, pointer.inventoryId).catch((error: unknown) => {
      if (error instanceof Error && error.message === BUNDLE_NOT_PUBLISHED) throw new Error(POINTER_NOT_PUBLISHED);
      throw error;
    });
    if (!sameServerId(inventory.snapshotId, pointer.snapshotId)) throw new Error(POINTER_NOT_PUBLISHED);
    // A repack's SSCC block is stored again with what it already holds:
    // stations that joined before the block went in with the publication
    // may hold a pointer whose block a crash never wrote.
    await storeInventorySsccBlock(db, inventory);
    return { inventory, pointerValue: value as string };
  } finally {
    lease?.release();
  }
}

/** Removes the pointer, only while it still holds this value. */
export async function clearInventoryFloorTask(db: Pick<StationDb, "run">, pointerValue: string): Promise<void> {
  await db.run("DELETE FROM station_meta WHERE key = ? AND value = ?", [FLOOR_TASK_POINTER_KEY, pointerValue]);
}
