// Leaving an inventory: the scanner closed, every queued event delivered,
// the server told, and only then the floor-task pointer removed. Under
// offline grants the leave is itself a decided event whose evidence goes
// to the server, and the pointer goes through the acknowledgement command
// that also marks the leave intent done. A leave repeated after a crash
// meets the server's idempotent answer (by request id, or the stored
// evidence receipt) and finishes the removal.
import { apiPath, type StationApiClient } from "../../../link/api";
import { acquireCommitLease, generationOwnership, isGenerationActive, type CredentialGeneration } from "../../../link/credentialGeneration";
import { deliverPinnedEvidence, evidenceOwnerTransaction, readOriginalEvidenceGrants } from "../../../link/evidence";
import { OfflineGrantEngine } from "../../../link/grants/engine";
import { readInventoryExecutionScope, tolerateStaleExecutionScope } from "../../../link/grants/executionScope";
import { grantModeOf, grantOwnerOf, readInstallState } from "../../../link/grants/installState";
import { isOperatorActive } from "../../../store/roster";
import type { StationDb } from "../../../store/station-db";
import { enterInventoryTerminal, GRANT_DENIED_PREFIX, GRANT_OPERATOR_UNAUTHORIZED, INVENTORY_START_CAPABILITY } from "../check/engine";
import { parseInventoryLeaveResponse, parseInventoryManifest } from "../protocol/parsers";
import { removeInventorySsccBlock } from "../repack/repackPool";
import { FLOOR_TASK_POINTER_KEY } from "./receipts";
import { currentFloorTaskPointer, FLOOR_TASK_OWNERSHIP_CHANGED, readFloorTaskPointerValue } from "./progressPoll";
import { openRepackBoxes, pendingInventoryEvents, readInventoryTerminal, TERMINAL_IDENTITY_MISSING } from "./syncPin";

export const REPACK_BLOCK_NOT_REMOVED_LOG = "station: inventory SSCC block could not be removed";
export const LEAVE_PENDING_WORK = "inventory task still has pending work";
export const LEAVE_EVIDENCE_MISSING = "inventory leave evidence is missing";
export const FLOOR_TASK_CREDENTIAL_RETIRED = "inventory floor task credential retired";
export const INVENTORY_CLOSE_EVENT = "inventory.close.v1";
export const LEAVE_EVIDENCE_POINTER = "/#inventory.close.v1";

export const leaveIntentKey = (activationId: string) => `inventory-leave:${activationId}`;
export const leaveCloseEventId = (activationId: string) => `${activationId}#${INVENTORY_CLOSE_EVENT}`;
export const plainLeavePath = (inventoryId: string) => apiPath`/station/inventories/${inventoryId}/leave`;
export const evidenceLeavePath = (inventoryId: string) => apiPath`/station/grants/v1/evidence/inventories/${inventoryId}/leave`;

export interface LeaveSync {
  nudge(): void;
  idle(): Promise<void>;
  stop(): void;
  resume(): void;
}

export interface LeaveInventoryInput {
  db: StationDb;
  client: Pick<StationApiClient, "post">;
  inventoryId: string;
  snapshotId: string;
  deviceId: string;
  /** The operator who leaves (signed in on the screen). */
  operatorId: string;
  pointerValue: string;
  generation: CredentialGeneration;
  closeScanner: () => void;
  scanQueueIdle: () => Promise<void>;
  sync: LeaveSync;
  now?: () => string;
}

const now = (input: LeaveInventoryInput) => (input.now ?? (() => new Date().toISOString()))();

export type LeaveOutcome = { ok: true; outcome: "left" } | { ok: false; error: string };

interface LeaveFacts {
  pendingEventCount: 0;
  openBoxCount: number;
}

// The pointer is still this snapshot's, of the current credential, and stored exactly.
async function checkPointer(input: LeaveInventoryInput): Promise<{ activationId: string; pointerOwnership: string; currentOwnership: string }> {
  const currentOwnership = await generationOwnership(input.generation);
  if (!isGenerationActive(input.generation)) throw new Error(FLOOR_TASK_OWNERSHIP_CHANGED);
  const { pointer } = await currentFloorTaskPointer(input.db, input.inventoryId, input.snapshotId, currentOwnership, input.pointerValue);
  if ((await readFloorTaskPointerValue(input.db)) !== input.pointerValue) throw new Error(FLOOR_TASK_OWNERSHIP_CHANGED);
  return { activationId: pointer.activationId, pointerOwnership: pointer.credentialOwnership, currentOwnership: currentOwnership! };
}

