// The records an inventory exchanges with the server: the task list, the
// frozen snapshot (manifest and code pages), the scan events the station
// sends, the server's answer to a batch of them and its progress stream.
// Every record is strict: a key the protocol does not know is refused.
//
// Two id forms meet here. Task and manifest ids are kept exactly as the
// server wrote them (either case), because they are compared with and
// stored beside the task rows; ids inside events, batches, answers and
// progress pages are the station's own or echo them, so they must already
// be lower case.
import { z } from "zod";
import { boundedList, boundedText, isWellFormedText, SERVER_TEXT_CEILING } from "../../../devices/codes/bounded";
import { isServerUuid, normalizeServerTimestamp } from "../../../devices/codes/server-values";
import { LabelTemplateSchema } from "../../../devices/labels/template";

/** The page and batch sizes both sides work with; a manifest must carry exactly these. */
export const inventoryLimits = { codePageSize: 200, eventBatchSize: 100, progressPageSize: 200 } as const;
export type InventoryLimits = typeof inventoryLimits;

/** The most claims one batch answer may carry, over all its outcomes. */
export const MAX_INVENTORY_BATCH_CLAIMS = 10_000;

/** More open inventories than one warehouse runs at once: a longer task list is refused, not walked. */
export const MAX_INVENTORY_TASKS = 1_000;

/** More revoked SSCC blocks (or revoked first serials) than one inventory's pool ever gives back. */
export const MAX_INVENTORY_REVOKED_BLOCKS = 10_000;

export const TASK_RANGE_INVERTED = "inventory task production date range is inverted";
export const TASK_LINE_FACT_INCONSISTENT = "inventory task line confirmation fact is inconsistent";
export const TEMPLATE_SPEC_INVALID = "invalid label template spec";
export const SSCC_RANGE_INVERTED = "SSCC range is inverted";
export const SSCC_CURSOR_OUTSIDE = "SSCC cursor is outside its range";
export const SSCC_REVOKED_RANGE_INVERTED = "SSCC revoked range is inverted";
export const MANIFEST_RANGE_INVERTED = "production date range is inverted";
export const MODE_FACTS_INCONSISTENT = "mode and repack facts are inconsistent";
export const UNSAFE_REVOCATION_LIST = "unsafe SSCC revocation list";
export const UNSAFE_REVOKED_BLOCK_LIST = "unsafe SSCC revoked block list";
export const REPACK_MUTATION_MISMATCH = "repack mutation mismatch";
export const DUPLICATE_EVENT_ID = "duplicate event id";
export const DUPLICATE_DEVICE_SEQUENCE = "duplicate device sequence";
export const EVENTS_NOT_ORDERED = "events are not ordered";
export const SEQUENCE_CEILING_MISMATCH = "sequence ceiling mismatch";
export const PAYLOAD_DIGEST_MISMATCH = "payload digest mismatch";
export const TOO_MANY_CLAIMS = "too many claims";
export const WINNER_MISMATCH = "winner mismatch";
export const DUPLICATE_CLAIM = "duplicate claim";
export const CLAIMED_WINNER_MISMATCH = "claimed winner mismatch";
export const DUPLICATE_WINNER_MISMATCH = "duplicate winner mismatch";
export const CLAIM_COUNTS_MISMATCH = "claim counts mismatch";
export const OUTCOME_CONTRADICTION = "outcome contradiction";

const custom = (ctx: z.RefinementCtx, message: string, path: Array<string | number> = []) =>
  ctx.addIssue({ code: z.ZodIssueCode.custom, message, path });

// ---- Values

const wellFormed = z.string().refine(isWellFormedText, { message: "text is not well-formed Unicode" });
const Text = boundedText(SERVER_TEXT_CEILING, wellFormed);
const FilledText = boundedText(SERVER_TEXT_CEILING, wellFormed.refine((s) => s.length > 0, { message: "text must not be empty" }));
const textOfLength = (min: number, max: number) => {
  const message = `text must have ${min} to ${max} characters`;
  return boundedText(max, wellFormed.refine((s) => s.length >= min, { message }), message);
};

