// The shapes of grant tokens and keysets. Every object is strict: a member
// this station does not know is a refusal, never silently dropped, because
// a signed permit must mean exactly what was read.
import { z } from "zod";
import { boundedList, boundedText, filledText } from "../../devices/codes/bounded";

export const GRANT_TOKEN_TYPE = "dorvane-offline-grant+jws";
export const GRANT_PROTOCOL = "offline-grants-v1";

const text = filledText();

/** More lines than any grant lists (capabilities, event types, budget lines). */
const MAX_GRANT_LINES = 64;
export const safeCount = z.number().int().min(0).max(Number.MAX_SAFE_INTEGER);
const epochMs = safeCount;

export const EVENT_TYPES = [
  "shift.scan.v1",
  "shift.box.close.v1",
  "shift.pallet.close.v1",
  "shift.label.prepare.v1",
  "shift.close.v1",
  "inventory.scan.v1",
  "inventory.repack.v1",
  "inventory.box.close.v1",
  "inventory.close.v1",
  "pickup.complete.v1",
] as const;
export type GrantEventType = (typeof EVENT_TYPES)[number];

export const DEVICE_CAPABILITIES = ["shift.start.v1", "inventory.start.v1", "pickup.start.v1"] as const;
export type DeviceCapability = (typeof DEVICE_CAPABILITIES)[number];

export const TASK_KINDS = ["shift", "inventory", "pickup"] as const;
export type TaskKind = (typeof TASK_KINDS)[number];

export const DEVICE_KINDS = ["station", "handheld", "kiosk"] as const;

export const grantHeaderSchema = z
  .object({
    typ: z.literal(GRANT_TOKEN_TYPE),
    alg: z.literal("ES256"),
    kid: text,
  })
  .strict();
export type GrantHeader = z.infer<typeof grantHeaderSchema>;

const ownerShape = {
  tenantId: text,
  deviceId: text,
  kind: z.enum(DEVICE_KINDS),
  credentialEpoch: z.number().int().min(1).max(Number.MAX_SAFE_INTEGER),
};
export const grantOwnerSchema = z.object(ownerShape).strict();
export type GrantOwner = z.infer<typeof grantOwnerSchema>;

export const budgetLineSchema = z
  .object({
    id: text,
    unit: z.enum(["event", "unit", "container"]),
    maximum: safeCount,
  })
  .strict();
export type BudgetLine = z.infer<typeof budgetLineSchema>;

const commonShape = {
  ...ownerShape,
  version: z.literal(1),
  issuer: text,
  grantId: text,
  entitlementRevision: text,
  policyRevision: text,
  issuedAt: epochMs,
  notBefore: epochMs,
};

const deviceGrantShape = z
  .object({
    ...commonShape,
    kindOfGrant: z.literal("device"),
    startNotAfter: epochMs,
    capabilities: boundedList(z.enum(DEVICE_CAPABILITIES), MAX_GRANT_LINES, 1),
  })
  .strict();

const taskGrantShape = z
  .object({
    ...commonShape,
    kindOfGrant: z.literal("task"),
    taskKind: z.enum(TASK_KINDS),
    taskId: text,
    snapshotDigest: text,
    completeNotAfter: epochMs,
    eventTypes: boundedList(z.enum(EVENT_TYPES), MAX_GRANT_LINES, 1),
    budget: boundedList(budgetLineSchema, MAX_GRANT_LINES, 1),
  })
  .strict();

export type DeviceGrant = z.infer<typeof deviceGrantShape>;
export type TaskGrant = z.infer<typeof taskGrantShape>;
export type OfflineGrant = DeviceGrant | TaskGrant;

function hasDuplicates(values: readonly string[]): boolean {
  return new Set(values).size !== values.length;
}

export const GRANT_RULE = {
  timeOrdering: "Invalid grant time ordering",
  duplicateCapability: "Duplicate capability",
  deviceCapability: "Incompatible device capability",
  duplicateBudget: "Duplicate budget ID",
  duplicateEvent: "Duplicate event type",
  deviceTask: "Incompatible device task",
  taskEvent: "Incompatible task event",
} as const;

