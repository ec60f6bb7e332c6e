// The `station_meta` keys of the sync engine: the pending batch, its
// ceilings and pins, the station's install id. The pending batch and the
// label batch both write under them.
export const SYNC_META_KEYS = {
  scanCeiling: "sync_pending_ceiling",
  boxCeiling: "sync_pending_box_ceiling",
  exceptionCeiling: "sync_pending_exception_ceiling",
  palletCeiling: "sync_pending_pallet_ceiling",
  palletExceptionCeiling: "sync_pending_pallet_exception_ceiling",
  productLabelCeiling: "sync_pending_product_label_ceiling",
  batchId: "sync_pending_batch_id",
  evidenceProtocol: "sync_pending_evidence_protocol",
  productLabelBatch: "sync_pending_product_label_batch",
  /** The whole pending request with its ceilings. */
  batch: "sync_pending_batch",
  lastRecoveryDenied: "sync_last_recovery_denied",
  installId: "install_id",
} as const;
