// The readiness report: what the station has installed, sent to the server
// from an outbox row until it is acknowledged. One installed state yields
// one row and one request id, however often the report is attempted.
import { z } from "zod";
import { boundedText } from "../../devices/codes/bounded";
import { sha256Hex } from "../../devices/codes/digest";
import { acquireCommitLease, generationOwnership, isGenerationActive } from "../credentialGeneration";
import { readInstalledDeviceGrant, type GrantInstallContext, type InstallMode } from "./install";
import { GRANT_PROTOCOL, parseGrantPayload } from "./schemas";

export const READINESS_TEXT = {
  identity: "offline grant readiness identity mismatch",
  notStored: "offline grant readiness intent was not stored",
  responseIdentity: "offline grant readiness response identity mismatch",
} as const;

export const STORAGE_REVISION = 1;

export interface ReadinessBody {
  protocol: typeof GRANT_PROTOCOL;
  capability: "offline-grants-readiness-v1";
  requestId: string;
  clientBuild: string;
  storageRevision: number;
  installed: { mode: InstallMode; policyRevision: string | null; keysetRevision: string | null; verifiedGrantId: string | null };
}

export interface ReadinessIntent {
  requestId: string;
  body: ReadinessBody;
  credentialOwnership: string;
}

export interface ReadinessContext extends GrantInstallContext {
  clientBuild: string;
}

export const readinessAnswerSchema = z
  .object({
    protocol: z.literal(GRANT_PROTOCOL),
    requestId: boundedText(36, z.string().uuid()),
    receivedAt: boundedText(64, z.string().datetime({ offset: true })),
    accepted: z.literal(true),
    matchesCurrentConfiguration: z.boolean(),
    verifiedGrantMatched: z.boolean(),
  })
  .strict();

export function readinessStateKey(parts: {
  credentialOwnership: string;
  requestSequence: number;
  mode: string;
  policyRevision: string | null;
  keysetRevision: string | null;
  grantId: string | null;
  clientBuild: string;
  storageRevision: number;
}): string {
  const { credentialOwnership, requestSequence, mode, policyRevision, keysetRevision, grantId, clientBuild, storageRevision } = parts;
  return sha256Hex(JSON.stringify({ credentialOwnership, requestSequence, mode, policyRevision, keysetRevision, grantId, clientBuild, storageRevision }));
}

interface OutboxRow {
  request_id: string;
  body_json: string;
  credential_ownership: string;
  acknowledged_at: string | null;
  cancelled_at: string | null;
}

function intentOf(row: OutboxRow): ReadinessIntent {
  const body = JSON.parse(row.body_json) as ReadinessBody;
  if (body.requestId !== row.request_id) throw new Error(READINESS_TEXT.identity);
  return { requestId: row.request_id, body, credentialOwnership: row.credential_ownership };
}

const readRow = (ctx: ReadinessContext, stateKey: string) =>
  ctx.db.all<OutboxRow>(
    "SELECT request_id, body_json, credential_ownership, acknowledged_at, cancelled_at FROM offline_grant_readiness_outbox WHERE state_key = ?",
    [stateKey],
  );

