// Moving the recovery row through its phases: reconciling it with the
// enrolment at start-up and after pairing, sealing a retired credential,
// restoring the owner with a new one, and sealing a credential that never
// had an owner. Each update names the phase and hashes it expects; the read
// that follows tells whether it took.
import { awaitProductImageSyncs } from "../../store/images";
import { awaitShiftBundleDownloads } from "../shiftBundle";
import { sealOperatorRoster } from "../../store/roster";
import { generationOwnership, ownershipDigest, sealCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { ownerFromConfig, stationOwnerKey, type StationOwner } from "../pairing/owner";
import type { Provisioning } from "../pairing/provisioning";
import type { StationConfigRecord } from "../stationConfig";
import { countLocalWork, hasForeignRecords } from "./localWork";
import {
  ownedCredentialHashesSql,
  readRecoveryOwner,
  readRecoveryRow,
  RECOVERY_CREDENTIAL_CHANGED,
  RECOVERY_OWNER_CHANGED,
  RECOVERY_OWNER_MISMATCH,
  RECOVERY_STATE_UNAVAILABLE,
  rowMatches,
  type RecoveryDb,
  type RecoveryOwnerState,
  type RecoveryPhase,
  type RecoveryRow,
} from "./recoveryRow";

export interface OwnerIdentity {
  machineId: string;
  deviceId: string;
  tenantId: string;
  serverUrl: string;
}

type ClearStep = () => Promise<void>;

const keyDigest = (record: Pick<StationConfigRecord, "apiKey">): Promise<string | null> =>
  record.apiKey ? ownershipDigest(record.apiKey) : Promise.resolve(null);

const ownerText = (record: Pick<StationConfigRecord, "serverUrl" | "tenantId" | "deviceId">): string | null => {
  const owner = ownerFromConfig(record);
  return owner ? stationOwnerKey(owner) : null;
};

async function requireRow(db: RecoveryDb): Promise<RecoveryRow> {
  const row = await readRecoveryRow(db);
  if (!row) throw new Error(RECOVERY_STATE_UNAVAILABLE);
  return row;
}

// A drain begun under an earlier key of the owner goes on under the restored
// one: its reports, its closure and their acknowledgements are the owner's,
// and every later step asks for the key that now holds the data.
async function carryDrainToActiveKey(db: RecoveryDb, digest: string): Promise<void> {
  await db.run(
    `UPDATE device_replacement_drain SET credential_ownership = ?1
     WHERE id = 1 AND credential_ownership <> ?1 AND credential_ownership IN (${ownedCredentialHashesSql.replace("?", "?1")})`,
    [digest],
  );
}

async function firstPhase(db: RecoveryDb, record: StationConfigRecord, owner: string | null, digest: string | null): Promise<RecoveryPhase> {
  if (owner !== null && digest !== null && record.deviceId) {
    if (!(await hasForeignRecords(db, digest, record.deviceId))) return "active";
  }
  const work = await countLocalWork(db);
  return work > 0 || record.deviceId ? "owner_unresolved" : "active";
}

/** Reconciles the recovery row with the enrolment (making it on the first start) and answers its owner and phase. */
export async function ensureRecoveryRow(db: RecoveryDb, record: StationConfigRecord): Promise<RecoveryOwnerState> {
  const owner = ownerText(record);
  const digest = await keyDigest(record);
  let row = await readRecoveryRow(db);

  if (!row) {
    const phase = await firstPhase(db, record, owner, digest);
    const withOwner = phase === "active" && owner !== null && digest !== null;
    await db.run(
      `INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash, candidate_hash)
       VALUES (1, ?, ?, ?, ?, NULL) ON CONFLICT(id) DO NOTHING`,
      [record.machineId, withOwner ? owner : null, phase, digest],
    );
    row = await readRecoveryRow(db);
  }

  if (row && row.phase === "active" && row.ownerJson === null && owner !== null && digest !== null) {
    await db.run(
      `UPDATE station_device_recovery SET owner_json = ?, active_hash = ?, phase = 'active'
       WHERE id = 1 AND owner_json IS NULL AND phase = 'active'`,
      [owner, digest],
    );
    row = await readRecoveryRow(db);
  }
  if (!row) throw new Error(RECOVERY_STATE_UNAVAILABLE);
  const ownerless = row.ownerJson === null;
  const sameOwner = owner !== null && row.ownerJson === owner && row.machineId === record.machineId;

  if (row.phase === "restoring") {
    if (sameOwner && digest !== null && digest === row.candidateHash) {
      await db.run(
        `UPDATE station_device_recovery SET phase = 'active', active_hash = candidate_hash, candidate_hash = NULL
         WHERE id = 1 AND phase = 'restoring' AND candidate_hash = ?`,
        [digest],
      );
    } else {
      await sealOperatorRoster(db, row.ownerJson);
      await db.run(
        "UPDATE station_device_recovery SET phase = 'sealed', candidate_hash = NULL WHERE id = 1 AND phase = 'restoring' AND candidate_hash IS ?",
        [row.candidateHash],
      );
    }
    row = await requireRow(db);
  }

  const retired = row.phase === "active" && row.ownerJson !== null && (!sameOwner || digest !== row.activeHash);
  if (row.phase === "sealing" || retired) {
    await sealOperatorRoster(db, row.ownerJson);
    await db.run(
      "UPDATE station_device_recovery SET phase = 'sealed' WHERE id = 1 AND phase = ? AND owner_json IS ? AND active_hash IS ?",
      [row.phase, row.ownerJson, row.activeHash],
    );
    row = await requireRow(db);
  }

  if (ownerless && digest === null && row.phase === "sealed") {
    await db.run(
      "UPDATE station_device_recovery SET phase = 'owner_unresolved', active_hash = NULL WHERE id = 1 AND phase = 'sealed' AND owner_json IS NULL",
    );
  }

  const settled = await requireRow(db);
  if (settled.phase === "active" && settled.ownerJson !== null && digest !== null && settled.activeHash === digest) {
    await carryDrainToActiveKey(db, digest);
  }

  const state = await readRecoveryOwner(db);
  if (!state) throw new Error(RECOVERY_STATE_UNAVAILABLE);
  return state;
}

// The row must still belong to this owner and hold this credential as active.
async function requireOwnedBy(db: RecoveryDb, identity: Pick<StationConfigRecord, "serverUrl" | "tenantId" | "deviceId">, digest: string | undefined): Promise<{ owner: string; digest: string }> {
  const owner = ownerText(identity);
  const row = await readRecoveryRow(db);
  if (!row || owner === null || digest === undefined || row.ownerJson !== owner || row.activeHash !== digest) {
    throw new Error(RECOVERY_OWNER_CHANGED);
  }
  return { owner, digest };
}

const sealingOrSealed = (owner: string, digest: string) => (row: RecoveryRow) =>
  row.ownerJson === owner && row.activeHash === digest && (row.phase === "sealing" || row.phase === "sealed");

/** Records durably that the enrolled key's generation is being sealed. */
export async function beginRecoverySealing(db: RecoveryDb, identity: OwnerIdentity, generation: CredentialGeneration): Promise<void> {
  const { owner, digest } = await requireOwnedBy(db, identity, await generationOwnership(generation));
  await db.run(
    "UPDATE station_device_recovery SET phase = 'sealing' WHERE id = 1 AND active_hash = ? AND owner_json = ? AND phase = 'active'",
    [digest, owner],
  );
  if (!(await rowMatches(db, sealingOrSealed(owner, digest)))) throw new Error(RECOVERY_OWNER_CHANGED);
}

/** Seals the generation, then the row and the roster once no write of the key can land any more. */
export async function sealRecoveryForOwner(db: RecoveryDb, record: StationConfigRecord, generation: CredentialGeneration): Promise<void> {
  const settled = sealCredentialGeneration(generation);
  // The sealing's own failure reaches the caller through `settled` below.
  settled.catch(() => undefined);
  const { owner, digest } = await requireOwnedBy(db, record, await generationOwnership(generation));
  await db.run(
    `UPDATE station_device_recovery SET phase = 'sealing'
     WHERE id = 1 AND active_hash = ? AND owner_json = ? AND phase IN ('active', 'sealing', 'sealed')`,
    [digest, owner],
  );
  if (!(await rowMatches(db, sealingOrSealed(owner, digest)))) throw new Error(RECOVERY_OWNER_CHANGED);
  await settled;
  await sealOperatorRoster(db, owner);
  await db.run(
    "UPDATE station_device_recovery SET phase = 'sealed' WHERE id = 1 AND active_hash = ? AND owner_json = ? AND phase = 'sealing'",
    [digest, owner],
  );
  const sealed = await rowMatches(db, (row) => row.phase === "sealed" && row.activeHash === digest && row.ownerJson === owner);
  if (!sealed) throw new Error(RECOVERY_OWNER_CHANGED);
}

/** The enrolment a recovery pairing installs: the row's machine id with the answer's identity and key. */
export function recoveredConfigRecord(machineId: string, p: Provisioning): StationConfigRecord {
  const record: StationConfigRecord = {
    machineId,
    deviceId: p.deviceId,
    tenantId: p.tenantId,
    serverUrl: p.serverUrl,
    apiKey: p.apiKey,
    deviceName: p.deviceName,
    organizationName: p.organizationName,
  };
  if (p.lineId !== undefined) record.lineId = p.lineId;
  if (p.lineName !== undefined) record.lineName = p.lineName;
  return record;
}

/** Runs `install` as the restoring phase of the sealed owner's row; the new key becomes the owner's active one. */
export async function restoreRecoveredCredential(
  db: RecoveryDb,
  expected: StationOwner,
  provisioning: Provisioning,
  install: (record: StationConfigRecord) => Promise<void>,
): Promise<void> {
  const owner = stationOwnerKey(expected);
  const row = await readRecoveryRow(db);
  const record = recoveredConfigRecord(row?.machineId ?? "", provisioning);
  if (!row || row.phase !== "sealed" || row.ownerJson !== owner || ownerText(record) !== owner) {
    throw new Error(RECOVERY_OWNER_MISMATCH);
  }
  const candidate = await ownershipDigest(provisioning.apiKey);
  await db.run(
    "UPDATE station_device_recovery SET phase = 'restoring', candidate_hash = ? WHERE id = 1 AND phase = 'sealed' AND owner_json = ?",
    [candidate, owner],
  );
  const restoring = await rowMatches(db, (r) => r.phase === "restoring" && r.candidateHash === candidate && r.ownerJson === owner);
  if (!restoring) throw new Error(RECOVERY_OWNER_MISMATCH);
  await install(record);
  await db.run(
    `UPDATE station_device_recovery SET phase = 'active', active_hash = candidate_hash, candidate_hash = NULL
     WHERE id = 1 AND phase = 'restoring' AND candidate_hash = ?`,
    [candidate],
  );
  const active = await rowMatches(db, (r) => r.phase === "active" && r.activeHash === candidate && r.ownerJson === owner);
  if (!active) throw new Error(RECOVERY_STATE_UNAVAILABLE);
  await carryDrainToActiveKey(db, candidate);
}

/** Seals a key that never had an owner: the roster goes, the key is cleared, the data stays unresolved. */
export async function sealLegacyCredential(db: RecoveryDb, record: StationConfigRecord, clear: ClearStep): Promise<void> {
  const digest = await keyDigest(record);
  const row = await readRecoveryRow(db);
  if (!row || digest === null || row.ownerJson !== null || row.machineId !== record.machineId || row.activeHash !== digest) {
    throw new Error(RECOVERY_CREDENTIAL_CHANGED);
  }
  await db.run(
    "UPDATE station_device_recovery SET phase = 'sealing' WHERE id = 1 AND owner_json IS NULL AND active_hash = ?",
    [digest],
  );
  const sealing = await rowMatches(db, (r) => r.phase === "sealing" && r.ownerJson === null && r.activeHash === digest);
  if (!sealing) throw new Error(RECOVERY_CREDENTIAL_CHANGED);
  await sealOperatorRoster(db, null);
  await clear();
  await db.run(
    `UPDATE station_device_recovery SET phase = 'owner_unresolved', active_hash = NULL
     WHERE id = 1 AND owner_json IS NULL AND phase = 'sealing' AND active_hash = ?`,
    [digest],
  );
  const done = await rowMatches(db, (r) => r.phase === "owner_unresolved" && r.ownerJson === null && r.activeHash === null);
  if (!done) throw new Error(RECOVERY_CREDENTIAL_CHANGED);
}

/**
 * Clears the key and seals the roster, keeping task mirrors and pending
 * records. The downloads and image syncs started under the old key finish
 * first, so none of them writes after the roster is sealed.
 */
export async function wipeLocalTaskData(db: RecoveryDb, clear: ClearStep, generation: CredentialGeneration): Promise<void> {
  // The digest is taken first: it fails for a generation this page never made.
  await generationOwnership(generation);
  await clear();
  await awaitShiftBundleDownloads();
  await awaitProductImageSyncs();
  const row = await readRecoveryRow(db);
  const kept = row && (row.phase === "sealing" || row.phase === "sealed" || row.phase === "restoring");
  await sealOperatorRoster(db, kept ? row.ownerJson : null);
}
