// Who may write a delivery's rows: the credential that is the recovery
// row's active one, and records of any credential of the same owner. The
// owner transaction proves this inside the database, at the head of the
// very batch that writes, so a recovery that changed the owner between the
// check and the write refuses the whole batch.
import { evidenceCommitGuardStatement } from "../../store/grantCommands";
import { ownedCredentialHashesSql } from "../../store/ownedCredentials";
import type { AtomicStatementInput, SqlValue, StationDb } from "../../store/station-db";
import { generationOwnership, isGenerationActive, type CredentialGeneration } from "../credentialGeneration";
import { EVIDENCE_TEXT } from "./texts";

export type EvidenceReadDb = Pick<StationDb, "all">;
/** A database handle; without `atomic` no owner transaction can be made. */
export type EvidenceDb = Pick<StationDb, "all" | "run"> & Partial<Pick<StationDb, "atomic">>;

interface RecoveryRow {
  phase: string;
  active_hash: string | null;
}

async function recoveryRow(db: EvidenceReadDb): Promise<RecoveryRow | null> {
  const rows = await db.all<RecoveryRow>("SELECT phase, active_hash FROM station_device_recovery WHERE id = 1");
  return rows[0] ?? null;
}

/** Whether the generation is the recovery row's active credential (any unsealed one while no row exists). */
export async function isGenerationRecoveryOwner(db: EvidenceReadDb, generation: CredentialGeneration): Promise<boolean> {
  if (!isGenerationActive(generation)) return false;
  const row = await recoveryRow(db);
  if (!row) return true;
  if (row.phase !== "active") return false;
  const ownership = await generationOwnership(generation);
  return ownership !== undefined && row.active_hash === ownership;
}

/** Whether a record written under `stored` belongs to the caller's owner. */
export async function isOwnershipCurrent(db: EvidenceReadDb, caller: string, stored: string): Promise<boolean> {
  const rows = await db.all(`SELECT 1 AS owned WHERE ? IN (${ownedCredentialHashesSql})`, [stored, caller]);
  return rows.length > 0;
}

/** Writes that carry the owner check; reads go straight to the database. */
export interface EvidenceOwnerTransaction {
  readonly currentOwner: string;
  readonly originalOwner: string;
  all<Row = Record<string, unknown>>(sql: string, values?: readonly SqlValue[]): Promise<Row[]>;
  /** One atomic batch: the owner check, then the statements; answers their row counts. */
  atomic(statements: readonly AtomicStatementInput[]): Promise<number[]>;
  /** `atomic` of one statement. */
  run(sql: string, values?: readonly SqlValue[]): Promise<void>;
}

/**
 * A handle whose every write first proves, in the same transaction, that
 * the generation is still the owner's active credential and that
 * `originalOwner` (the credential the delivery began under; the current one
 * when absent) belongs to that owner. The database refuses otherwise with
 * "OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED" and nothing is written.
 */
export async function evidenceOwnerTransaction(
  db: EvidenceDb,
  generation: CredentialGeneration,
  originalOwner?: string,
): Promise<EvidenceOwnerTransaction> {
  const currentOwner = await generationOwnership(generation);
  const atomic = db.atomic?.bind(db);
  if (currentOwner === undefined || !isGenerationActive(generation) || !atomic) throw new Error(EVIDENCE_TEXT.transactionUnavailable);
  const original = originalOwner ?? currentOwner;
  const handle: EvidenceOwnerTransaction = {
    currentOwner,
    originalOwner: original,
    all: (sql, values) => db.all(sql, values),
    async atomic(statements) {
      if (!isGenerationActive(generation)) throw new Error(EVIDENCE_TEXT.ownerRetired);
      const counts = await atomic([evidenceCommitGuardStatement(currentOwner, original), ...statements]);
      return counts.slice(1);
    },
    async run(sql, values) {
      await handle.atomic([{ sql, values }]);
    },
  };
  return handle;
}
