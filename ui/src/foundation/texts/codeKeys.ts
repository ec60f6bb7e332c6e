// Codes that reach the interface as data (error codes, reasons, purposes,
// channels) and the key of each code's text. Each table must name every
// code of its list, so a new code without a text fails the build.
import type { TextKey } from "./keys";

type KeyTable<C extends string> = { readonly [Code in C]: TextKey };

/** The key of a code's text, or null for a code the table does not know. */
export function keyForCode<T extends KeyTable<string>>(table: T, code: string): T[keyof T] | null {
  // Own entries only: codes come from outside, and "constructor" or
  // "__proto__" must not reach the object's prototype.
  return Object.prototype.hasOwnProperty.call(table, code) ? (table[code as keyof T] as T[keyof T]) : null;
}

export const PAIRING_ERRORS = [
  "invalid",
  "expired",
  "locked",
  "rate_limited",
  "unavailable",
  "invalid_response",
  "setup_required",
  "service",
  "mismatch",
  "update_required",
  "owner_unresolved",
] as const;
export type PairingError = (typeof PAIRING_ERRORS)[number];
export const pairingErrorKeys = {
  invalid: "enroll.errors.invalid",
  expired: "enroll.errors.expired",
  locked: "enroll.errors.locked",
  rate_limited: "enroll.errors.rate_limited",
  unavailable: "enroll.errors.unavailable",
  invalid_response: "enroll.errors.invalid_response",
  setup_required: "enroll.errors.setup_required",
  service: "enroll.errors.service",
  mismatch: "enroll.errors.mismatch",
  update_required: "enroll.errors.update_required",
  owner_unresolved: "enroll.errors.owner_unresolved",
} as const satisfies KeyTable<PairingError>;

/** Error codes of the update controller as the update screens show them. */
export const UPDATE_ERRORS = [
  "check-failed",
  "invalid-metadata",
  "state-write-failed",
  "active-shift",
  "target-changed",
  "origin-mismatch",
  "integrity-failed",
  "policy-denied",
  "check-superseded",
  "candidate-invalid",
  "internal-error",
  "install-failed",
] as const;
export type UpdateError = (typeof UPDATE_ERRORS)[number];
export const updateErrorKeys = {
  "check-failed": "updates.errors.check-failed",
  "invalid-metadata": "updates.errors.invalid-metadata",
  "state-write-failed": "updates.errors.state-write-failed",
  "active-shift": "updates.errors.active-shift",
  "target-changed": "updates.errors.target-changed",
  "origin-mismatch": "updates.errors.origin-mismatch",
  "integrity-failed": "updates.errors.integrity-failed",
  "policy-denied": "updates.errors.policy-denied",
  "check-superseded": "updates.errors.check-superseded",
  "candidate-invalid": "updates.errors.candidate-invalid",
  "internal-error": "updates.errors.internal-error",
  "install-failed": "updates.errors.install-failed",
} as const satisfies KeyTable<UpdateError>;

export const UPDATE_PHASES = ["idle", "checking", "downloading", "installing", "restarting"] as const;
export type UpdatePhase = (typeof UPDATE_PHASES)[number];
export const updatePhaseKeys = {
  idle: "updates.phases.idle",
  checking: "updates.phases.checking",
  downloading: "updates.phases.downloading",
  installing: "updates.phases.installing",
  restarting: "updates.phases.restarting",
} as const satisfies KeyTable<UpdatePhase>;

export const UPDATE_SEVERITIES = ["none", "info", "warn", "urgent"] as const;
export type UpdateSeverity = (typeof UPDATE_SEVERITIES)[number];
export const updateSeverityKeys = {
  none: "updates.age.none",
  info: "updates.age.info",
  warn: "updates.age.warn",
  urgent: "updates.age.urgent",
} as const satisfies KeyTable<UpdateSeverity>;

/** Why the backup origin supplied the update that was found. */
export const UPDATE_FALLBACK_REASONS = ["primary-unavailable", "primary-metadata-invalid"] as const;
export type UpdateFallbackReason = (typeof UPDATE_FALLBACK_REASONS)[number];
export const updateFallbackReasonKeys = {
  "primary-unavailable": "updates.source.discoveryFallback.primary-unavailable",
  "primary-metadata-invalid": "updates.source.discoveryFallback.primary-metadata-invalid",
} as const satisfies KeyTable<UpdateFallbackReason>;

/** Reasons the server gives for a box it could not reconcile. The server may
 * send others; those are shown as the code itself (see `keyForCode`). */
