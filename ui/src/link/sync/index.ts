export {
  checkShiftClosureAnswer,
  checkSyncBatchAnswer,
  DENIED_CODES,
  DENIED_RECORD_KINDS,
  SHIFT_CLOSURE_ANSWER_SHAPE_ERROR,
  SYNC_ANSWER_SHAPE_ERROR,
  type ShiftClosureAnswer,
  type ShiftClosureOutcome,
  type SyncBatchAnswer,
  type SyncConflict,
  type SyncDenial,
} from "./answer";
export {
  ceilingsOf,
  cutByTime,
  longBatchId,
  readSyncRecords,
  syncBatchId,
  syncBatchRequest,
  SYNC_BATCH_ID_MAX_LENGTH,
  SYNC_BATCH_LIMITS,
  type SyncBatchRequest,
  type SyncBox,
  type SyncBoxException,
  type SyncCeilings,
  type SyncPallet,
  type SyncPalletException,
  type SyncRecords,
  type SyncScanItem,
} from "./batch";
export {
  completeShiftClosure,
  deliverShiftClosures,
  markShiftClosureConflict,
  readPendingShiftClosures,
  SHIFT_CLOSURE_EVIDENCE_PATH,
  SHIFT_CLOSURE_POINTER,
  shiftClosureEvidenceKey,
  type PendingShiftClosure,
  type ShiftClosureRequest,
} from "./closures";
export {
  createSyncEngine,
  SHIFT_CLOSURES_PATH,
  SYNC_NUDGE_INTERVAL_MS,
  SYNC_RETRY_INITIAL_MS,
  SYNC_RETRY_MAX_MS,
  SYNC_SCANS_PATH,
  type SyncEngine,
  type SyncEngineOptions,
} from "./engine";
export { readInstallId, readPendingDelivery, syncSerialsLeft, SYNC_META_KEYS, type PinnedSyncBatch } from "./pending";
export { INITIAL_SYNC_STATE, readSyncState, SYNC_STUCK_AGE_MS, type SyncConflictRow, type SyncState } from "./state";
export { createSyncEngineHolder, useSyncEngine, type SyncEngineHolder, type SyncEngineInputs } from "./holder";