const LOWER_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
/** A task or manifest id, either case, kept as written. */
export const ServerIdSchema = boundedText(36, z.string().refine(isServerUuid, { message: "not a UUID" }));
/** An id inside events, batches, answers and pages: lower case, no nil or all-"f". */
export const LowerUuidSchema = z.string().regex(LOWER_UUID, { message: "not a lower-case UUID" });

export const HashSchema = z.string().regex(/^[0-9a-f]{64}$/, { message: "not 64 lower-case hex digits" });
const Gtin14 = z.string().regex(/^[0-9]{14}$/, { message: "not 14 digits" });
const Sscc = z.string().regex(/^[0-9]{18}$/, { message: "not 18 digits" });

const SafeInt = z.number().int().max(Number.MAX_SAFE_INTEGER);
const Count = SafeInt.min(0);
const Positive = SafeInt.min(1);

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

export function isCalendarDate(text: string): boolean {
  const m = ISO_DAY.exec(text);
  if (!m) return false;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  return d.getUTCFullYear() === year && d.getUTCMonth() === month - 1 && d.getUTCDate() === day;
}

const DATE_TIME_FORM = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:\d{2})$/;

/** An ISO-8601 date-time with "Z" or an offset, written with "T". */
export function isInventoryDateTime(text: string): boolean {
  return DATE_TIME_FORM.test(text) && normalizeServerTimestamp(text) !== null;
}

/** The instant of a date-time, comparable as text; null when it is not one. */
export function inventoryInstant(text: string): string | null {
  return isInventoryDateTime(text) ? normalizeServerTimestamp(text) : null;
}

const CalendarDate = z.string().refine(isCalendarDate, { message: "not a calendar date" });
const DateTime = z.string().refine(isInventoryDateTime, { message: "not an ISO-8601 date-time" });
const UtcDateTime = DateTime.refine((s) => s.endsWith("Z"), { message: "not a date-time in UTC" });

// ---- Task list and resolved task

export const InventoryModeSchema = z.enum(["check", "repack"]);
export type InventoryMode = z.infer<typeof InventoryModeSchema>;

export const InventoryTaskSchema = z
  .object({
    inventoryId: ServerIdSchema,
    inventoryNumber: FilledText,
    productName: FilledText,
    productPrintName: FilledText.nullable()
      .optional()
      .transform((v) => v ?? null),
    mode: InventoryModeSchema,
    lineId: ServerIdSchema,
    lineName: FilledText,
    productionDateFrom: CalendarDate,
    productionDateTo: CalendarDate,
  })
  .strict()
  .superRefine((task, ctx) => {
    if (task.productionDateFrom > task.productionDateTo) custom(ctx, TASK_RANGE_INVERTED, ["productionDateTo"]);
  });
export type InventoryTask = z.infer<typeof InventoryTaskSchema>;

export const InventoryTaskListSchema = z.object({ items: boundedList(InventoryTaskSchema, MAX_INVENTORY_TASKS) }).strict();
export type InventoryTaskList = z.infer<typeof InventoryTaskListSchema>;

/** Two server ids name the same thing whatever case each was written in. */
export const sameServerId = (a: string, b: string): boolean => a.toLowerCase() === b.toLowerCase();

export const ResolvedInventoryTaskSchema = z
  .object({
    task: InventoryTaskSchema,
    deviceLineId: ServerIdSchema.nullable(),
    requiresDifferentLineConfirmation: z.boolean(),
  })
  .strict()
  .superRefine((resolved, ctx) => {
    const differs = resolved.deviceLineId === null || !sameServerId(resolved.deviceLineId, resolved.task.lineId);
    if (differs !== resolved.requiresDifferentLineConfirmation) {
      custom(ctx, TASK_LINE_FACT_INCONSISTENT, ["requiresDifferentLineConfirmation"]);
    }
  });