export const RECONCILIATION_REASONS = [
  "count_mismatch",
  "digest_mismatch",
  "sscc_conflict",
  "closure_conflict",
  "pallet_conflict",
  "replay_evidence_missing",
  "replay_not_confirmed",
] as const;
export type ReconciliationReason = (typeof RECONCILIATION_REASONS)[number];
export const reconciliationReasonKeys = {
  count_mismatch: "boxReconciliation.reason.count_mismatch",
  digest_mismatch: "boxReconciliation.reason.digest_mismatch",
  sscc_conflict: "boxReconciliation.reason.sscc_conflict",
  closure_conflict: "boxReconciliation.reason.closure_conflict",
  pallet_conflict: "boxReconciliation.reason.pallet_conflict",
  replay_evidence_missing: "boxReconciliation.reason.replay_evidence_missing",
  replay_not_confirmed: "boxReconciliation.reason.replay_not_confirmed",
} as const satisfies KeyTable<ReconciliationReason>;

/** Reasons for closing a shift off plan, in the order the close dialog lists
 * them (it preselects the first). */
export const SHIFT_CLOSE_REASONS = [
  "production_defect",
  "material_shortage",
  "equipment_stop",
  "production_order_changed",
  "planned_quantity_error",
  "other_production_deviation",
] as const;
export type ShiftCloseReason = (typeof SHIFT_CLOSE_REASONS)[number];
export const shiftCloseReasonKeys = {
  production_defect: "work.closeReasons.production_defect",
  material_shortage: "work.closeReasons.material_shortage",
  equipment_stop: "work.closeReasons.equipment_stop",
  production_order_changed: "work.closeReasons.production_order_changed",
  planned_quantity_error: "work.closeReasons.planned_quantity_error",
  other_production_deviation: "work.closeReasons.other_production_deviation",
} as const satisfies KeyTable<ShiftCloseReason>;

/** What a printer prints, in the order the setup screens list them. */
export const PRINT_PURPOSES = ["box", "duplicate", "pallet"] as const;
export type PrintPurpose = (typeof PRINT_PURPOSES)[number];
export const printPurposeKeys = {
  box: "setup.printPurpose.box",
  duplicate: "setup.printPurpose.duplicate",
  pallet: "setup.printPurpose.pallet",
} as const satisfies KeyTable<PrintPurpose>;

/** Kinds of pending work counted while a device is being replaced. */
export const REPLACEMENT_CHANNELS = [
  "scans",
  "inventories",
  "shiftClosures",
  "productLabels",
  "boxes",
  "exceptions",
  "conflicts",
  "unknownPrints",
] as const;
export type ReplacementChannel = (typeof REPLACEMENT_CHANNELS)[number];
export const replacementChannelKeys = {
  scans: "replacement.channels.scans",
  inventories: "replacement.channels.inventories",
  shiftClosures: "replacement.channels.shiftClosures",
  productLabels: "replacement.channels.productLabels",
  boxes: "replacement.channels.boxes",
  exceptions: "replacement.channels.exceptions",
  conflicts: "replacement.channels.conflicts",
  unknownPrints: "replacement.channels.unknownPrints",
} as const satisfies KeyTable<ReplacementChannel>;

/** Reasons an operator gives for printing a product label again. */
export const PRODUCT_LABEL_REPRINT_REASONS = ["not_printed", "damaged", "lost"] as const;
export type ProductLabelReprintReason = (typeof PRODUCT_LABEL_REPRINT_REASONS)[number];
export const productLabelReprintReasonKeys = {
  not_printed: "productLabels.reasons.not_printed",
  damaged: "productLabels.reasons.damaged",
  lost: "productLabels.reasons.lost",
} as const satisfies KeyTable<ProductLabelReprintReason>;

/** Every table with its code list, for checks that must cover them all. */
export const codeTables = {
  pairingError: { codes: PAIRING_ERRORS, keys: pairingErrorKeys },
  updateError: { codes: UPDATE_ERRORS, keys: updateErrorKeys },
  updatePhase: { codes: UPDATE_PHASES, keys: updatePhaseKeys },
  updateSeverity: { codes: UPDATE_SEVERITIES, keys: updateSeverityKeys },
  updateFallbackReason: { codes: UPDATE_FALLBACK_REASONS, keys: updateFallbackReasonKeys },
  reconciliationReason: { codes: RECONCILIATION_REASONS, keys: reconciliationReasonKeys },
  shiftCloseReason: { codes: SHIFT_CLOSE_REASONS, keys: shiftCloseReasonKeys },
  printPurpose: { codes: PRINT_PURPOSES, keys: printPurposeKeys },
  replacementChannel: { codes: REPLACEMENT_CHANNELS, keys: replacementChannelKeys },
  productLabelReprintReason: { codes: PRODUCT_LABEL_REPRINT_REASONS, keys: productLabelReprintReasonKeys },
} as const;
