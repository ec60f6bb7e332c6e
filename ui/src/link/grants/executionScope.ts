// The local execution scope of a task and its comparison with the scope an
// offline grant was issued for. A task grant only covers the task data as
// the server froze it; any difference means the local data is not that.
import { z } from "zod";
import { canonicalJson } from "../../devices/codes/canonical-json";
import { formatShiftNumber } from "../../store/ingest/shiftNumber";
import type { StationDb } from "../../store/station-db";
import type { GrantMode } from "./decisions";

export interface ExecutionScope {
  taskKind: "shift" | "inventory";
  taskId: string;
  scope: unknown;
}

export interface GrantTaskScope {
  taskKind: string;
  taskId: string;
  scope: unknown;
}

export const SCOPE_TEXT = {
  shiftStale: "offline grant active shift requires a fresh bundle",
  inventoryStale: "offline grant active inventory requires a fresh bundle",
  identity: "offline grant task identity mismatch",
  missing: "offline grant scope missing",
  shiftMissing: "offline grant shift scope missing",
  shiftMismatch: "offline grant active shift mismatch",
  inventoryMismatch: "offline grant active inventory mismatch",
} as const;

export class StaleExecutionScopeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "StaleExecutionScopeError";
  }
}

export const SHIFT_SCOPE_FIELDS = [
  "id",
  "productId",
  "mode",
  "lineId",
  "counterpartyId",
  "counterpartyName",
  "labelTemplateId",
  "boxLabelTemplateId",
  "palletLabelTemplateId",
  "validationPrintMode",
  "allowPreviouslyAcceptedCodes",
  "validationPrintVerification",
  "validationPrintTemplateId",
  "validationPrintSnapshot",
  "validationPrintPolicyRevision",
  "boxCapacity",
  "palletsEnabled",
  "palletBoxCapacity",
  "stationClosePolicy",
  "stationCloseOwnerDeviceId",
  "plannedDate",
  "productionDate",
] as const;
export const PRODUCT_SCOPE_FIELDS = ["id", "gtin14", "name", "printName", "egaisCode", "shelfLifeDays"] as const;

const text = z.string().min(1);
const textOrNull = z.string().nullable();
const positiveOrNull = z.number().int().positive().nullable();
const anyJson = z.unknown().refine((v) => v !== undefined);

export const shiftExecutionScopeSchema = z
  .object({
    shift: z
      .object({
        id: text,
        productId: text,
        mode: text,
        lineId: textOrNull,
        counterpartyId: textOrNull,
        counterpartyName: textOrNull,
        labelTemplateId: textOrNull,
        boxLabelTemplateId: textOrNull,
        palletLabelTemplateId: textOrNull,
        validationPrintMode: textOrNull,
        allowPreviouslyAcceptedCodes: z.boolean(),
        validationPrintVerification: textOrNull,
        validationPrintTemplateId: textOrNull,
        validationPrintSnapshot: anyJson,
        validationPrintPolicyRevision: textOrNull,
        boxCapacity: positiveOrNull,
        palletsEnabled: z.boolean(),
        palletBoxCapacity: positiveOrNull,
        stationClosePolicy: textOrNull,
        stationCloseOwnerDeviceId: textOrNull,
        plannedDate: textOrNull,
        productionDate: textOrNull,
        number: text,
      })
      .strict(),
    product: z
      .object({
        id: text,
        gtin14: text,
        name: text,
        printName: textOrNull,
        egaisCode: textOrNull,
        shelfLifeDays: positiveOrNull,
      })
      .strict(),
    templates: z.array(z.object({ id: text, spec: anyJson }).strict()),
  })
  .strict();

/** Object members sorted by key (code-unit order), arrays in order, no white space. */
export function canonicalScopeText(value: unknown): string {
  return canonicalJson(value);
}

function parseJson(textValue: unknown): unknown {
  if (typeof textValue !== "string") return undefined;
  try {
    return JSON.parse(textValue) as unknown;
  } catch {
    return undefined;
  }
}

export async function readShiftExecutionScope(db: StationDb, shiftId: string): Promise<ExecutionScope> {
  const rows = await db.all<{ execution_scope_json: string | null }>(
    "SELECT execution_scope_json FROM shift_mirror WHERE id = ? AND status = 'active'",
    [shiftId],
  );
  const parsed = shiftExecutionScopeSchema.safeParse(parseJson(rows[0]?.execution_scope_json));
  if (!parsed.success) throw new StaleExecutionScopeError(SCOPE_TEXT.shiftStale);
  return { taskKind: "shift", taskId: shiftId, scope: parsed.data };
}