async function underLease<T>(generation: CredentialGeneration, work: () => Promise<T>): Promise<T> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(FLOOR_TASK_CREDENTIAL_RETIRED);
  try {
    return await work();
  } finally {
    lease.release();
  }
}

// The grant engine's path for this inventory, when grants are installed and it has an execution scope.
async function grantPath(db: StationDb, inventoryId: string) {
  const installState = await readInstallState(db);
  if (installState === null) return null;
  const execution = await tolerateStaleExecutionScope(grantModeOf(installState), () => readInventoryExecutionScope(db, inventoryId));
  if (execution === null) return null;
  const engine = new OfflineGrantEngine(db);
  const newest = (await engine.grants()).tasks.find(
    (t) => t.grant.kindOfGrant === "task" && t.grant.taskKind === "inventory" && t.grant.taskId === inventoryId,
  );
  return { engine, installState, execution, snapshotDigest: newest?.grant.snapshotDigest ?? "missing" };
}

// The close decision through the grant engine, whose owner statement records the leave intent.
async function decideLeave(
  input: LeaveInventoryInput,
  path: NonNullable<Awaited<ReturnType<typeof grantPath>>>,
  owner: Awaited<ReturnType<typeof checkPointer>>,
  facts: LeaveFacts,
): Promise<void> {
  const { db, inventoryId, snapshotId, operatorId } = input;
  if (!(await isOperatorActive(db, operatorId))) throw new Error(GRANT_OPERATOR_UNAUTHORIZED);
  // The leave is decided for the operator who leaves, whom the terminal row must name.
  await enterInventoryTerminal(db, { inventoryId, snapshotId }, input.deviceId, operatorId, now(input));
  const terminal = await readInventoryTerminal(db, inventoryId, snapshotId);
  if (terminal === null || terminal.operatorId !== operatorId) throw new Error(TERMINAL_IDENTITY_MISSING);
  const intentKey = leaveIntentKey(owner.activationId);
  const eventId = leaveCloseEventId(owner.activationId);
  const command = {
    intentKey,
    inventoryId,
    snapshotId,
    deviceId: terminal.deviceId,
    operatorId,
    eventId,
    credentialOwnership: owner.pointerOwnership,
    currentCredentialOwnership: owner.currentOwnership,
    pointerValue: input.pointerValue,
    leavePayload: facts,
    createdAt: now(input),
  };
  const completion = await underLease(input.generation, () =>
    path.engine.commitCompletion({
      operatorId,
      intent: {
        owner: grantOwnerOf(path.installState),
        capability: INVENTORY_START_CAPABILITY,
        taskId: inventoryId,
        snapshotDigest: path.snapshotDigest,
        eventId,
        eventType: INVENTORY_CLOSE_EVENT,
        cost: {},
      },
      execution: path.execution,
      event: { intentKey, inventoryId, snapshotId, facts },
      facts: {},
      result: { intentKey },
      ownerStatements: [
        { sql: "INSERT INTO offline_grant_inventory_leave_commands (command_id, payload_json) VALUES (?, ?) ON CONFLICT DO NOTHING", values: [intentKey, JSON.stringify(command)] },
      ],
    }),
  );
  if (!completion.decision.allow) throw new Error(GRANT_DENIED_PREFIX + (completion.decision.reason ?? "denied"));
}

async function leaveUnderGrants(
  input: LeaveInventoryInput,
  path: Awaited<ReturnType<typeof grantPath>>,
  owner: Awaited<ReturnType<typeof checkPointer>>,
  facts: LeaveFacts,
  begun: boolean,
): Promise<unknown> {
  const { db, inventoryId } = input;
  const intentKey = leaveIntentKey(owner.activationId);
  const eventId = leaveCloseEventId(owner.activationId);
  // A leave whose evidence is pinned was decided already: it finishes on
  // that route from the pin (or its stored receipt), whatever grants say now.
  if (!begun) {
    if (path === null) throw new Error(LEAVE_EVIDENCE_MISSING);
    await decideLeave(input, path, owner, facts);
  }
  const evidence = await readOriginalEvidenceGrants(db, [{ eventId, pointer: LEAVE_EVIDENCE_POINTER }]);
  if (!evidence.negotiated) throw new Error(LEAVE_EVIDENCE_MISSING);
  return deliverPinnedEvidence({
    exec: db,
    client: input.client,
    generation: input.generation,
    key: intentKey,
    path: evidenceLeavePath(inventoryId),
    batchId: owner.activationId,
    payload: { ...facts },
    links: evidence.links,
  });
}

