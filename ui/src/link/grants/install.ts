// Offline grant installation: the server's configuration, keyset, device
// and task grants with their frozen task snapshots are checked here and
// handed to the grant store as command rows, which apply them in one
// transaction each. The clock anchor is taken around each request.
import { isReplacementInProgress } from "../replacement/store";
import { updateReplacementBoundary } from "../replacement/boundary";
import { readReplacementEvidenceRecovery } from "../replacement/evidenceRecovery";
import { parseReplacementFence } from "../pairing/replacementWire";
import { z } from "zod";
import { boundedList, boundedText, plainText } from "../../devices/codes/bounded";
import { sha256Hex } from "../../devices/codes/digest";
import type { StationDb } from "../../store/station-db";
import { grantCommandStatement } from "../../store/grantCommands";
import type { StationApiClient } from "../api";
import { acquireCommitLease, type CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock, type ClockSample } from "../grantClock";
import { compareExecutionScope, errorText, readExecutionScope, type ExecutionScope } from "./executionScope";
import { parseStrictJson } from "./strictJson";
import {
  GRANT_PROTOCOL,
  grantKeysetSchema,
  grantOwnerSchema,
  isExactWebOrigin,
  safeCount,
  type GrantKeyset,
  type GrantOwner,
  type OfflineGrant,
} from "./schemas";
import { readKeyId, verificationKeys, verifyGrant } from "./verify";

export const INSTALL_TEXT = {
  sequenceExhausted: "offline grant install sequence exhausted",
  configurationOwner: "offline grant configuration owner mismatch",
  configurationOrigin: "offline grant configuration origin mismatch",
  denied: "offline grants denied: ",
  keysetOrigin: "offline grant keyset origin mismatch",
  staleCredential: "offline grant stale credential",
  bootChanged: "offline grant clock boot changed during request",
  ownerOrigin: "offline grant owner/origin mismatch",
  verificationFailed: "offline grant verification failed: ",
  ownerMismatch: "offline grant owner mismatch",
  canonicalDigest: "offline grant canonical digest mismatch",
  canonicalBinding: "offline grant canonical binding mismatch",
  snapshotSet: "offline grant task snapshot set mismatch",
  pickup: "offline grant task kind is not supported by Station",
  anchor: "offline grant clock anchor mismatch",
  answerInvalid: "offline grant answer is not valid",
} as const;

export interface ExpectedDevice {
  tenantId: string;
  deviceId: string;
  kind: "station";
}

/** What keeps grants from being installed or used: a device replacement
 * under way, and an evidence recovery still to report. */
export interface GrantFences {
  replacementInProgress(): Promise<boolean>;
  evidenceRecoveryPending(): Promise<boolean>;
}

/** The station's fences: its device replacement records (drain row, boundary, evidence recovery). */
export function stationGrantFences(db: Pick<StationDb, "all">): GrantFences {
  return {
    replacementInProgress: () => isReplacementInProgress(db),
    evidenceRecoveryPending: async () => (await readReplacementEvidenceRecovery(db)) !== null,
  };
}

export interface GrantInstallContext {
  db: StationDb;
  client: StationApiClient;
  configuredOrigin: string;
  generation: CredentialGeneration;
  expectedDevice: ExpectedDevice;
  sampleClock?: () => Promise<ClockSample>;
  fences?: GrantFences;
}

