// The lines the box work logs and the messages its actions fail with; the
// dialogs tell some of them apart to show their own text.
export const BOX_WORK_LOG = {
  closeFailed: "station: closeCurrentBox failed",
  manualPalletCloseFailed: "station: manual pallet close failed",
  palletInvalidSerial: "station: pallet close produced an invalid serial",
  renderFailed: "station: box label render failed",
  transportFailed: "station: box label transport failed",
  boxCategoryNotSaved: "station: failed to persist box print category",
  boxPrintedNotSaved: "station: failed to persist printed box label",
  palletCategoryNotSaved: "station: failed to persist pallet print category",
  palletPrintedNotSaved: "station: failed to persist printed pallet label",
  palletItemCountFailed: "station: failed to read the pallet's item count",
  palletSkipFailed: "station: recording pallet print skip failed",
  palletVerificationFailed: "station: recording pallet print verification failed",
  verificationFailed: "station: recording print verification failed",
  boxSkipFailed: "station: recording box print skip failed",
  skipFailed: "station: recording print skip failed",
  reprintFailed: "station: box label reprint failed",
  boxRecoveryFailed: "station: failed to restore box print recovery",
  palletRecoveryFailed: "station: failed to restore pallet print recovery",
  topUpNudgeFailed: "station: box serial top-up notification failed",
} as const;

export const CLOSED_BOX_UNAVAILABLE = "closed box is no longer available";
export const OPEN_BOX_UNAVAILABLE = "open box is no longer available";
export const LAST_SCAN_UNAVAILABLE = "last scan is no longer available";
export const CLOSED_PALLET_UNAVAILABLE = "closed pallet is no longer available";
export const PRINT_ATTEMPT_UNAVAILABLE = "Print attempt unavailable";
export const PRINT_DESTINATION_NOT_SAVED = "Print destination could not be saved";
