// The parsers of every inventory answer and request: each takes the value as
// it came (parsed JSON) and gives the record, or fails with the protocol's
// text for that record. Nothing is written before a record has passed.
import { inventoryBatchDigest } from "./digests";
import { InventoryProtocolError, parseOrFail } from "./errors";
import {
  InventoryBatchResponseSchema,
  InventoryCodePageSchema,
  InventoryEventBatchRecordSchema,
  InventoryEventSchema,
  InventoryLeaveResponseSchema,
  InventoryManifestSchema,
  InventoryProgressPageSchema,
  InventoryTaskListSchema,
  PAYLOAD_DIGEST_MISMATCH,
  RepackActionSchema,
  ResolvedInventoryTaskSchema,
  type InventoryBatchResponse,
  type InventoryCodePage,
  type InventoryEvent,
  type InventoryEventBatch,
  type InventoryLeaveResponse,
  type InventoryManifest,
  type InventoryProgressPage,
  type InventoryTaskList,
  type RepackAction,
  type ResolvedInventoryTask,
} from "./records";

export const TASK_LIST_INVALID = "Invalid station inventory task list";
export const RESOLVED_TASK_INVALID = "Invalid resolved station inventory task";
export const MANIFEST_INVALID = "Invalid station inventory bundle manifest";
export const CODE_PAGE_INVALID = "Invalid station inventory bundle page";
export const EVENT_BATCH_INVALID = "Invalid inventory event batch";
export const BATCH_RESPONSE_INVALID = "Invalid inventory event batch response";
export const PROGRESS_PAGE_INVALID = "Invalid inventory progress page";
export const LEAVE_RESPONSE_INVALID = "invalid inventory leave response";
// A stored event or action read back on its own (the outbox keeps them one
// by one); a batch that carries a bad one fails as a batch.
export const EVENT_INVALID = "Invalid inventory event";
export const REPACK_ACTION_INVALID = "Invalid inventory repack action";

export function parseInventoryTaskList(value: unknown): InventoryTaskList {
  return parseOrFail(InventoryTaskListSchema, value, TASK_LIST_INVALID);
}

export function parseResolvedInventoryTask(value: unknown): ResolvedInventoryTask {
  return parseOrFail(ResolvedInventoryTaskSchema, value, RESOLVED_TASK_INVALID);
}

export function parseInventoryManifest(value: unknown): InventoryManifest {
  return parseOrFail(InventoryManifestSchema, value, MANIFEST_INVALID);
}

export function parseInventoryCodePage(value: unknown): InventoryCodePage {
  return parseOrFail(InventoryCodePageSchema, value, CODE_PAGE_INVALID);
}

export function parseInventoryEvent(value: unknown): InventoryEvent {
  return parseOrFail(InventoryEventSchema, value, EVENT_INVALID);
}

export function parseRepackAction(value: unknown): RepackAction {
  return parseOrFail(RepackActionSchema, value, REPACK_ACTION_INVALID);
}

/** A batch passes its record, its order rules, and its payload digest over the rest. */
export function parseInventoryEventBatch(value: unknown): InventoryEventBatch {
  const batch = parseOrFail(InventoryEventBatchRecordSchema, value, EVENT_BATCH_INVALID);
  const { batchId: _id, payloadDigest, ...payload } = batch;
  let digest: string;
  try {
    digest = inventoryBatchDigest(payload);
  } catch (error) {
    const problems = error instanceof InventoryProtocolError ? error.problems : [];
    throw new InventoryProtocolError(EVENT_BATCH_INVALID, problems);
  }
  if (digest !== payloadDigest) {
    throw new InventoryProtocolError(EVENT_BATCH_INVALID, [{ path: "payloadDigest", message: PAYLOAD_DIGEST_MISMATCH }]);
  }
  return batch;
}

/** The answer's record and outcome rules; `checkInventoryBatchResponse` also holds it against the request. */
export function parseInventoryBatchResponse(value: unknown): InventoryBatchResponse {
  return parseOrFail(InventoryBatchResponseSchema, value, BATCH_RESPONSE_INVALID);
}

/** The page's record; `checkInventoryProgressPage` also holds it against the request. */
export function parseInventoryProgressPage(value: unknown): InventoryProgressPage {
  return parseOrFail(InventoryProgressPageSchema, value, PROGRESS_PAGE_INVALID);
}

export function parseInventoryLeaveResponse(value: unknown): InventoryLeaveResponse {
  return parseOrFail(InventoryLeaveResponseSchema, value, LEAVE_RESPONSE_INVALID);
}

