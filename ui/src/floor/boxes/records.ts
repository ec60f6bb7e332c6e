// What boxes and pallets are made of as the floor sees them: close results,
// print outcomes and the rows read back from the local tables.
import type { PrinterProfile } from "../../devices/hardware/printTarget";

export type ContainerKind = "box" | "pallet";

export interface PalletClosed {
  kind: "closed";
  palletId: string;
  sscc: string;
  boxCount: number;
  closedAt: string;
}

export interface BoxClosed {
  kind: "closed";
  boxId: string;
  sscc: string;
  itemCount: number;
  closedAt: string;
  /** The pallet close this box close triggered, or null. */
  pallet: PalletCloseResult | null;
}

export type CloseRefusal = { kind: "empty" } | { kind: "already-closed" } | { kind: "no-serials" } | { kind: "invalid-serial" };

export type BoxCloseResult = BoxClosed | CloseRefusal;
export type PalletCloseResult = PalletClosed | CloseRefusal;
export type CloseResult = BoxCloseResult | PalletCloseResult;

export const PRINT_FAILURE_CODES = [
  "template_missing",
  "persistence_failed",
  "printer_unconfigured",
  "render_failed",
  "transport_failed",
  "interrupted",
] as const;
export type PrintFailureCode = (typeof PRINT_FAILURE_CODES)[number];

export function isPrintFailureCode(value: unknown): value is PrintFailureCode {
  return typeof value === "string" && (PRINT_FAILURE_CODES as readonly string[]).includes(value);
}

export type PrintOutcome =
  | { kind: "printed"; bytes: Uint8Array; printer: PrinterProfile }
  | { kind: "failed"; code: PrintFailureCode; printer: PrinterProfile | null };

export type PrintState = "pending" | "printed" | "skipped" | "legacy";

export interface OpenBox {
  boxId: string;
  shiftId: string;
  terminalId: string | null;
  openedAt: string;
  itemCount: number;
}

export interface OpenPallet {
  palletId: string;
  shiftId: string;
  terminalId: string | null;
  openedAt: string;
  boxCount: number;
  lastBoxSscc: string | null;
}

export interface ClosedBox {
  boxId: string;
  sscc: string;
  itemCount: number;
  closedAt: string;
  palletId: string | null;
  printState: PrintState;
  printErrorCode: string | null;
}

export interface ClosedPallet {
  palletId: string;
  sscc: string;
  boxCount: number;
  closedAt: string;
  printState: PrintState;
  printErrorCode: string | null;
}

export interface PalletBox {
  boxId: string;
  sscc: string;
  closedAt: string;
}

export type BoxExceptionKind = "undo" | "clear" | "disassemble" | "reprint";
export type PalletExceptionKind = "disassemble" | "reprint";

export interface BoxException {
  kind: BoxExceptionKind;
  boxId: string;
  codeHash: string | null;
  targetScannedAt: string | null;
  shiftId: string;
  terminalId: string | null;
  operatorId: string | null;
  reason: string | null;
  at: string;
}

export interface PalletException {
  kind: PalletExceptionKind;
  palletId: string;
  shiftId: string;
  terminalId: string | null;
  operatorId: string | null;
  reason: string;
  occurredAt: string;
}

export interface StoredBoxException extends BoxException {
  id: number;
}

export interface StoredPalletException extends PalletException {
  id: number;
}