export type ResolvedInventoryTask = z.infer<typeof ResolvedInventoryTaskSchema>;

// ---- Manifest

// The box label of a repack inventory, in its strict form: a key the label
// schema would silently drop is refused, and field elements carry no text
// format (a box label shows no marking code).
function hasOnlyKnownKeys(input: unknown, parsed: unknown): boolean {
  if (Array.isArray(parsed)) {
    return Array.isArray(input) && input.length === parsed.length && parsed.every((p, i) => hasOnlyKnownKeys(input[i], p));
  }
  if (typeof parsed === "object" && parsed !== null) {
    if (typeof input !== "object" || input === null || Array.isArray(input)) return false;
    const keys = Object.keys(input);
    const known = parsed as Record<string, unknown>;
    return keys.length === Object.keys(known).length && keys.every((k) => Object.prototype.hasOwnProperty.call(known, k) && hasOnlyKnownKeys((input as Record<string, unknown>)[k], known[k]));
  }
  return true;
}

export const StrictBoxLabelSpecSchema = z.unknown().transform((value, ctx) => {
  const parsed = LabelTemplateSchema.safeParse(value);
  const fieldFormat = parsed.success && parsed.data.elements.some((e) => e.kind === "field" && e.textFormat !== undefined);
  if (!parsed.success || fieldFormat || !hasOnlyKnownKeys(value, parsed.data)) {
    custom(ctx, TEMPLATE_SPEC_INVALID);
    return z.NEVER;
  }
  return parsed.data;
});

export const InventoryBoxLabelTemplateSchema = z
  .object({ id: ServerIdSchema, name: FilledText, spec: StrictBoxLabelSpecSchema })
  .strict();
export type InventoryBoxLabelTemplate = z.infer<typeof InventoryBoxLabelTemplateSchema>;

export const InventoryLimitsSchema = z
  .object({
    codePageSize: z.literal(inventoryLimits.codePageSize),
    eventBatchSize: z.literal(inventoryLimits.eventBatchSize),
    progressPageSize: z.literal(inventoryLimits.progressPageSize),
  })
  .strict();

export const InventorySsccBlockSchema = z
  .object({
    allocationOrder: Positive,
    issuerPrefix: z.string().regex(/^[0-9]{9}$/, { message: "not 9 digits" }),
    extensionDigit: SafeInt.min(0).max(9),
    fromSerial: Count,
    toSerial: Count,
    consumedThroughSerial: Count.nullable(),
  })
  .strict()
  .superRefine((block, ctx) => {
    if (block.fromSerial > block.toSerial) custom(ctx, SSCC_RANGE_INVERTED, ["toSerial"]);
    const consumed = block.consumedThroughSerial;
    if (consumed !== null && (consumed < block.fromSerial || consumed > block.toSerial)) {
      custom(ctx, SSCC_CURSOR_OUTSIDE, ["consumedThroughSerial"]);
    }
  });
export type InventorySsccBlock = z.infer<typeof InventorySsccBlockSchema>;

export const InventoryRevokedBlockSchema = z
  .object({ allocationOrder: Positive, fromSerial: Count, toSerial: Count })
  .strict()
  .superRefine((block, ctx) => {
    if (block.fromSerial > block.toSerial) custom(ctx, SSCC_REVOKED_RANGE_INVERTED, ["toSerial"]);
  });
export type InventoryRevokedBlock = z.infer<typeof InventoryRevokedBlockSchema>;

const strictlyAscending = (values: readonly number[]): boolean => values.every((v, i) => i === 0 || v > values[i - 1]!);

