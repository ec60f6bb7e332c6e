// The device recovery row: who owns the station's local data and which
// credential is the active one. Every phase change is a compare-and-set
// update followed by a read of the row, so a caller working from a stale
// picture of the row changes nothing and learns it from the read.
import { ownedCredentialHashesSql } from "../../store/ownedCredentials";
import type { StationDb } from "../../store/station-db";
import { parseStationOwner, type StationOwner } from "../pairing/owner";

export type RecoveryDb = Pick<StationDb, "run" | "all">;

export type RecoveryPhase = "active" | "sealing" | "sealed" | "restoring" | "owner_unresolved";

export interface RecoveryRow {
  machineId: string;
  ownerJson: string | null;
  phase: RecoveryPhase;
  activeHash: string | null;
  candidateHash: string | null;
}

export interface RecoveryOwnerState {
  owner: StationOwner | null;
  phase: RecoveryPhase;
}

export const RECOVERY_STATE_UNAVAILABLE = "Recovery state unavailable";
export const RECOVERY_OWNER_CHANGED = "Recovery owner changed";
export const RECOVERY_OWNER_MISMATCH = "Recovery owner mismatch";
export const RECOVERY_CREDENTIAL_CHANGED = "Recovery credential changed";
export const RECOVERY_SUMMARY_UNAVAILABLE = "Recovery summary unavailable";

const PHASES: readonly RecoveryPhase[] = ["active", "sealing", "sealed", "restoring", "owner_unresolved"];

interface RawRow {
  machine_id: unknown;
  owner_json: unknown;
  phase: unknown;
  active_hash: unknown;
  candidate_hash: unknown;
}

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

export async function readRecoveryRow(db: RecoveryDb): Promise<RecoveryRow | null> {
  const rows = await db.all<RawRow>(
    "SELECT machine_id, owner_json, phase, active_hash, candidate_hash FROM station_device_recovery WHERE id = 1",
  );
  const row = rows[0];
  if (!row) return null;
  if (typeof row.machine_id !== "string" || !PHASES.includes(row.phase as RecoveryPhase)) {
    throw new Error(RECOVERY_STATE_UNAVAILABLE);
  }
  return {
    machineId: row.machine_id,
    ownerJson: textOrNull(row.owner_json),
    phase: row.phase as RecoveryPhase,
    activeHash: textOrNull(row.active_hash),
    candidateHash: textOrNull(row.candidate_hash),
  };
}

/** The stored owner; a text that is no owner means the row cannot be trusted. */
export function rowOwner(row: RecoveryRow): StationOwner | null {
  if (row.ownerJson === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(row.ownerJson);
  } catch {
    throw new Error(RECOVERY_STATE_UNAVAILABLE);
  }
  const owner = parseStationOwner(parsed);
  if (!owner) throw new Error(RECOVERY_STATE_UNAVAILABLE);
  return owner;
}

export async function readRecoveryOwner(db: RecoveryDb): Promise<RecoveryOwnerState | null> {
  const row = await readRecoveryRow(db);
  return row ? { owner: rowOwner(row), phase: row.phase } : null;
}

// The caller's ownership set lives with the store, which every layer reads.
export { ownedCredentialHashesSql };

/** Whether the row now stands as expected; the read after every conditional update. */
export async function rowMatches(db: RecoveryDb, expected: (row: RecoveryRow) => boolean): Promise<RecoveryRow | null> {
  const row = await readRecoveryRow(db);
  return row && expected(row) ? row : null;
}
