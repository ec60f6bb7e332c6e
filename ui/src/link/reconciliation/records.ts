// The records of box reconciliation: what the station asks the server about
// one delivered box, what the server answers for it, and the texts of the
// refusals.
import type { StationDb } from "../../store/station-db";

export const RECONCILIATION_LIMIT_MAX = 200;
export const INVALID_RECONCILIATION_LIMIT = "Invalid reconciliation limit";
export const INCOMPLETE_RECONCILIATION_RESPONSE = "Incomplete box reconciliation response";
export const ATOMIC_RECONCILIATION_UNAVAILABLE = "Atomic reconciliation commit unavailable";
export const AUDIT_INTENT_TIMED_OUT = "Box reconciliation audit intent timed out";
export const AUDIT_TIMEOUT_MS = 10_000;

export const RECONCILIATION_STATUSES = ["confirmed", "replay_required", "content_mismatch", "identity_conflict"] as const;
export type ReconciliationStatus = (typeof RECONCILIATION_STATUSES)[number];

export const ISSUE_STATUSES = ["content_mismatch", "identity_conflict", "replay_evidence_missing"] as const;
export type IssueStatus = (typeof ISSUE_STATUSES)[number];

/** One box as the station asks about it. The last three members stay on the station. */
export interface BoxReconciliationItem {
  shiftId: string;
  boxId: string;
  sscc: string;
  closedAt: string;
  devicePalletId: string | null;
  itemCount: number;
  membershipDigest: string;
  digestVersion: 1;
  /** The box's `reconciliation_revision` when it was read. */
  revision: number;
  /** The box was already repaired for this revision and is being checked again. */
  controlAfterReplay: boolean;
  /** The box's code hashes, ascending. */
  codeHashes: string[];
}

/** The part of an item that goes to the server. */
export type BoxReconciliationWireItem = Omit<BoxReconciliationItem, "revision" | "controlAfterReplay" | "codeHashes">;

export function wireItem(item: BoxReconciliationItem): BoxReconciliationWireItem {
  const { shiftId, boxId, sscc, closedAt, devicePalletId, itemCount, membershipDigest, digestVersion } = item;
  return { shiftId, boxId, sscc, closedAt, devicePalletId, itemCount, membershipDigest, digestVersion };
}

export interface BoxReconciliationResult {
  boxId: string;
  status: ReconciliationStatus;
  reasonCode: string;
  serverItemCount: number | null;
}

/** Reads as the reconciliation does them. */
export type ReconciliationReadDb = Pick<StationDb, "all">;

/** A handle whose writes commit as one batch; the owner transaction of the evidence is one. */
export type ReconciliationWriteDb = Pick<StationDb, "all"> & Partial<Pick<StationDb, "atomic">>;