async function removePointer(input: LeaveInventoryInput, owner: Awaited<ReturnType<typeof checkPointer>>, underGrants: boolean): Promise<void> {
  const { db } = input;
  await underLease(input.generation, async () => {
    if ((await readFloorTaskPointerValue(db)) !== input.pointerValue) throw new Error(FLOOR_TASK_OWNERSHIP_CHANGED);
    if (underGrants) {
      const intentKey = leaveIntentKey(owner.activationId);
      const ack = {
        intentKey,
        pointerValue: input.pointerValue,
        credentialOwnership: owner.pointerOwnership,
        currentCredentialOwnership: owner.currentOwnership,
        receipt: { outcome: "left" },
      };
      const tx = await evidenceOwnerTransaction(db, input.generation, owner.pointerOwnership);
      await tx.run("INSERT INTO offline_grant_inventory_leave_ack_commands (command_id, payload_json) VALUES (?, ?) ON CONFLICT DO NOTHING", [
        intentKey,
        JSON.stringify(ack),
      ]);
    } else {
      await db.run("DELETE FROM station_meta WHERE key = ? AND value = ?", [FLOOR_TASK_POINTER_KEY, input.pointerValue]);
    }
  });
  if ((await readFloorTaskPointerValue(db)) !== null) throw new Error(FLOOR_TASK_OWNERSHIP_CHANGED);
}

// A leave already on its way under grants (its evidence pinned) finishes on that route.
async function leaveBegunUnderGrants(db: StationDb, activationId: string): Promise<boolean> {
  const rows = await db.all("SELECT 1 FROM station_meta WHERE key = ?", [`offline_grant_evidence_pin:${leaveIntentKey(activationId)}`]);
  return rows.length > 0;
}

async function leave(input: LeaveInventoryInput): Promise<void> {
  const { db, inventoryId, snapshotId } = input;
  await checkPointer(input);
  input.closeScanner();
  await input.scanQueueIdle();
  input.sync.nudge();
  await input.sync.idle();
  input.sync.stop();
  await input.sync.idle();
  const owner = await checkPointer(input);
  if ((await pendingInventoryEvents(db, inventoryId, snapshotId)) > 0) throw new Error(LEAVE_PENDING_WORK);
  const facts: LeaveFacts = { pendingEventCount: 0, openBoxCount: await openRepackBoxes(db, inventoryId, snapshotId, input.deviceId) };
  const begun = await leaveBegunUnderGrants(db, owner.activationId);
  const path = begun ? null : await grantPath(db, inventoryId);
  const underGrants = begun || path !== null;
  let answer: unknown;
  if (underGrants) {
    answer = await leaveUnderGrants(input, path, owner, facts, begun);
  } else {
    answer = await input.client.post(plainLeavePath(inventoryId), { ...facts, requestId: owner.activationId });
  }
  parseInventoryLeaveResponse(answer);
  await removePointer(input, owner, underGrants);
  await dropRepackBlock(db, inventoryId);
}

// With the pointer gone every event is delivered, so the server's cursor
// covers each serial the repack took: the block's row leaves the pool. The
// leave itself is done by then, so a failure here is only logged.
async function dropRepackBlock(db: StationDb, inventoryId: string): Promise<void> {
  try {
    const rows = await db.all<{ json: string | null }>("SELECT active_manifest_json AS json FROM inventory_task_mirror WHERE inventory_id = ?", [inventoryId]);
    const json = rows[0]?.json;
    if (typeof json !== "string") return;
    await removeInventorySsccBlock(db, parseInventoryManifest(JSON.parse(json)));
  } catch (error) {
    console.error(REPACK_BLOCK_NOT_REMOVED_LOG, error);
  }
}

/** Leaves the inventory; any failure resumes delivery and keeps the pointer. */
export async function leaveInventory(input: LeaveInventoryInput): Promise<LeaveOutcome> {
  try {
    await leave(input);
    return { ok: true, outcome: "left" };
  } catch (error) {
    input.sync.resume();
    const message = error instanceof Error && error.message !== "" ? error.message : String(error);
    return { ok: false, error: message };
  }
}