export interface GrantTask {
  taskKind: "shift" | "inventory";
  taskId: string;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** More grants (and task snapshots) than one envelope carries for one device and its tasks. */
export const MAX_ENVELOPE_GRANTS = 128;
/** The longest compact token read. */
export const MAX_GRANT_COMPACT = 65_536;
/** The longest frozen task text read: no more than the answer's own body ceiling. */
export const MAX_SNAPSHOT_CANONICAL = 4 * 1024 * 1024;
const MODE = z.enum(["observe", "strict"]);
export type InstallMode = z.infer<typeof MODE>;

const snapshotSchema = z
  .object({
    taskKind: z.enum(["shift", "inventory", "pickup"]),
    taskId: boundedText(36, z.string().regex(UUID)),
    snapshotDigest: z.string().regex(/^[0-9a-f]{64}$/),
    canonical: boundedText(MAX_SNAPSHOT_CANONICAL, z.string().min(1)),
  })
  .strict();

export const grantEnvelopeSchema = z
  .object({
    protocol: z.literal(GRANT_PROTOCOL),
    serverTime: safeCount,
    owner: grantOwnerSchema,
    mode: MODE,
    grants: boundedList(boundedText(MAX_GRANT_COMPACT, z.string().min(1)), MAX_ENVELOPE_GRANTS),
    taskSnapshots: boundedList(snapshotSchema, MAX_ENVELOPE_GRANTS),
  })
  .strict();
export type GrantEnvelope = z.infer<typeof grantEnvelopeSchema>;

const denialSchema = z
  .object({ status: z.literal("denied"), reason: z.enum(["policy_not_configured", "facts_unknown", "task_not_frozen", "bounds_required"]) })
  .strict();

export const grantAnswerSchema = z.union([z.object({ status: z.literal("issued"), envelope: grantEnvelopeSchema }).strict(), denialSchema]);
export type GrantAnswer = z.infer<typeof grantAnswerSchema>;

const keysetAnswerSchema = z.union([grantKeysetSchema, z.object({ status: z.literal("denied"), reason: plainText() }).strict()]);

export const configurationAnswerSchema = z
  .object({
    protocol: z.literal(GRANT_PROTOCOL),
    owner: grantOwnerSchema,
    serverTime: safeCount,
    mode: MODE,
    policyRevision: boundedText(256, z.string().min(1)).nullable(),
    keyset: grantKeysetSchema.nullable(),
    replacement: z.unknown().transform((v, ctx) => {
      try {
        return parseReplacementFence(v);
      } catch {
        ctx.addIssue({ code: z.ZodIssueCode.custom });
        return z.NEVER;
      }
    }).optional(),
  })
  .strict();
export type ConfigurationAnswer = z.infer<typeof configurationAnswerSchema>;

function parsed<S extends z.ZodTypeAny>(schema: S, value: unknown): z.output<S> {
  const result = schema.safeParse(value);
  if (!result.success) throw new Error(INSTALL_TEXT.answerInvalid);
  return result.data;
}

export function grantRequestBody(extra: Record<string, unknown> = {}) {
  return { protocol: GRANT_PROTOCOL, capability: GRANT_PROTOCOL, requestId: crypto.randomUUID(), ...extra };
}

const MAX_SEQUENCE_SQL = `SELECT MAX(s) AS top FROM (
  SELECT MAX(request_sequence) AS s FROM offline_grant_install_commands
  UNION ALL SELECT MAX(request_sequence) FROM offline_grant_keyset_commands
  UNION ALL SELECT MAX(request_sequence) FROM offline_grant_configuration_commands
  UNION ALL SELECT MAX(grant_install_floor) FROM device_replacement_drain
)`;

export async function nextGrantRequestSequence(db: StationDb): Promise<number> {
  const rows = await db.all<{ top: number | null }>(MAX_SEQUENCE_SQL);
  const top = rows[0]?.top ?? null;
  const next = top === null ? 0 : Number(top) + 1;
  if (!Number.isSafeInteger(next) || next < 0) throw new Error(INSTALL_TEXT.sequenceExhausted);
  return next;
}

async function sampleOrNull(sample: () => Promise<ClockSample>): Promise<ClockSample | null> {
  try {
    return await sample();
  } catch {
    return null;
  }
}

/** Runs `write` under a commit lease; without one, fails with the stale-credential text. */
async function underLease<T>(generation: CredentialGeneration, write: () => Promise<T>): Promise<T> {
  const lease = acquireCommitLease(generation);
  if (!lease) throw new Error(INSTALL_TEXT.staleCredential);
  try {
    return await write();
  } finally {
    lease.release();
  }
}

const keysetPayload = (keyset: GrantKeyset, retiredKids: readonly string[] = keyset.retiredKids) => ({
  origin: keyset.origin,
  revision: keyset.revision,
  json: JSON.stringify(keyset),
  retiredKids: [...retiredKids],
});

export async function installOfflineGrantConfiguration(ctx: GrantInstallContext): Promise<ConfigurationAnswer> {
  const sample = ctx.sampleClock ?? (() => sampleGrantClock());
  const before = await sampleOrNull(sample);
  const sequence = await nextGrantRequestSequence(ctx.db);
  const raw = await ctx.client.post("/station/grants/v1/configuration", grantRequestBody());
  const after = await sampleOrNull(sample);
  const answer = parsed(configurationAnswerSchema, raw);
  const { owner } = answer;
  const expected = ctx.expectedDevice;
  if (owner.tenantId !== expected.tenantId || owner.deviceId !== expected.deviceId || owner.kind !== expected.kind) {
    throw new Error(INSTALL_TEXT.configurationOwner);
  }
  if (answer.keyset && answer.keyset.origin !== ctx.configuredOrigin) throw new Error(INSTALL_TEXT.configurationOrigin);
  // An anchor pairs the server's time with a monotonic reading of one boot;
  // across a restart between the samples there is none.
  const clock =
    before && after && before.bootId === after.bootId ? { monotonicMs: before.monotonicMs, bootId: before.bootId, wallMs: after.wallMs } : null;
  await underLease(ctx.generation, () =>
    ctx.db.atomic([
      grantCommandStatement("configuration", sequence, {
        owner,
        mode: answer.mode,
        policyRevision: answer.policyRevision,
        serverTime: answer.serverTime,
        keyset: answer.keyset ? keysetPayload(answer.keyset) : null,
        clock,
      }),
    ]),
  );
  // The server's time of this answer moves a new device's boundary on.
  await updateReplacementBoundary(ctx.db, ctx.generation, owner, answer.replacement);
  return answer;
}

export interface VerifiedGrant {
  compact: string;
  kid: string;
  grant: OfflineGrant;
}

export interface VerifiedSnapshot {
  taskKind: string;
  taskId: string;
  snapshotDigest: string;
  canonical: string;
  scope: unknown;
}

export interface VerifiedEnvelope {
  envelope: GrantEnvelope;
  keyset: GrantKeyset;
  grants: VerifiedGrant[];
  snapshots: VerifiedSnapshot[];
}

const sameOwner = (a: GrantOwner, b: GrantOwner) =>
  a.tenantId === b.tenantId && a.deviceId === b.deviceId && a.kind === b.kind && a.credentialEpoch === b.credentialEpoch;

const taskKey = (kind: string, id: string, digest: string) => `${kind}\u0000${id}\u0000${digest}`;

export async function verifyGrantEnvelope(
  envelopeValue: unknown,
  keysetValue: unknown,
  expectedOwner: GrantOwner,
  configuredOrigin: string,
): Promise<VerifiedEnvelope> {
  const envelope = parsed(grantEnvelopeSchema, envelopeValue);
  const keyset = parsed(grantKeysetSchema, keysetValue);
  if (!sameOwner(envelope.owner, expectedOwner) || keyset.origin !== configuredOrigin || !isExactWebOrigin(configuredOrigin)) {
    throw new Error(INSTALL_TEXT.ownerOrigin);
  }
  const keys = verificationKeys(keyset);
  const grants: VerifiedGrant[] = [];
  for (const compact of envelope.grants) {
    const verified = await verifyGrant(compact, keys, configuredOrigin);
    if (!verified.ok) throw new Error(INSTALL_TEXT.verificationFailed + verified.reason);
    if (!sameOwner(verified.grant, expectedOwner)) throw new Error(INSTALL_TEXT.ownerMismatch);
    grants.push({ compact, kid: readKeyId(compact), grant: verified.grant });
  }
  const snapshots: VerifiedSnapshot[] = [];
  for (const snapshot of envelope.taskSnapshots) {
    if (sha256Hex(snapshot.canonical) !== snapshot.snapshotDigest) throw new Error(INSTALL_TEXT.canonicalDigest);
    let bound: unknown;
    try {
      bound = parseStrictJson(snapshot.canonical);
    } catch {
      throw new Error(INSTALL_TEXT.canonicalBinding);
    }
    const b = bound as Record<string, unknown> | null;
    if (typeof b !== "object" || b === null || Array.isArray(b) || b.taskKind !== snapshot.taskKind || b.taskId !== snapshot.taskId || !("scope" in b)) {
      throw new Error(INSTALL_TEXT.canonicalBinding);
    }
    snapshots.push({ ...snapshot, scope: b.scope });
  }
  const grantKeys = grants
    .flatMap(({ grant }) => (grant.kindOfGrant === "task" ? [taskKey(grant.taskKind, grant.taskId, grant.snapshotDigest)] : []))
    .sort();
  const snapshotKeys = snapshots.map((s) => taskKey(s.taskKind, s.taskId, s.snapshotDigest)).sort();
  if (new Set(snapshotKeys).size !== snapshotKeys.length || grantKeys.join("\u0001") !== snapshotKeys.join("\u0001")) {
    throw new Error(INSTALL_TEXT.snapshotSet);
  }
  return { envelope, keyset, grants, snapshots };
}

export interface ClockAnchor {
  serverMs: number;
  monotonicMs: number;
  bootId: string;
  wallMs: number;
}

// Refusals of the store that mean "someone newer already installed": the
// install is dropped, not failed.
const STALE_INSTALL_TEXTS = ["REPLACEMENT_DRAIN", "OFFLINE_GRANT_STALE_INSTALL", "OFFLINE_GRANT_STALE_EPOCH", "UNIQUE constraint failed: offline_grant_install_commands"];

export interface InstallEnvelopeInput {
  envelope: unknown;
  keyset: GrantKeyset;
  sequence: number;
  clock: ClockAnchor;
}

/** Verifies and installs one envelope; false when a newer install or a fence makes it stale (nothing is written then). */
export async function installGrantEnvelope(ctx: GrantInstallContext, input: InstallEnvelopeInput): Promise<boolean> {
  const fences = ctx.fences ?? stationGrantFences(ctx.db);
  const envelopeValue = parsed(grantEnvelopeSchema, input.envelope);
  // Pickup work belongs to kiosks; refused before anything else is looked at.
  if (envelopeValue.taskSnapshots.some((s) => s.taskKind === "pickup")) throw new Error(INSTALL_TEXT.pickup);
  const retiredRows = await ctx.db.all<{ kid: string }>("SELECT kid FROM offline_grant_retired_kids WHERE origin = ?", [ctx.configuredOrigin]);
  const retired = [...new Set([...input.keyset.retiredKids, ...retiredRows.map((r) => r.kid)])];
  const keyset = { ...input.keyset, retiredKids: retired };
  const expectedOwner: GrantOwner = { ...ctx.expectedDevice, credentialEpoch: envelopeValue.owner.credentialEpoch };
  const verified = await verifyGrantEnvelope(envelopeValue, keyset, expectedOwner, ctx.configuredOrigin);
  for (const snapshot of verified.snapshots) {
    const local = await readExecutionScope(ctx.db, snapshot as { taskKind: string; taskId: string });
    compareExecutionScope(snapshot, local);
  }
  if (input.clock.serverMs !== verified.envelope.serverTime) throw new Error(INSTALL_TEXT.anchor);
  const lease = acquireCommitLease(ctx.generation);
  if (!lease) return false;
  try {
    if (await fences.evidenceRecoveryPending()) return false;
    const replacing = await fences.replacementInProgress();
    const grants = verified.grants
      .filter(({ grant }) => !(replacing && grant.kindOfGrant === "device"))
      .map(({ grant, kid, compact }) => ({ grantId: grant.grantId, kid, compact, json: JSON.stringify(grant), credentialEpoch: grant.credentialEpoch }));
    const payload = {
      owner: verified.envelope.owner,
      mode: verified.envelope.mode,
      keyset: keysetPayload(keyset, retired),
      grants,
      snapshots: verified.snapshots.map((s) => ({
        taskKind: s.taskKind,
        taskId: s.taskId,
        snapshotDigest: s.snapshotDigest,
        canonical: s.canonical,
        scopeJson: JSON.stringify(s.scope),
      })),
      clock: input.clock,
    };
    try {
      await ctx.db.atomic([grantCommandStatement("install", input.sequence, payload)]);
    } catch (err) {
      const text = errorText(err);
      if (STALE_INSTALL_TEXTS.some((t) => text.includes(t))) return false;
      throw err;
    }
    return true;
  } finally {
    lease.release();
  }
}

export type RequestOutcome = { status: "issued"; installed: boolean } | { status: "denied"; reason: string };

/** Requests device grants, or the task's grants when `task` is given, and installs what is issued. */
export async function requestOfflineGrants(ctx: GrantInstallContext, task?: GrantTask): Promise<RequestOutcome> {
  const sample = ctx.sampleClock ?? (() => sampleGrantClock());
  const first = await sample();
  const sequence = await nextGrantRequestSequence(ctx.db);
  const body = grantRequestBody(task ? { taskKind: task.taskKind, taskId: task.taskId } : {});
  const [keysetRaw, grantRaw] = await Promise.all([
    ctx.client.get("/station/grants/v1/keyset"),
    ctx.client.post(task ? "/station/grants/v1/tasks" : "/station/grants/v1/device", body),
  ]);
  const keysetAnswer = parsed(keysetAnswerSchema, keysetRaw);
  if ("status" in keysetAnswer) throw new Error(INSTALL_TEXT.denied + keysetAnswer.reason);
  const keyset = keysetAnswer;
  const answer = parsed(grantAnswerSchema, grantRaw);
  if (answer.status === "denied") {
    if (keyset.origin !== ctx.configuredOrigin) throw new Error(INSTALL_TEXT.keysetOrigin);
    await underLease(ctx.generation, () => ctx.db.atomic([grantCommandStatement("keyset", sequence, keysetPayload(keyset))]));
    return { status: "denied", reason: answer.reason };
  }
  const second = await sample();
  if (second.bootId !== first.bootId) throw new Error(INSTALL_TEXT.bootChanged);
  // The monotonic reading precedes the request, so trusted time built from
  // this anchor may run ahead of the server's by the request's latency.
  const clock: ClockAnchor = { serverMs: answer.envelope.serverTime, monotonicMs: first.monotonicMs, bootId: first.bootId, wallMs: second.wallMs };
  const installed = await installGrantEnvelope(ctx, { envelope: answer.envelope, keyset, sequence, clock });
  return { status: "issued", installed };
}

interface InstalledTaskGrantRow {
  scope_json: string;
}

/** Device grants when the task is not being resumed, then the task's grants. */
export async function ensureTaskGrants(ctx: GrantInstallContext, task: GrantTask): Promise<{ resuming: boolean }> {
  const rows = await ctx.db.all<InstalledTaskGrantRow>(
    `SELECT sn.scope_json FROM offline_grant_grants g
     JOIN offline_grant_snapshots sn
       ON sn.task_kind = json_extract(g.grant_json, '$.taskKind') AND sn.task_id = json_extract(g.grant_json, '$.taskId')
       AND sn.snapshot_digest = json_extract(g.grant_json, '$.snapshotDigest')
     JOIN offline_grant_install_state s ON s.id = 1
     JOIN offline_grant_task_admissions a
       ON a.tenant_id = s.tenant_id AND a.device_id = s.device_id AND a.owner_kind = s.owner_kind AND a.credential_epoch = s.credential_epoch
       AND a.task_kind = sn.task_kind AND a.task_id = sn.task_id AND a.snapshot_digest = sn.snapshot_digest
     WHERE json_extract(g.grant_json, '$.kindOfGrant') = 'task'
       AND json_extract(g.grant_json, '$.taskKind') = ? AND json_extract(g.grant_json, '$.taskId') = ?
     ORDER BY g.installed_sequence DESC`,
    [task.taskKind, task.taskId],
  );
  let resuming = false;
  if (rows.length > 0) {
    let local: ExecutionScope | null = null;
    try {
      local = await readExecutionScope(ctx.db, task);
    } catch {
      local = null;
    }
    if (local) {
      resuming = rows.some((row) => {
        try {
          compareExecutionScope({ ...task, scope: JSON.parse(row.scope_json) as unknown }, local!);
          return true;
        } catch {
          return false;
        }
      });
    }
  }
  if (!resuming) await requestOfflineGrants(ctx);
  try {
    await requestOfflineGrants(ctx, task);
  } catch (err) {
    if (!resuming) throw err;
  }
  return { resuming };
}

export interface InstalledDeviceGrant {
  credentialEpoch: number;
  requestSequence: number;
  mode: InstallMode;
  policyRevision: string | null;
  keysetRevision: string;
  grantId: string;
  grantJson: string;
}

export async function readInstalledDeviceGrant(ctx: Pick<GrantInstallContext, "db" | "configuredOrigin" | "expectedDevice">): Promise<InstalledDeviceGrant | null> {
  const e = ctx.expectedDevice;
  const rows = await ctx.db.all<Record<string, unknown>>(
    `SELECT c.credential_epoch, s.request_sequence, s.mode, c.policy_revision, k.revision AS keyset_revision, g.grant_id, g.grant_json
     FROM offline_grant_configuration c
     JOIN offline_grant_install_state s
       ON s.id = 1 AND s.tenant_id = c.tenant_id AND s.device_id = c.device_id AND s.owner_kind = c.owner_kind
       AND s.credential_epoch = c.credential_epoch
     JOIN offline_grant_keysets k ON k.origin = ?
     JOIN offline_grant_grants g
       ON json_extract(g.grant_json, '$.kindOfGrant') = 'device'
       AND json_extract(g.grant_json, '$.tenantId') = c.tenant_id AND json_extract(g.grant_json, '$.deviceId') = c.device_id
       AND json_extract(g.grant_json, '$.kind') = c.owner_kind AND g.credential_epoch = c.credential_epoch
       AND json_extract(g.grant_json, '$.policyRevision') IS c.policy_revision
     WHERE c.id = 1 AND c.tenant_id = ? AND c.device_id = ? AND c.owner_kind = ?
     ORDER BY g.installed_sequence DESC
     LIMIT 1`,
    [ctx.configuredOrigin, e.tenantId, e.deviceId, e.kind],
  );
  const row = rows[0];
  if (!row) return null;
  return {
    credentialEpoch: Number(row.credential_epoch),
    requestSequence: Number(row.request_sequence),
    mode: row.mode as InstallMode,
    policyRevision: (row.policy_revision as string | null) ?? null,
    keysetRevision: String(row.keyset_revision),
    grantId: String(row.grant_id),
    grantJson: String(row.grant_json),
  };
}

export async function hasInstalledDeviceGrant(ctx: Pick<GrantInstallContext, "db" | "configuredOrigin" | "expectedDevice">): Promise<boolean> {
  return (await readInstalledDeviceGrant(ctx)) !== null;
}
