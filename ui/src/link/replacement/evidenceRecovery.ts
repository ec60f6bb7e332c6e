// The evidence recovery of a device paired again after it was replaced: it
// keeps reporting what it still holds, in the readiness report format, until
// the server declares it eligible. The record names the credential of the
// pairing that wrote it; only that credential reports, and the record stays
// after completion (the device has been replaced: it starts no task again).
import type { StationApiClient } from "../api";
import { acquireCommitLease, generationOwnership, isGenerationActive, ownershipDigest, type CredentialGeneration } from "../credentialGeneration";
import { normalizeStationOrigin } from "../api";
import type { Provisioning } from "../pairing/provisioning";
import { parseEvidenceRecoveryPurpose, ReplacementRecordError, type EvidenceRecoveryPurpose } from "../pairing/replacementWire";
import type { StationDb } from "../../store/station-db";
import { measureReplacementWork, measurementText, sha256Hex } from "./measure";
import { compareAndSetMeta, exactMembers, isText, jsonOf, readMetaText, type MetaExec } from "./metaRecord";
import { parseReadinessReport, parseReadinessResponse, type ReadinessReport, type ReadinessResponse } from "./wire";

export const EVIDENCE_RECOVERY_KEY = "replacement_evidence_recovery_v1";
export const EVIDENCE_RECOVERY_PATH = "/station/replacement-recovery/readiness";

export const EVIDENCE_RECOVERY_TEXT = {
  purposeRequired: "Evidence recovery purpose required",
  credentialMissing: "Recovery credential missing",
  ownerChanged: "Recovery owner changed",
  publicationFailed: "Evidence recovery publication failed",
  credentialChanged: "Recovery credential changed",
  reportNotPersisted: "Recovery report not persisted",
  acknowledgementMismatch: "Recovery acknowledgement mismatch",
  invalidRecord: "Invalid evidence recovery record",
} as const;

export interface EvidenceRecoveryRecord {
  tenantId: string;
  deviceId: string;
  serverOrigin: string;
  credentialOwnership: string;
  recovery: EvidenceRecoveryPurpose;
  /** The `reportSequence` of the last report stored; -1 before the first. */
  sequence: number;
  /** The report waiting for its answer, or null. */
  body: ReadinessReport | null;
  completed: boolean;
}

const RECORD_MEMBERS = ["tenantId", "deviceId", "serverOrigin", "credentialOwnership", "recovery", "sequence", "body", "completed"] as const;

/** The stored record, strictly; anything else refuses with "Invalid evidence recovery record". */
export function parseEvidenceRecoveryRecord(text: string): EvidenceRecoveryRecord {
  const bad = () => new ReplacementRecordError(EVIDENCE_RECOVERY_TEXT.invalidRecord);
  const o = exactMembers(jsonOf(text), RECORD_MEMBERS);
  if (!o || !isText(o.tenantId) || !isText(o.deviceId) || !isText(o.serverOrigin) || !isText(o.credentialOwnership)) throw bad();
  if (!Number.isSafeInteger(o.sequence) || (o.sequence as number) < -1 || typeof o.completed !== "boolean") throw bad();
  try {
    return {
      tenantId: o.tenantId,
      deviceId: o.deviceId,
      serverOrigin: o.serverOrigin,
      credentialOwnership: o.credentialOwnership,
      recovery: parseEvidenceRecoveryPurpose(o.recovery),
      sequence: o.sequence as number,
      body: o.body === null ? null : parseReadinessReport(o.body),
      completed: o.completed,
    };
  } catch {
    throw bad();
  }
}

export function evidenceRecoveryText(r: EvidenceRecoveryRecord): string {
  return JSON.stringify({
    tenantId: r.tenantId,
    deviceId: r.deviceId,
    serverOrigin: r.serverOrigin,
    credentialOwnership: r.credentialOwnership,
    recovery: r.recovery,
    sequence: r.sequence,
    body: r.body,
    completed: r.completed,
  });
}

interface StoredRecord {
  text: string;
  record: EvidenceRecoveryRecord;
}

async function readStoredRecord(exec: Pick<StationDb, "all">): Promise<StoredRecord | null> {
  const text = await readMetaText(exec, EVIDENCE_RECOVERY_KEY);
  return text === null ? null : { text, record: parseEvidenceRecoveryRecord(text) };
}

export async function readReplacementEvidenceRecovery(exec: Pick<StationDb, "all">): Promise<EvidenceRecoveryRecord | null> {
  return (await readStoredRecord(exec))?.record ?? null;
}

/**
 * Pairing, before the boundary and the roster: stores the answer's purpose.
 * A device that holds a record may pair again only for the same recovery:
 * the same device of the same server and execution, its epoch not going
 * back, and at the same epoch the same credential. A repeat with the
 * stored credential keeps the record as it stands. Pairing holds no
 * credential generation yet: the write is a compare-and-set on the stored
 * text, inside the configuration transition.
 */
