// The words every production screen shares about a shift: its mode, its
// status, the printed shift barcode, the close reasons with the rule that
// asks for one, the display form of its number, and how an inventory task
// classifies a marking code. Pure functions only; the shift itself lives in
// `shift_mirror` and is read by the ingest readers.
import { DomainError, isServerUuid } from "../../devices/codes";
import { SHIFT_CLOSE_REASONS, shiftCloseReasonKeys } from "../../foundation/texts/codeKeys";
import type { ShiftCloseReason, TextKey } from "../../foundation/texts";

export const SHIFT_MODES = ["validation", "aggregation"] as const;
export type ShiftMode = (typeof SHIFT_MODES)[number];

export const shiftModeKeys = {
  validation: "shifts.validation",
  aggregation: "shifts.aggregation",
} as const satisfies { readonly [M in ShiftMode]: TextKey };

/** Pallets exist only on an aggregation shift that enables them; a
 * validation shift ignores the flag. */
export function shiftHasPallets(shift: { readonly mode: string; readonly palletsEnabled: boolean }): boolean {
  return shift.mode === "aggregation" && shift.palletsEnabled === true;
}

/** How the floor treats a shift's status. Unknown values read as a shift
 * that has not been started yet. */
export type ShiftStatusKind = "active" | "closing" | "closed" | "not_started";

export function shiftStatusKind(status: unknown): ShiftStatusKind {
  if (status === "active" || status === "closing" || status === "closed") return status;
  return "not_started";
}

/** The status text, or null for a closed shift, which shows none. */
export function shiftStatusKey(status: unknown): TextKey | null {
  switch (shiftStatusKind(status)) {
    case "active":
      return "shifts.active";
    case "closing":
      return "shifts.closing";
    case "closed":
      return null;
    case "not_started":
      return "shifts.notStarted";
  }
}

/** Whether the floor may scan into the shift (it rejoins an active one). */
export function canScanShift(status: unknown): boolean {
  return shiftStatusKind(status) === "active";
}

/** Whether the shift can still be opened. */
export function canOpenShift(status: unknown): boolean {
  return shiftStatusKind(status) === "not_started";
}

/** Whether a shift barcode for a shift of this status is refused. */
export function refusesShiftBarcode(status: unknown): boolean {
  const kind = shiftStatusKind(status);
  return kind === "closing" || kind === "closed";
}

export const SHIFT_BARCODE_PREFIX = "dorvane:shift:v1:";

/** The lower-case shift id of a shift barcode, or null when the text is not
 * one. The prefix must match exactly; the id may be written in either case.
 * Callers trim the scanned text first. */
export function parseShiftBarcode(text: unknown): string | null {
  if (typeof text !== "string" || !text.startsWith(SHIFT_BARCODE_PREFIX)) return null;
  const id = text.slice(SHIFT_BARCODE_PREFIX.length).toLowerCase();
  return isServerUuid(id) ? id : null;
}

export { SHIFT_CLOSE_REASONS, shiftCloseReasonKeys };
export type { ShiftCloseReason };

export function isCloseReason(value: unknown): value is ShiftCloseReason {
  return typeof value === "string" && (SHIFT_CLOSE_REASONS as readonly string[]).includes(value);
}

/** A reason is needed when a plan is set and the actual count misses it. */
export function closeReasonRequired(plannedQty: number | null | undefined, actualQty: number): boolean {
  return plannedQty !== null && plannedQty !== undefined && plannedQty !== actualQty;
}

export const CLOSE_REASON_REQUIRED = "CLOSE_REASON_REQUIRED";
export const UNKNOWN_CLOSE_REASON = "UNKNOWN_CLOSE_REASON";
export const SHIFT_ALREADY_CLOSED = "SHIFT_ALREADY_CLOSED";

export const closeReasonMessages = {
  [CLOSE_REASON_REQUIRED]: "A close reason is required",
  [UNKNOWN_CLOSE_REASON]: "Unknown close reason",
  [SHIFT_ALREADY_CLOSED]: "Shift is already closed",
} as const;

export type CloseReasonCheck =
  | { readonly ok: true; readonly reason: ShiftCloseReason | null }
  | { readonly ok: false; readonly error: DomainError };

/** The rule both close paths apply before writing anything. `actualQty` is
 * the number of codes the station has processed for the shift; a missing
 * reason is `null` or `undefined`. */
export function checkCloseReason(
  plannedQty: number | null | undefined,
  actualQty: number,
  reason: unknown,
): CloseReasonCheck {
  const given = reason !== null && reason !== undefined;
  if (closeReasonRequired(plannedQty, actualQty) && !isCloseReason(reason)) {
    return fail(CLOSE_REASON_REQUIRED);
  }
  if (given && !isCloseReason(reason)) return fail(UNKNOWN_CLOSE_REASON);
  return { ok: true, reason: given ? (reason as ShiftCloseReason) : null };
}

function fail(code: keyof typeof closeReasonMessages): CloseReasonCheck {
  return { ok: false, error: new DomainError(code, closeReasonMessages[code]) };
}

export type ShiftOrigin = "admin" | "station";

// Shift numbers are written where the shift mirror is kept; the floor
// shows them through here.
export { formatShiftNumber } from "../../store/ingest/shiftNumber";

export const MARKING_CODE_STATUSES = [
  "EMITTED",
  "INTRODUCED",
  "APPLIED",
  "RETIRED",
  "WRITTEN_OFF",
  "DISAGGREGATION",
] as const;
export type MarkingCodeStatus = (typeof MARKING_CODE_STATUSES)[number];

export function isMarkingCodeStatus(value: unknown): value is MarkingCodeStatus {
  return typeof value === "string" && (MARKING_CODE_STATUSES as readonly string[]).includes(value);
}

/** The state of a code moving under a transfer document. */
export const MOVING_BY_UD = "MOVING_BY_UD";

export type CodeEligibilityKind = "protected" | "invalid_missing_production_date" | "known_ineligible" | "expected";

export interface CodeEligibility {
  readonly kind: CodeEligibilityKind;
  readonly expected: boolean;
  readonly protected: boolean;
}

export interface EligibilityCode {
  readonly status: string;
  readonly state: string | null;
  readonly productionDate: string | null;
}

export interface EligibilityWindow {
  readonly productionDateFrom: string;
  readonly productionDateTo: string;
}

const result = (kind: CodeEligibilityKind): CodeEligibility => ({
  kind,
  expected: kind === "expected",
  protected: kind === "protected",
});

/** Dates are YYYY-MM-DD and compare as text; both ends of the window count. */
export function classifyCodeEligibility(code: EligibilityCode, window: EligibilityWindow): CodeEligibility {
  if (code.state === MOVING_BY_UD) return result("protected");
  if (code.status !== "INTRODUCED") return result("known_ineligible");
  const date = code.productionDate;
  if (date === null || date === undefined || date === "") return result("invalid_missing_production_date");
  if (date < window.productionDateFrom || date > window.productionDateTo) return result("known_ineligible");
  return result("expected");
}
