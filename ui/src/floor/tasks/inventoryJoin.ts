// The warehouse side of the task screen: the line's inventory tasks, a task
// barcode resolved by the server, and the join. A join is trusted only when
// the server's manifest describes the very task that was chosen; then the
// snapshot is downloaded and published and the floor pointed at it, all
// under one commit lease of the credential, so no join lands after the
// credential retired.
import { apiPath, type StationApiClient } from "../../link/api";
import { acquireCommitLease, generationOwnership, isGenerationActive, type CommitLease, type CredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import { acceptInventoryManifest, downloadInventoryBundle } from "../inventory/join/bundle";
import {
  ACTIVATION_OWNERSHIP_UNAVAILABLE,
  ACTIVATION_RETIRED,
  activateInventoryFloorTask,
  type ActiveInventoryFloorTask,
} from "../inventory/join/floorTask";
import { parseInventoryManifest, parseInventoryTaskList, parseResolvedInventoryTask } from "../inventory/protocol/parsers";
import { sameServerId, type InventoryManifest, type InventoryTask, type ResolvedInventoryTask } from "../inventory/protocol/records";
import { SHIFT_BARCODE_PREFIX } from "../shift";

export const INVENTORY_JOIN_MISMATCH = "inventory join task mismatch";
export const INVENTORY_ACTIVATION_UNAVAILABLE = "inventory floor task activation unavailable";
export const INVENTORY_SELECTION_RETIREMENT_LOG = "station: inventory selection retirement failed";
export const INVENTORY_TASKS_PER_PAGE = 3;

export type ActivateFloorTask = typeof activateInventoryFloorTask;

// One list request at a time per client: a second caller shares the running one.
const running = new WeakMap<object, Promise<InventoryTask[]>>();

export function fetchInventoryTasks(client: Pick<StationApiClient, "get">): Promise<InventoryTask[]> {
  const existing = running.get(client);
  if (existing) return existing;
  const request = client
    .get("/station/inventory-tasks")
    .then((answer) => parseInventoryTaskList(answer).items)
    .finally(() => running.delete(client));
  running.set(client, request);
  return request;
}

export async function resolveInventoryBarcode(client: Pick<StationApiClient, "post">, barcode: string): Promise<ResolvedInventoryTask> {
  return parseResolvedInventoryTask(await client.post("/station/inventory-tasks/resolve-barcode", { barcode }));
}

/** A scan on the warehouse side: a shift form is the other category's; anything else is a task barcode. */
export function isShiftFormScan(raw: string): boolean {
  return raw.trim().startsWith(SHIFT_BARCODE_PREFIX);
}

/** The join's manifest describes the task that was chosen. */
export function describesTask(task: InventoryTask, manifest: InventoryManifest): boolean {
  return (
    sameServerId(task.inventoryId, manifest.inventoryId) &&
    task.inventoryNumber === manifest.inventoryNumber &&
    task.productName === manifest.productName &&
    (task.productPrintName === null || task.productPrintName === manifest.productPrintName) &&
    task.mode === manifest.mode &&
    sameServerId(task.lineId, manifest.lineId) &&
    task.lineName === manifest.lineName &&
    task.productionDateFrom === manifest.productionDateFrom &&
    task.productionDateTo === manifest.productionDateTo
  );
}

export interface InventoryJoinInput {
  client: StationApiClient;
  db: StationDb;
  task: InventoryTask;
  operatorId: string;
  barcode?: string;
  confirmDifferentLine?: boolean;
  generation: CredentialGeneration | null;
  /** False once the screen is no longer current; the join then stops, its download kept for a resume. */
  isCurrent: () => boolean;
  /** The floor-task activation run inside the publication; without it the join fails. */
  activate?: ActivateFloorTask;
  newActivationId?: () => string;
}

/** The joined task, pointed at by the floor; null when the join went stale. */
export async function joinInventoryTask(input: InventoryJoinInput): Promise<ActiveInventoryFloorTask | null> {
  const { client, db, task } = input;
  const body = {
    operatorId: input.operatorId,
    ...(input.barcode !== undefined ? { barcode: input.barcode } : {}),
    ...(input.confirmDifferentLine ? { confirmDifferentLine: true } : {}),
  };
  const manifest = acceptInventoryManifest(parseInventoryManifest(await client.post(apiPath`/station/inventories/${task.inventoryId}/join`, body)));
  if (!describesTask(task, manifest)) throw new Error(INVENTORY_JOIN_MISMATCH);
  const activate = input.activate;
  if (!activate) throw new Error(INVENTORY_ACTIVATION_UNAVAILABLE);
  const generation = input.generation;
  if (generation === null) throw new Error(ACTIVATION_OWNERSHIP_UNAVAILABLE);
  const lease: CommitLease | undefined = acquireCommitLease(generation);
  if (!lease) throw new Error(ACTIVATION_RETIRED);
  try {
    const ownership = await generationOwnership(generation);
    if (ownership === undefined) throw new Error(ACTIVATION_OWNERSHIP_UNAVAILABLE);
    const live = () => lease.active && isGenerationActive(generation) && input.isCurrent();
    const activationId = (input.newActivationId ?? (() => crypto.randomUUID()))();
    let activated: ActiveInventoryFloorTask | null = null;
    const published = await downloadInventoryBundle(client, db, manifest.inventoryId, {
      isCurrent: live,
      credentialOwnership: ownership,
      commitPublication: async (publish) => {
        if (!(await publish())) return false;
        activated = await activate(db, manifest.inventoryId, lease, activationId);
        return true;
      },
    });
    return published ? activated : null;
  } finally {
    lease.release();
  }
}