export async function buildReadinessIntent(ctx: ReadinessContext): Promise<ReadinessIntent | null> {
  const ownership = await generationOwnership(ctx.generation);
  if (!ownership) return null;
  const lease = acquireCommitLease(ctx.generation);
  if (!lease) return null;
  try {
    const installed = await readInstalledDeviceGrant(ctx);
    if (!installed) return null;
    const parsed = parseGrantPayload(JSON.parse(installed.grantJson));
    const e = ctx.expectedDevice;
    if (
      !parsed.ok ||
      parsed.grant.kindOfGrant !== "device" ||
      parsed.grant.tenantId !== e.tenantId ||
      parsed.grant.deviceId !== e.deviceId ||
      parsed.grant.kind !== e.kind ||
      parsed.grant.credentialEpoch !== installed.credentialEpoch ||
      parsed.grant.policyRevision !== installed.policyRevision
    ) {
      return null;
    }
    const stateKey = readinessStateKey({
      credentialOwnership: ownership,
      requestSequence: installed.requestSequence,
      mode: installed.mode,
      policyRevision: installed.policyRevision,
      keysetRevision: installed.keysetRevision,
      grantId: installed.grantId,
      clientBuild: ctx.clientBuild,
      storageRevision: STORAGE_REVISION,
    });
    const existing = (await readRow(ctx, stateKey))[0];
    if (existing) return existing.acknowledged_at === null && existing.cancelled_at === null ? intentOf(existing) : null;
    const requestId = crypto.randomUUID();
    const body: ReadinessBody = {
      protocol: GRANT_PROTOCOL,
      capability: "offline-grants-readiness-v1",
      requestId,
      clientBuild: ctx.clientBuild,
      storageRevision: STORAGE_REVISION,
      installed: {
        mode: installed.mode,
        policyRevision: installed.policyRevision,
        keysetRevision: installed.keysetRevision,
        verifiedGrantId: installed.grantId,
      },
    };
    await ctx.db.run(
      `INSERT INTO offline_grant_readiness_outbox (request_id, state_key, body_json, credential_ownership)
       VALUES (?, ?, ?, ?) ON CONFLICT (state_key) DO NOTHING`,
      [requestId, stateKey, JSON.stringify(body), ownership],
    );
    const stored = (await readRow(ctx, stateKey))[0];
    if (!stored) throw new Error(READINESS_TEXT.notStored);
    return stored.acknowledged_at === null && stored.cancelled_at === null ? intentOf(stored) : null;
  } finally {
    lease.release();
  }
}

const PENDING = "request_id = ? AND credential_ownership = ? AND acknowledged_at IS NULL AND cancelled_at IS NULL";

async function withLease<T>(ctx: ReadinessContext, work: () => Promise<T>, none: T): Promise<T> {
  const lease = acquireCommitLease(ctx.generation);
  if (!lease) return none;
  try {
    return await work();
  } finally {
    lease.release();
  }
}

/** Sends the given (or a freshly built) report; true once the server acknowledged it. */
export async function sendOfflineGrantReadiness(ctx: ReadinessContext, given?: ReadinessIntent | null): Promise<boolean> {
  const intent = given ?? (await buildReadinessIntent(ctx));
  if (!intent) return false;
  const pending = await withLease(
    ctx,
    async () => {
      await ctx.db.run(`UPDATE offline_grant_readiness_outbox SET attempts = attempts + 1 WHERE ${PENDING}`, [intent.requestId, intent.credentialOwnership]);
      const rows = await ctx.db.all(`SELECT 1 FROM offline_grant_readiness_outbox WHERE ${PENDING}`, [intent.requestId, intent.credentialOwnership]);
      return rows.length === 1;
    },
    false,
  );
  if (!pending || !isGenerationActive(ctx.generation)) return false;
  const raw = await ctx.client.post("/station/grants/v1/readiness", intent.body);
  const answer = readinessAnswerSchema.safeParse(raw);
  if (!answer.success || answer.data.requestId !== intent.requestId) throw new Error(READINESS_TEXT.responseIdentity);
  return withLease(
    ctx,
    async () => {
      await ctx.db.run(`UPDATE offline_grant_readiness_outbox SET acknowledged_at = CURRENT_TIMESTAMP WHERE ${PENDING}`, [
        intent.requestId,
        intent.credentialOwnership,
      ]);
      const rows = await ctx.db.all("SELECT 1 FROM offline_grant_readiness_outbox WHERE request_id = ? AND acknowledged_at IS NOT NULL", [
        intent.requestId,
      ]);
      return rows.length === 1;
    },
    false,
  );
}

/** Every pending report of this credential, oldest first, for resending each with its own request id. */
export async function readPendingReadiness(ctx: ReadinessContext): Promise<ReadinessIntent[]> {
  const ownership = await generationOwnership(ctx.generation);
  if (!ownership) return [];
  const rows = await ctx.db.all<OutboxRow>(
    `SELECT request_id, body_json, credential_ownership, acknowledged_at, cancelled_at FROM offline_grant_readiness_outbox
     WHERE credential_ownership = ? AND acknowledged_at IS NULL AND cancelled_at IS NULL ORDER BY created_at, rowid`,
    [ownership],
  );
  return rows.map(intentOf);
}