// The keys in this order are the manifest's stored JSON form.
export const InventoryManifestRecordSchema = z
  .object({
    inventoryId: ServerIdSchema,
    snapshotId: ServerIdSchema,
    productId: ServerIdSchema,
    lineId: ServerIdSchema,
    inventoryNumber: FilledText,
    productName: FilledText,
    lineName: FilledText,
    snapshotRevision: z.literal(1),
    snapshotFixedAt: UtcDateTime,
    combinedDigest: HashSchema,
    contentDigest: HashSchema,
    codeCount: Count,
    productPrintName: FilledText.nullable(),
    egaisCode: FilledText.nullable(),
    shelfLifeDays: Positive.nullable(),
    gtin14: Gtin14,
    boxCapacity: Positive,
    mode: InventoryModeSchema,
    productionDateFrom: CalendarDate,
    productionDateTo: CalendarDate,
    boxLabelTemplate: InventoryBoxLabelTemplateSchema.nullable(),
    limits: InventoryLimitsSchema,
    sscc: InventorySsccBlockSchema.nullable(),
    ssccRevokedFrom: boundedList(Count, MAX_INVENTORY_REVOKED_BLOCKS),
    ssccRevokedBlocks: boundedList(InventoryRevokedBlockSchema, MAX_INVENTORY_REVOKED_BLOCKS),
  })
  .strict();

export const InventoryManifestSchema = InventoryManifestRecordSchema.superRefine((m, ctx) => {
  if (m.productionDateFrom > m.productionDateTo) custom(ctx, MANIFEST_RANGE_INVERTED, ["productionDateTo"]);
  const consistent =
    m.mode === "check"
      ? m.boxLabelTemplate === null && m.sscc === null && m.ssccRevokedFrom.length === 0 && m.ssccRevokedBlocks.length === 0
      : m.boxLabelTemplate !== null && m.sscc !== null;
  if (!consistent) custom(ctx, MODE_FACTS_INCONSISTENT, ["mode"]);
  const liveFrom = m.sscc?.fromSerial;
  if (!strictlyAscending(m.ssccRevokedFrom) || (liveFrom !== undefined && m.ssccRevokedFrom.includes(liveFrom))) {
    custom(ctx, UNSAFE_REVOCATION_LIST, ["ssccRevokedFrom"]);
  }
  const orders = m.ssccRevokedBlocks.map((b) => b.allocationOrder);
  const liveOrder = m.sscc?.allocationOrder;
  if (!strictlyAscending(orders) || (liveOrder !== undefined && orders.some((o) => o >= liveOrder))) {
    custom(ctx, UNSAFE_REVOKED_BLOCK_LIST, ["ssccRevokedBlocks"]);
  }
});
export type InventoryManifest = z.infer<typeof InventoryManifestSchema>;

// ---- Snapshot codes and their pages

export const INVENTORY_SOURCE_STATUSES = [
  "EMITTED",
  "INTRODUCED",
  "APPLIED",
  "RETIRED",
  "WRITTEN_OFF",
  "DISAGGREGATION",
] as const;
export type InventorySourceStatus = (typeof INVENTORY_SOURCE_STATUSES)[number];

// The keys in this order are the code's digest form.
export const InventorySnapshotCodeSchema = z
  .object({
    codeHash: HashSchema,
    canonicalRaw: textOfLength(1, 1024),
    gtin14: Gtin14,
    serial: FilledText,
    sourceStatus: z.enum(INVENTORY_SOURCE_STATUSES),
    sourceState: Text.nullable(),
    sourceProductionDate: CalendarDate.nullable(),
    parentSscc: Sscc.nullable(),
    expected: z.boolean(),
    protected: z.boolean(),
  })
  .strict();
export type InventorySnapshotCode = z.infer<typeof InventorySnapshotCodeSchema>;

export const InventoryCodePageSchema = z
  .object({
    snapshotId: ServerIdSchema,
    snapshotRevision: z.literal(1),
    snapshotFixedAt: UtcDateTime,
    combinedDigest: HashSchema,
    contentDigest: HashSchema,
    cursor: HashSchema.nullable(),
    items: boundedList(InventorySnapshotCodeSchema, inventoryLimits.codePageSize, 0),
    nextCursor: HashSchema.nullable(),
    pageDigest: HashSchema,
  })
  .strict();
export type InventoryCodePage = z.infer<typeof InventoryCodePageSchema>;