export async function publishEvidenceRecovery(exec: MetaExec, p: Provisioning): Promise<void> {
  const stored = await readStoredRecord(exec);
  if (!p.recovery) {
    if (stored) throw new Error(EVIDENCE_RECOVERY_TEXT.purposeRequired);
    return;
  }
  if (p.apiKey === "") throw new Error(EVIDENCE_RECOVERY_TEXT.credentialMissing);
  const next: EvidenceRecoveryRecord = {
    tenantId: p.tenantId,
    deviceId: p.deviceId,
    serverOrigin: normalizeStationOrigin(p.serverUrl),
    credentialOwnership: await ownershipDigest(p.apiKey),
    recovery: p.recovery,
    sequence: -1,
    body: null,
    completed: false,
  };
  if (stored) {
    const s = stored.record;
    const same =
      s.tenantId === next.tenantId &&
      s.deviceId === next.deviceId &&
      s.serverOrigin === next.serverOrigin &&
      s.recovery.executionId === next.recovery.executionId &&
      s.recovery.credentialEpoch <= next.recovery.credentialEpoch &&
      (s.recovery.credentialEpoch < next.recovery.credentialEpoch || s.credentialOwnership === next.credentialOwnership);
    if (!same) throw new Error(EVIDENCE_RECOVERY_TEXT.ownerChanged);
    if (s.credentialOwnership === next.credentialOwnership) return;
  }
  const text = evidenceRecoveryText(next);
  await compareAndSetMeta(exec, EVIDENCE_RECOVERY_KEY, stored?.text ?? null, text);
  if ((await readMetaText(exec, EVIDENCE_RECOVERY_KEY)) !== text) throw new Error(EVIDENCE_RECOVERY_TEXT.publicationFailed);
}

async function recordOwnership(generation: CredentialGeneration, record: EvidenceRecoveryRecord): Promise<void> {
  const digest = isGenerationActive(generation) ? await generationOwnership(generation) : undefined;
  if (!isGenerationActive(generation) || digest !== record.credentialOwnership) throw new Error(EVIDENCE_RECOVERY_TEXT.credentialChanged);
}

/** Stores `next` in place of the text `expected` under the generation's commit lease. */
async function storeUnderLease(exec: MetaExec, generation: CredentialGeneration, expected: string, next: EvidenceRecoveryRecord): Promise<void> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(EVIDENCE_RECOVERY_TEXT.credentialChanged);
  try {
    await compareAndSetMeta(exec, EVIDENCE_RECOVERY_KEY, expected, evidenceRecoveryText(next));
  } finally {
    lease.release();
  }
}

/** The report to send: the stored one, or a new measurement stored first so that a restart sends the same report. */
async function storedReport(exec: MetaExec, generation: CredentialGeneration, stored: StoredRecord, clientBuild: string): Promise<StoredRecord> {
  const { record } = stored;
  if (record.body !== null) return stored;
  const m = await measureReplacementWork(exec);
  const reportSequence = record.sequence + 1;
  const body: ReadinessReport = {
    requestId: crypto.randomUUID(),
    intentId: record.recovery.intentId,
    credentialEpoch: record.recovery.credentialEpoch,
    reportSequence,
    clientBuild,
    storageRevision: record.sequence + 2,
    pending: m.pending,
    conflicts: m.conflicts,
    unknownPrints: m.unknownPrints,
    activeTasks: m.activeTasks,
    installedGrants: m.installedGrants,
    journal: { digest: await sha256Hex(measurementText(m, false)), highestSequence: m.highestSequence },
  };
  await storeUnderLease(exec, generation, stored.text, { ...record, sequence: reportSequence, body });
  const after = await readStoredRecord(exec);
  if (!after || after.record.body === null) throw new Error(EVIDENCE_RECOVERY_TEXT.reportNotPersisted);
  return after;
}

export interface SentRecoveryReport {
  report: ReadinessReport;
  response: ReadinessResponse;
}

/**
 * One report of the evidence recovery, when one is due: the stored report
 * or a new one, sent and its answer recorded. An eligible answer completes
 * the recovery; a blocked one clears the report so that the next poll
 * measures again.
 */
export async function sendEvidenceRecoveryReport(
  exec: MetaExec,
  generation: CredentialGeneration,
  client: StationApiClient,
  clientBuild: string,
): Promise<SentRecoveryReport | null> {
  const first = await readStoredRecord(exec);
  if (!first || first.record.completed) return null;
  await recordOwnership(generation, first.record);
  const stored = await storedReport(exec, generation, first, clientBuild);
  const report = stored.record.body!;
  const response = parseReadinessResponse(await client.post<unknown>(EVIDENCE_RECOVERY_PATH, report));
  if (response.requestId !== report.requestId || response.intentId !== report.intentId) {
    throw new Error(EVIDENCE_RECOVERY_TEXT.acknowledgementMismatch);
  }
  await recordOwnership(generation, stored.record);
  await storeUnderLease(exec, generation, stored.text, { ...stored.record, body: null, completed: response.eligibility.status === "eligible" });
  return { report, response };
}
