export * from "../../link/reconciliation/records";
export { applyBoxReconciliationResults, reconcileBoxes, requestBoxReconciliation, type ApplyReconciliationOptions, type ReconcileBoxesOptions } from "../../link/reconciliation/reconcile";
export { buildReplayRows, type ReplayRow } from "../../link/reconciliation/replay";
export {
  countBoxReconciliationIssues,
  ISSUE_LIST_LIMIT,
  readBoxReconciliationIssues,
  readBoxReconciliationSummary,
  readLastReconciledAt,
  readShiftsAwaitingReconciliation,
  type BoxReconciliationIssue,
  type BoxReconciliationSummary,
  type ShiftAwaitingReconciliation,
} from "./reads";
export { auditEngineOf, runBoxReconciliationAudit, type AuditSyncEngine, type AuditTimers, type BoxReconciliationAudit } from "./audit";
export {
  BoxReconciliationDialog,
  RECONCILIATION_REFRESH_MS,
  reconciliationReads,
  type BoxReconciliationDialogProps,
  type BoxReconciliationReads,
} from "./BoxReconciliationDialog";
