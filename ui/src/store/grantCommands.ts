// Statements that hand a command to the offline-grant store: one row in a
// command table, whose trigger checks and applies it in the same
// transaction. The payload always goes as a bound value.
import type { AtomicStatementInput } from "./station-db";

export const GRANT_COMMAND_TABLES = {
  keyset: { table: "offline_grant_keyset_commands", key: "request_sequence" },
  configuration: { table: "offline_grant_configuration_commands", key: "request_sequence" },
  install: { table: "offline_grant_install_commands", key: "request_sequence" },
  admission: { table: "offline_grant_task_admission_commands", key: "admission_id" },
  event: { table: "offline_grant_event_commands", key: "event_id" },
  scan: { table: "offline_grant_scan_commands", key: "event_id" },
  boxClose: { table: "offline_grant_box_close_commands", key: "event_id" },
  palletClose: { table: "offline_grant_pallet_close_commands", key: "event_id" },
} as const;

export type GrantCommandKind = keyof typeof GRANT_COMMAND_TABLES;

/** The insert of one command; `payload` is sent as JSON text unless it already is text. */
export function grantCommandStatement(kind: GrantCommandKind, key: string | number, payload: unknown): AtomicStatementInput {
  const { table, key: column } = GRANT_COMMAND_TABLES[kind];
  return {
    sql: `INSERT INTO ${table} (${column}, payload_json) VALUES (?, ?)`,
    values: [key, typeof payload === "string" ? payload : JSON.stringify(payload)],
  };
}

/**
 * The check at the head of an evidence batch: it fails with
 * "OFFLINE_GRANT_EVIDENCE_OWNER_CHANGED" unless the credential that opened
 * the evidence still belongs to the station's active owner.
 */
export function evidenceCommitGuardStatement(currentOwner: string, originalOwner: string): AtomicStatementInput {
  return {
    sql: "INSERT INTO offline_grant_evidence_commit_guards (id, current_owner, original_owner) VALUES (1, ?, ?)",
    values: [currentOwner, originalOwner],
  };
}