export const offlineGrantSchema = z.discriminatedUnion("kindOfGrant", [deviceGrantShape, taskGrantShape]).superRefine((grant, ctx) => {
  const fail = (message: string) => ctx.addIssue({ code: z.ZodIssueCode.custom, message });
  if (grant.kindOfGrant === "device") {
    if (!(grant.issuedAt <= grant.notBefore && grant.notBefore < grant.startNotAfter)) fail(GRANT_RULE.timeOrdering);
    if (hasDuplicates(grant.capabilities)) fail(GRANT_RULE.duplicateCapability);
    const kioskOnly = grant.capabilities.map((c) => c === "pickup.start.v1");
    if (grant.kind === "kiosk" ? kioskOnly.includes(false) : kioskOnly.includes(true)) fail(GRANT_RULE.deviceCapability);
    return;
  }
  if (!(grant.issuedAt <= grant.notBefore && grant.notBefore < grant.completeNotAfter)) fail(GRANT_RULE.timeOrdering);
  if (hasDuplicates(grant.budget.map((line) => line.id))) fail(GRANT_RULE.duplicateBudget);
  if (hasDuplicates(grant.eventTypes)) fail(GRANT_RULE.duplicateEvent);
  if ((grant.kind === "kiosk") !== (grant.taskKind === "pickup")) fail(GRANT_RULE.deviceTask);
  if (grant.eventTypes.some((type) => !type.startsWith(`${grant.taskKind}.`))) fail(GRANT_RULE.taskEvent);
});

export type GrantPayloadResult = { ok: true; grant: OfflineGrant } | { ok: false; error: string };

// Also re-reads stored grant JSON: a stored grant that no longer parses is
// skipped by its caller, so this answers rather than throws.
export function parseGrantPayload(value: unknown): GrantPayloadResult {
  const parsed = offlineGrantSchema.safeParse(value);
  if (parsed.success) return { ok: true, grant: parsed.data };
  const issue = parsed.error.issues[0];
  const where = issue && issue.path.length > 0 ? `${issue.path.join(".")}: ` : "";
  return { ok: false, error: issue?.code === "custom" ? issue.message : `${where}${issue?.message ?? "invalid grant"}` };
}

// The keyset a server publishes for its origin.
const jwkSchema = z
  .object({
    kty: z.literal("EC"),
    crv: z.literal("P-256"),
    x: z.string().regex(/^[A-Za-z0-9_-]{43}$/),
    y: z.string().regex(/^[A-Za-z0-9_-]{43}$/),
    alg: z.literal("ES256").optional(),
    use: z.literal("sig").optional(),
  })
  .strict();
export type GrantJwk = z.infer<typeof jwkSchema>;

const keyEntrySchema = z.object({ kid: boundedText(128, z.string().min(1)), jwk: jwkSchema }).strict();

/** The longest origin read: a scheme, a host name of at most 253 characters and a port. */
export const MAX_ORIGIN_LENGTH = 2048;

export function isExactWebOrigin(value: string): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (url.protocol === "http:" || url.protocol === "https:") && url.origin !== "null" && url.origin === value;
}

export const grantKeysetSchema = z
  .object({
    protocol: z.literal(GRANT_PROTOCOL),
    origin: boundedText(MAX_ORIGIN_LENGTH, z.string().refine(isExactWebOrigin, "keyset origin is not an exact web origin")),
    revision: boundedText(256, z.string().min(1)),
    keys: boundedList(keyEntrySchema, 64, 1).refine((keys) => !hasDuplicates(keys.map((k) => k.kid)), "Duplicate key ID"),
    retiredKids: boundedList(boundedText(128, z.string().min(1)), 64).refine((kids) => !hasDuplicates(kids), "Duplicate retired key ID"),
  })
  .strict();
export type GrantKeyset = z.infer<typeof grantKeysetSchema>;
