// The replacement boundary of a new device: it may start no new work before
// the server-given time, because the device it replaces may still work
// offline until then. Pairing stores the boundary with the server's time of
// that moment; later grant configuration answers move the server time on
// until it reaches the boundary. The record names the credential that wrote
// it, and only that credential moves it.
import { normalizeStationOrigin } from "../api";
import { acquireCommitLease, generationOwnership, ownershipDigest, type CredentialGeneration } from "../credentialGeneration";
import type { GrantOwner } from "../grants/schemas";
import type { Provisioning } from "../pairing/provisioning";
import { parseReplacementFence, ReplacementRecordError, type ReplacementFence } from "../pairing/replacementWire";
import type { StationDb } from "../../store/station-db";
import { compareAndSetMeta, exactMembers, isText, jsonOf, readMetaText, type MetaExec } from "./metaRecord";

export const REPLACEMENT_TARGET_KEY = "device_replacement_target_v1";

export const BOUNDARY_TEXT = {
  required: "Replacement boundary required",
  publicationFailed: "Replacement boundary publication failed",
  pairingMissing: "Replacement pairing boundary missing",
  identityMismatch: "Replacement boundary identity mismatch",
  credentialChanged: "Replacement credential changed",
  invalidTarget: "Invalid replacement target",
} as const;

export interface ReplacementTarget {
  tenantId: string;
  deviceId: string;
  serverOrigin: string;
  credentialOwnership: string;
  fence: ReplacementFence;
}

const TARGET_MEMBERS = ["tenantId", "deviceId", "serverOrigin", "credentialOwnership", "fence"] as const;

/** The stored record, strictly; a value that is not one refuses with "Invalid replacement target". */
export function parseReplacementTarget(text: string): ReplacementTarget {
  const o = exactMembers(jsonOf(text), TARGET_MEMBERS);
  if (!o || !isText(o.tenantId) || !isText(o.deviceId) || !isText(o.serverOrigin) || !isText(o.credentialOwnership)) {
    throw new ReplacementRecordError(BOUNDARY_TEXT.invalidTarget);
  }
  let fence: ReplacementFence;
  try {
    fence = parseReplacementFence(o.fence);
  } catch {
    throw new ReplacementRecordError(BOUNDARY_TEXT.invalidTarget);
  }
  return { tenantId: o.tenantId, deviceId: o.deviceId, serverOrigin: o.serverOrigin, credentialOwnership: o.credentialOwnership, fence };
}

/** The record's text, members in their fixed order so that equal records have equal texts. */
export function replacementTargetText(t: ReplacementTarget): string {
  const { version, executionId, credentialEpoch, newWorkAllowedAt, serverTime } = t.fence;
  return JSON.stringify({
    tenantId: t.tenantId,
    deviceId: t.deviceId,
    serverOrigin: t.serverOrigin,
    credentialOwnership: t.credentialOwnership,
    fence: { version, executionId, credentialEpoch, newWorkAllowedAt, serverTime },
  });
}

interface StoredTarget {
  text: string;
  target: ReplacementTarget;
}

async function readStoredTarget(exec: Pick<StationDb, "all">): Promise<StoredTarget | null> {
  const text = await readMetaText(exec, REPLACEMENT_TARGET_KEY);
  return text === null ? null : { text, target: parseReplacementTarget(text) };
}

export async function readReplacementTarget(exec: Pick<StationDb, "all">): Promise<ReplacementTarget | null> {
  return (await readStoredTarget(exec))?.target ?? null;
}

export const isTargetWaiting = (t: ReplacementTarget | null): boolean => t !== null && t.fence.serverTime < t.fence.newWorkAllowedAt;

/** True while the stored boundary lies ahead of the server time the station holds. */
export async function isReplacementTargetWaiting(exec: Pick<StationDb, "all">): Promise<boolean> {
  return isTargetWaiting(await readReplacementTarget(exec));
}

/**
 * Whether a newer pairing answer may replace the stored boundary: the same
 * device of the same server and the same execution with the same boundary
 * time, an epoch that does not go back (and, at the same epoch, the same
 * credential), and a server time that does not go back.
 */
function mayReplace(stored: ReplacementTarget, next: ReplacementTarget): boolean {
  const a = stored.fence;
  const b = next.fence;
  return (
    stored.tenantId === next.tenantId &&
    stored.deviceId === next.deviceId &&
    stored.serverOrigin === next.serverOrigin &&
    a.executionId === b.executionId &&
    a.newWorkAllowedAt === b.newWorkAllowedAt &&
    a.credentialEpoch <= b.credentialEpoch &&
    (a.credentialEpoch < b.credentialEpoch || stored.credentialOwnership === next.credentialOwnership) &&
    a.serverTime <= b.serverTime
  );
}

/**
 * Pairing, before the enrolment is written: stores the answer's boundary.
 * An answer without one may not pair while a stored boundary still waits
 * (the old device may be working); a boundary that has passed stays stored.
 * Pairing holds no credential generation yet: the write is a
 * compare-and-set on the stored text, inside the configuration transition.
 */
export async function publishReplacementBoundary(exec: MetaExec, p: Provisioning): Promise<void> {
  const stored = await readStoredTarget(exec);
  if (!p.replacement) {
    if (stored && isTargetWaiting(stored.target)) throw new Error(BOUNDARY_TEXT.required);
    return;
  }
  const next: ReplacementTarget = {
    tenantId: p.tenantId,
    deviceId: p.deviceId,
    serverOrigin: normalizeStationOrigin(p.serverUrl),
    credentialOwnership: await ownershipDigest(p.apiKey),
    fence: p.replacement,
  };
  const text = replacementTargetText(next);
  if (!stored || (stored.text !== text && mayReplace(stored.target, next))) {
    await compareAndSetMeta(exec, REPLACEMENT_TARGET_KEY, stored?.text ?? null, text);
  }
  if ((await readMetaText(exec, REPLACEMENT_TARGET_KEY)) !== text) throw new Error(BOUNDARY_TEXT.publicationFailed);
}

/**
 * A grant configuration answer's boundary: the server's time moves the
 * stored boundary on, never back. Answers whether the boundary now holds
 * this fence's server time.
 */
export async function updateReplacementBoundary(
  exec: MetaExec,
  generation: CredentialGeneration,
  owner: GrantOwner,
  fence: ReplacementFence | undefined,
): Promise<boolean> {
  if (!fence) return false;
  const stored = await readStoredTarget(exec);
  if (!stored) throw new Error(BOUNDARY_TEXT.pairingMissing);
  const { target } = stored;
  const ownership = await generationOwnership(generation);
  const same =
    target.tenantId === owner.tenantId &&
    target.deviceId === owner.deviceId &&
    owner.kind === "station" &&
    ownership !== undefined &&
    target.credentialOwnership === ownership &&
    fence.credentialEpoch === owner.credentialEpoch &&
    fence.credentialEpoch === target.fence.credentialEpoch &&
    fence.executionId === target.fence.executionId &&
    fence.newWorkAllowedAt === target.fence.newWorkAllowedAt;
  if (!same) throw new Error(BOUNDARY_TEXT.identityMismatch);
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(BOUNDARY_TEXT.credentialChanged);
  try {
    if (target.fence.serverTime > fence.serverTime) return false;
    const text = replacementTargetText({ ...target, fence });
    if (text !== stored.text) await compareAndSetMeta(exec, REPLACEMENT_TARGET_KEY, stored.text, text);
    return (await readMetaText(exec, REPLACEMENT_TARGET_KEY)) === text;
  } finally {
    lease.release();
  }
}