// ---- Events and repack actions

const PrintErrorCode = z.enum([
  "template_missing",
  "printer_unconfigured",
  "render_failed",
  "transport_failed",
  "persistence_failed",
]);

const printOutcomeShape = {
  boxId: LowerUuidSchema,
  sscc: Sscc,
  attemptId: LowerUuidSchema,
  attemptNumber: Positive,
  result: z.enum(["printed", "failed"]),
  errorCode: PrintErrorCode.nullable(),
  attemptedAt: DateTime,
  completedAt: DateTime,
};

/** Each action's keys, in the order its digest form writes them (after `action`). */
export const repackActionShapes = {
  "open-box": { boxId: LowerUuidSchema, oldSscc: Sscc, newSscc: Sscc, capacity: Positive, productionDate: CalendarDate },
  "add-item": { boxId: LowerUuidSchema, itemId: LowerUuidSchema, position: Positive, closeBox: z.boolean() },
  "remove-last": { boxId: LowerUuidSchema, itemId: LowerUuidSchema, changedAt: DateTime },
  "clear-box": { boxId: LowerUuidSchema, changedAt: DateTime },
  "close-incomplete": { boxId: LowerUuidSchema, changedAt: DateTime },
  "change-date": { boxId: LowerUuidSchema, productionDate: CalendarDate, changedAt: DateTime },
  "resolve-conflict": { boxId: LowerUuidSchema, reason: z.literal("claim-lost"), changedAt: DateTime },
  "print-outcome": printOutcomeShape,
  "reprint-outcome": printOutcomeShape,
} as const;

const actionOf = <A extends keyof typeof repackActionShapes, S extends z.ZodRawShape>(action: A, shape: S) =>
  z.object({ action: z.literal(action), ...shape }).strict();

export const RepackActionSchema = z.discriminatedUnion("action", [
  actionOf("open-box", repackActionShapes["open-box"]),
  actionOf("add-item", repackActionShapes["add-item"]),
  actionOf("remove-last", repackActionShapes["remove-last"]),
  actionOf("clear-box", repackActionShapes["clear-box"]),
  actionOf("close-incomplete", repackActionShapes["close-incomplete"]),
  actionOf("change-date", repackActionShapes["change-date"]),
  actionOf("resolve-conflict", repackActionShapes["resolve-conflict"]),
  actionOf("print-outcome", repackActionShapes["print-outcome"]),
  actionOf("reprint-outcome", repackActionShapes["reprint-outcome"]),
]);
export type RepackAction = z.infer<typeof RepackActionSchema>;
export type RepackActionName = RepackAction["action"];

export const INVENTORY_EVENT_KINDS = ["item", "known_box", "old_box", "repack_action"] as const;
export type InventoryEventKind = (typeof INVENTORY_EVENT_KINDS)[number];
export const INVENTORY_LOCAL_VERDICTS = [
  "expected",
  "protected",
  "known-ineligible",
  "unknown",
  "duplicate",
  "repack-action",
] as const;
export type InventoryLocalVerdict = (typeof INVENTORY_LOCAL_VERDICTS)[number];

const InventoryEventRecordSchema = z
  .object({
    eventId: LowerUuidSchema,
    deviceSequence: Positive,
    operatorId: LowerUuidSchema,
    scannedAt: DateTime,
    kind: z.enum(INVENTORY_EVENT_KINDS),
    normalizedIdentity: textOfLength(1, 1024),
    codeHash: HashSchema.nullable(),
    canonicalRaw: textOfLength(1, 2048).nullable(),
    activeProductionDate: CalendarDate.nullable(),
    localVerdict: z.enum(INVENTORY_LOCAL_VERDICTS),
    repack: RepackActionSchema.optional(),
  })
  .strict();
type InventoryEventRecord = z.infer<typeof InventoryEventRecordSchema>;

