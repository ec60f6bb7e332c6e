// The server's answers to a sync batch and to a shift closure. The two
// required members decide whether the batch was taken; the optional parts
// are kept only where they are well formed, one entry at a time.
import type { SsccBlock } from "../../store/sscc/pool";

export const SYNC_ANSWER_SHAPE_ERROR = "station: unexpected /station/scans response shape";
export const SHIFT_CLOSURE_ANSWER_SHAPE_ERROR = "station: unexpected /station/shift-closures response shape";

export interface SyncConflict {
  codeHash: string;
  winningTerminalId: string | null;
  winningScannedAt: string;
}

export const DENIED_RECORD_KINDS = ["item", "box", "exception", "product_label_event", "pallet", "pallet_exception"] as const;
export const DENIED_CODES = [
  "legacy_unbound_replay",
  "parent_missing",
  "policy_mismatch",
  "ownership_conflict",
  "invalid_transition",
  "sequence_gap",
] as const;

export interface SyncDenial {
  recordKind: (typeof DENIED_RECORD_KINDS)[number];
  recordIndex: number;
  shiftId: string;
  code: (typeof DENIED_CODES)[number];
}

export interface SyncBatchAnswer {
  applied: number;
  alreadyApplied: boolean;
  conflicts: SyncConflict[];
  /** A block as sent; checked against the pool's rules when it is stored. */
  ssccBlock: SsccBlock | null;
  denied: SyncDenial[];
  /** The occurrence outcomes of the answer as sent; checked where they are applied. */
  validationOccurrences: unknown;
  /** The receipt of the batch's product-label events as sent; checked against the events sent. */
  productLabelReceipt: unknown;
}

export type ShiftClosureOutcome = "accepted" | "already_resolved" | "conflict";

export interface ShiftClosureAnswer {
  outcome: ShiftClosureOutcome;
  conflictCode: string | null;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function conflictOf(v: unknown): SyncConflict | null {
  if (!isRecord(v) || typeof v.codeHash !== "string" || typeof v.winningScannedAt !== "string") return null;
  if (v.winningTerminalId !== null && typeof v.winningTerminalId !== "string") return null;
  if (!Number.isFinite(Date.parse(v.winningScannedAt))) return null;
  return { codeHash: v.codeHash, winningTerminalId: v.winningTerminalId, winningScannedAt: v.winningScannedAt };
}

function denialOf(v: unknown): SyncDenial | null {
  if (!isRecord(v)) return null;
  if (!(DENIED_RECORD_KINDS as readonly unknown[]).includes(v.recordKind)) return null;
  if (!Number.isSafeInteger(v.recordIndex) || (v.recordIndex as number) < 0) return null;
  if (typeof v.shiftId !== "string" || !(DENIED_CODES as readonly unknown[]).includes(v.code)) return null;
  return { recordKind: v.recordKind as SyncDenial["recordKind"], recordIndex: v.recordIndex as number, shiftId: v.shiftId, code: v.code as SyncDenial["code"] };
}

function blockOf(v: unknown): SsccBlock | null {
  if (!isRecord(v) || typeof v.issuerPrefix !== "string") return null;
  const { extensionDigit, fromSerial, toSerial, consumedThroughSerial } = v;
  if (typeof extensionDigit !== "number" || typeof fromSerial !== "number" || typeof toSerial !== "number") return null;
  if (consumedThroughSerial !== undefined && consumedThroughSerial !== null && typeof consumedThroughSerial !== "number") return null;
  return { issuerPrefix: v.issuerPrefix, extensionDigit, fromSerial, toSerial, consumedThroughSerial: (consumedThroughSerial as number | null | undefined) ?? null };
}

function entries<T>(v: unknown, pick: (entry: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const entry of v) {
    const picked = pick(entry);
    if (picked !== null) out.push(picked);
  }
  return out;
}

export function checkSyncBatchAnswer(answer: unknown): SyncBatchAnswer {
  if (!isRecord(answer) || typeof answer.applied !== "number" || typeof answer.alreadyApplied !== "boolean") {
    throw new Error(SYNC_ANSWER_SHAPE_ERROR);
  }
  return {
    applied: answer.applied,
    alreadyApplied: answer.alreadyApplied,
    conflicts: entries(answer.conflicts, conflictOf),
    ssccBlock: blockOf(answer.ssccBlock),
    denied: entries(answer.denied, denialOf),
    validationOccurrences: answer.validationOccurrences,
    productLabelReceipt: answer.productLabelReceipt,
  };
}

const OUTCOMES: readonly unknown[] = ["accepted", "already_resolved", "conflict"];

export function checkShiftClosureAnswer(answer: unknown): ShiftClosureAnswer {
  if (!isRecord(answer) || !OUTCOMES.includes(answer.outcome)) throw new Error(SHIFT_CLOSURE_ANSWER_SHAPE_ERROR);
  const code = typeof answer.conflictCode === "string" && answer.conflictCode !== "" ? answer.conflictCode : null;
  return { outcome: answer.outcome as ShiftClosureOutcome, conflictCode: code };
}