export async function readInventoryExecutionScope(db: StationDb, inventoryId: string): Promise<ExecutionScope> {
  const rows = await db.all<Record<string, string | null>>(
    `SELECT active_manifest_json, active_snapshot_id, active_combined_digest, active_content_digest
     FROM inventory_task_mirror WHERE inventory_id = ?`,
    [inventoryId],
  );
  const row = rows[0];
  const manifest = parseJson(row?.active_manifest_json);
  if (!row || manifest === undefined || !row.active_snapshot_id || !row.active_combined_digest || !row.active_content_digest) {
    throw new StaleExecutionScopeError(SCOPE_TEXT.inventoryStale);
  }
  return {
    taskKind: "inventory",
    taskId: inventoryId,
    scope: {
      manifest,
      snapshotId: row.active_snapshot_id,
      combinedDigest: row.active_combined_digest,
      contentDigest: row.active_content_digest,
    },
  };
}

export function readExecutionScope(db: StationDb, task: { taskKind: string; taskId: string }): Promise<ExecutionScope> {
  if (task.taskKind === "inventory") return readInventoryExecutionScope(db, task.taskId);
  return readShiftExecutionScope(db, task.taskId);
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const MONTH_KEY = /^[A-Z]{3}[0-9]{2}$/;

function pick(source: Record<string, unknown>, fields: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const field of fields) out[field] = source[field];
  return out;
}

function canonicalOrNull(value: unknown): string | null {
  try {
    return canonicalScopeText(value);
  } catch {
    return null;
  }
}

/** Throws the mismatch text when the grant's frozen scope is not the local one. */
export function compareExecutionScope(grant: GrantTaskScope, local: ExecutionScope): void {
  if (grant.taskKind !== local.taskKind || grant.taskId !== local.taskId) throw new Error(SCOPE_TEXT.identity);
  const scope = grant.scope;
  if (!isObject(scope)) throw new Error(SCOPE_TEXT.missing);
  if (local.taskKind === "inventory") {
    const frozen = { manifest: scope.manifest, snapshotId: scope.snapshotId, combinedDigest: scope.combinedDigest, contentDigest: scope.contentDigest };
    const same = canonicalOrNull(frozen);
    if (same === null || same !== canonicalOrNull(local.scope)) throw new Error(SCOPE_TEXT.inventoryMismatch);
    return;
  }
  if (!isObject(scope.shift) || !isObject(scope.product)) throw new Error(SCOPE_TEXT.missing);
  if (!Array.isArray(scope.templates)) throw new Error(SCOPE_TEXT.shiftMissing);
  const shift = scope.shift;
  const { createdFrom, numberMonthKey, numberSeq } = shift;
  if (
    (createdFrom !== "admin" && createdFrom !== "station") ||
    typeof numberMonthKey !== "string" ||
    !MONTH_KEY.test(numberMonthKey) ||
    typeof numberSeq !== "number" ||
    !Number.isSafeInteger(numberSeq) ||
    numberSeq <= 0
  ) {
    throw new Error(SCOPE_TEXT.shiftMismatch);
  }
  const built = {
    shift: { ...pick(shift, SHIFT_SCOPE_FIELDS), number: formatShiftNumber(numberMonthKey, numberSeq, createdFrom) },
    product: pick(scope.product, PRODUCT_SCOPE_FIELDS),
    templates: scope.templates,
  };
  const frozen = canonicalOrNull(built);
  if (frozen === null || frozen !== canonicalOrNull(local.scope)) throw new Error(SCOPE_TEXT.shiftMismatch);
}

/** In observe mode a scope that needs a fresh bundle reads as none. */
export async function tolerateStaleExecutionScope<T>(mode: GrantMode, read: () => Promise<T>): Promise<T | null> {
  try {
    return await read();
  } catch (err) {
    if (mode === "observe" && err instanceof StaleExecutionScopeError) return null;
    throw err;
  }
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

/** The operation's result, or null when it fails with an error mentioning `mention`. */
export async function ignoreErrorMentioning<T>(operation: () => Promise<T>, mention: string): Promise<T | null> {
  try {
    return await operation();
  } catch (err) {
    if (errorText(err).includes(mention)) return null;
    throw err;
  }
}