/** Whether an event's kind, identity and texts agree with its repack action. */
export function isRepackConsistent(event: InventoryEventRecord): boolean {
  const repack = event.repack;
  if (repack === undefined) return event.kind !== "repack_action";
  switch (repack.action) {
    case "open-box":
      return (
        event.kind === "old_box" &&
        event.codeHash === null &&
        event.canonicalRaw === repack.oldSscc &&
        event.normalizedIdentity === `old_box:${repack.oldSscc}`
      );
    case "add-item":
      return event.kind === "item";
    default: {
      const plain =
        event.kind === "repack_action" &&
        event.codeHash === null &&
        event.canonicalRaw === null &&
        event.localVerdict === "repack-action";
      if (repack.action !== "print-outcome" && repack.action !== "reprint-outcome") {
        return plain && event.normalizedIdentity === `repack_action:${repack.action}:${repack.boxId}`;
      }
      const outcomeAgrees = repack.result === "printed" ? repack.errorCode === null : repack.errorCode !== null;
      return (
        plain &&
        outcomeAgrees &&
        event.normalizedIdentity === `repack_action:${repack.action}:${repack.boxId}:${repack.attemptNumber}`
      );
    }
  }
}

export const InventoryEventSchema = InventoryEventRecordSchema.superRefine((event, ctx) => {
  if (!isRepackConsistent(event)) custom(ctx, REPACK_MUTATION_MISMATCH, ["repack"]);
});
export type InventoryEvent = z.infer<typeof InventoryEventSchema>;

// ---- Event batches

const batchPayloadShape = {
  snapshotId: LowerUuidSchema,
  snapshotRevision: z.literal(1),
  sequenceCeiling: Positive,
  pendingEventCount: Count,
  openBoxCount: Count,
  events: boundedList(InventoryEventSchema, inventoryLimits.eventBatchSize, 1),
};

interface BatchPayloadFacts {
  readonly sequenceCeiling: number;
  readonly events: ReadonlyArray<{ readonly eventId: string; readonly deviceSequence: number }>;
}

function checkBatchOrder(batch: BatchPayloadFacts, ctx: z.RefinementCtx): void {
  const ids = new Set(batch.events.map((e) => e.eventId));
  if (ids.size !== batch.events.length) custom(ctx, DUPLICATE_EVENT_ID, ["events"]);
  const sequences = batch.events.map((e) => e.deviceSequence);
  if (new Set(sequences).size !== sequences.length) custom(ctx, DUPLICATE_DEVICE_SEQUENCE, ["events"]);
  else if (!strictlyAscending(sequences)) custom(ctx, EVENTS_NOT_ORDERED, ["events"]);
  if (sequences[sequences.length - 1] !== batch.sequenceCeiling) custom(ctx, SEQUENCE_CEILING_MISMATCH, ["sequenceCeiling"]);
}

/** A batch without its id and payload digest: what the payload digest covers. */
export const InventoryEventBatchPayloadSchema = z.object(batchPayloadShape).strict().superRefine(checkBatchOrder);
export type InventoryEventBatchPayload = z.infer<typeof InventoryEventBatchPayloadSchema>;

/** The batch record and its order rules; the payload digest is checked by its parser. */
export const InventoryEventBatchRecordSchema = z
  .object({ batchId: textOfLength(1, 128), payloadDigest: HashSchema, ...batchPayloadShape })
  .strict()
  .superRefine(checkBatchOrder);
export type InventoryEventBatch = z.infer<typeof InventoryEventBatchRecordSchema>;

// ---- Batch answers

export const ClaimWinnerSchema = z
  .object({ codeHash: HashSchema, eventId: LowerUuidSchema, deviceId: LowerUuidSchema, scannedAt: DateTime })
  .strict();
export type ClaimWinner = z.infer<typeof ClaimWinnerSchema>;

export const InventoryClaimSchema = z
  .object({ codeHash: HashSchema, status: z.enum(["claimed", "duplicate"]), winner: ClaimWinnerSchema })
  .strict()
  .superRefine((claim, ctx) => {
    if (claim.winner.codeHash !== claim.codeHash) custom(ctx, WINNER_MISMATCH, ["winner", "codeHash"]);
  });
export type InventoryClaim = z.infer<typeof InventoryClaimSchema>;

export const INVENTORY_OUTCOME_STATUSES = ["applied", "replay", "duplicate", "rejected", "quarantined"] as const;
export type InventoryOutcomeStatus = (typeof INVENTORY_OUTCOME_STATUSES)[number];
export const INVENTORY_REASON_CODES = [
  "CLAIM_APPLIED",
  "CLAIM_LOST",
  "BATCH_REPLAY",
  "INVENTORY_EVENT_REJECTED",
  "INVENTORY_CLOSED",
  "INVENTORY_COMPLETED",
] as const;
export type InventoryReasonCode = (typeof INVENTORY_REASON_CODES)[number];

interface OutcomeFacts {
  readonly status: InventoryOutcomeStatus;
  readonly reasonCode: InventoryReasonCode;
  readonly claimedCount: number;
  readonly conflictCount: number;
  readonly claims: readonly unknown[];
}

/** Whether an outcome's status agrees with its reason code, counts and claims. */
export function isOutcomeCoherent(o: OutcomeFacts): boolean {
  const empty = o.claims.length === 0 && o.claimedCount === 0 && o.conflictCount === 0;
  switch (o.status) {
    case "applied":
      return o.reasonCode === "CLAIM_APPLIED" && (o.claims.length === 0 || o.claimedCount > 0);
    case "duplicate":
      return o.reasonCode === "CLAIM_LOST" && o.claimedCount === 0 && o.conflictCount > 0;
    case "replay":
      return o.reasonCode === "BATCH_REPLAY";
    case "rejected":
      return o.reasonCode === "INVENTORY_EVENT_REJECTED" && empty;
    case "quarantined":
      return (o.reasonCode === "INVENTORY_CLOSED" || o.reasonCode === "INVENTORY_COMPLETED") && empty;
  }
}

export const InventoryEventOutcomeSchema = z
  .object({
    eventId: LowerUuidSchema,
    status: z.enum(INVENTORY_OUTCOME_STATUSES),
    reasonCode: z.enum(INVENTORY_REASON_CODES),
    claimedCount: Count,
    conflictCount: Count,
    claims: boundedList(InventoryClaimSchema, MAX_INVENTORY_BATCH_CLAIMS, 0),
  })
  .strict()
  .superRefine((outcome, ctx) => {
    const hashes = new Set(outcome.claims.map((c) => c.codeHash));
    if (hashes.size !== outcome.claims.length) custom(ctx, DUPLICATE_CLAIM, ["claims"]);
    let claimed = 0;
    outcome.claims.forEach((claim, i) => {
      const own = claim.winner.eventId === outcome.eventId;
      if (claim.status === "claimed") claimed++;
      if (claim.status === "claimed" && !own) custom(ctx, CLAIMED_WINNER_MISMATCH, ["claims", i, "winner"]);
      if (claim.status === "duplicate" && own) custom(ctx, DUPLICATE_WINNER_MISMATCH, ["claims", i, "winner"]);
    });
    if (outcome.claimedCount !== claimed || outcome.conflictCount !== outcome.claims.length - claimed) {
      custom(ctx, CLAIM_COUNTS_MISMATCH, ["claimedCount"]);
    }
    if (!isOutcomeCoherent(outcome)) custom(ctx, OUTCOME_CONTRADICTION, ["status"]);
  });
export type InventoryEventOutcome = z.infer<typeof InventoryEventOutcomeSchema>;

// The claims of all outcomes are counted before any outcome is read, so an
// answer cannot make the station walk more than the bound.
function rawClaimCount(value: unknown): number {
  if (typeof value !== "object" || value === null) return 0;
  const outcomes = (value as { outcomes?: unknown }).outcomes;
  if (!Array.isArray(outcomes) || outcomes.length > inventoryLimits.eventBatchSize) return 0;
  let total = 0;
  for (const outcome of outcomes) {
    const claims = typeof outcome === "object" && outcome !== null ? (outcome as { claims?: unknown }).claims : undefined;
    if (Array.isArray(claims)) total += claims.length;
  }
  return total;
}

export const InventoryBatchResponseSchema = z
  .unknown()
  .superRefine((value, ctx) => {
    if (rawClaimCount(value) > MAX_INVENTORY_BATCH_CLAIMS) custom(ctx, TOO_MANY_CLAIMS, ["outcomes"]);
  })
  .pipe(
    z
      .object({
        inventoryId: LowerUuidSchema,
        snapshotId: LowerUuidSchema,
        snapshotRevision: z.literal(1),
        batchId: textOfLength(1, 128),
        payloadDigest: HashSchema,
        sequenceCeiling: Positive,
        resultRevision: Count,
        outcomes: boundedList(InventoryEventOutcomeSchema, inventoryLimits.eventBatchSize, 1),
      })
      .strict(),
  );
export type InventoryBatchResponse = z.infer<typeof InventoryBatchResponseSchema>;

// ---- Progress pages

const PROGRESS_CURSOR = /^([1-9][0-9]*):([0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})$/;

/** A progress cursor read as the revision and id of the item it follows; null when it is not one. */
export function readProgressCursor(cursor: string): { revision: number; id: string } | null {
  const m = PROGRESS_CURSOR.exec(cursor);
  if (!m) return null;
  const revision = Number(m[1]);
  return Number.isSafeInteger(revision) ? { revision, id: m[2]! } : null;
}

const ProgressCursor = z.string().refine((s) => readProgressCursor(s) !== null, { message: "not a progress cursor" });

export const INVENTORY_PROGRESS_CLASSIFICATIONS = ["expected", "protected", "ineligible", "unknown", "voided"] as const;
export type InventoryProgressClassification = (typeof INVENTORY_PROGRESS_CLASSIFICATIONS)[number];

const progressCommon = { id: LowerUuidSchema, revision: Positive, correctedAt: DateTime };
const claimShape = {
  codeHash: HashSchema,
  classification: z.enum(INVENTORY_PROGRESS_CLASSIFICATIONS),
  observedProductionDate: CalendarDate.nullable(),
  winner: ClaimWinnerSchema.nullable(),
};
const progressOf = <K extends string, S extends z.ZodRawShape>(kind: K, shape: S) =>
  z.object({ ...progressCommon, kind: z.literal(kind), ...shape }).strict();

export const InventoryProgressItemSchema = z.discriminatedUnion("kind", [
  progressOf("claim", claimShape),
  progressOf("correction", claimShape),
  progressOf("remove_item", {
    boxId: LowerUuidSchema,
    resultId: LowerUuidSchema,
    codeHash: HashSchema,
    ownerDeviceId: LowerUuidSchema,
    removedAt: DateTime,
  }),
  progressOf("invalidate_box", { boxId: LowerUuidSchema, ownerDeviceId: LowerUuidSchema }),
  progressOf("reprint", { boxId: LowerUuidSchema, ownerDeviceId: LowerUuidSchema }),
]);
export type InventoryProgressItem = z.infer<typeof InventoryProgressItemSchema>;

export const InventoryProgressPageSchema = z
  .object({
    inventoryId: LowerUuidSchema,
    snapshotId: LowerUuidSchema,
    snapshotRevision: z.literal(1),
    cursor: ProgressCursor.nullable(),
    resultRevision: Count,
    items: boundedList(InventoryProgressItemSchema, inventoryLimits.progressPageSize, 0),
    nextCursor: ProgressCursor.nullable(),
  })
  .strict();
export type InventoryProgressPage = z.infer<typeof InventoryProgressPageSchema>;

// ---- Leave

export const InventoryLeaveResponseSchema = z.object({ outcome: z.literal("left") }).strict();
export type InventoryLeaveResponse = z.infer<typeof InventoryLeaveResponseSchema>;
