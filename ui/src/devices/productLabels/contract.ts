// The records a printing validation shift shares with the server under the
// "validation-dm-duplicate-v1" protocol: the print choice sent when a shift
// is created, the policy the server confirms, the template snapshot it
// carries and the list of product-label templates. Every record is strict:
// a key the protocol does not know is refused.
import { z } from "zod";
import { boundedList, filledText, plainText } from "../codes/bounded";
import { canonicalJsonDigest } from "../codes/canonical-json";
import { DomainError } from "../codes/domain-error";
import { LowercaseUuidSchema, TimestampSchema } from "../codes/server-values";
import { LabelTemplateSchema } from "../labels/template";

export const DUPLICATE_DM_PROTOCOL = "validation-dm-duplicate-v1";
export const REPROCESSING_PROTOCOL = "validation-reprocessing-v1";

export const SNAPSHOT_DIGEST_MISMATCH = "Product label template digest does not match its snapshot";
export const POLICY_TEMPLATE_MISMATCH = "Product label template does not match the policy";

/** More templates than any cabinet holds: a longer list is refused, not walked. */
export const MAX_PRODUCT_LABEL_TEMPLATES = 1_000;

const Digest = z.string().regex(/^[0-9a-f]{64}$/);
const Verification = z.enum(["none", "required"]);

export const ValidationPrintChoiceSchema = z.discriminatedUnion("mode", [
  z.object({ mode: z.literal("none") }).strict(),
  z
    .object({
      mode: z.literal("duplicate_dm"),
      verification: Verification,
      allowPreviouslyAcceptedCodes: z.boolean().optional(),
      templateId: LowercaseUuidSchema,
    })
    .strict(),
]);
export type ValidationPrintChoice = z.infer<typeof ValidationPrintChoiceSchema>;

// The snapshot is kept exactly as the server sent it: its digest covers the
// template as sent, so dropping a template key the station does not know would
// make the stored snapshot disagree with its own digest. Its `spec` must
// still read as a label template; whoever renders it parses it then.
const SnapshotSpecSchema = z.unknown().superRefine((spec, ctx) => {
  const template = LabelTemplateSchema.safeParse(spec);
  if (template.success) return;
  for (const issue of template.error.issues) ctx.addIssue({ code: z.ZodIssueCode.custom, path: issue.path, message: issue.message });
});

const TemplateSnapshotRecordSchema = z
  .object({ id: LowercaseUuidSchema, name: filledText(), spec: SnapshotSpecSchema, digest: Digest })
  .strict();

// The digest is checked over the snapshot as sent, before parsing strips or
// fills anything in its spec, and only once the record has passed: an
// over-long list or text in it is refused before the digest would read it.
export const TemplateSnapshotSchema = z.unknown().transform((raw, ctx) => {
  const record = TemplateSnapshotRecordSchema.safeParse(raw);
  if (!record.success) {
    for (const issue of record.error.issues) ctx.addIssue(issue as z.IssueData);
    return z.NEVER;
  }
  if (snapshotDigest(raw as Record<string, unknown>) !== record.data.digest) {
    ctx.addIssue({ code: z.ZodIssueCode.custom, message: SNAPSHOT_DIGEST_MISMATCH });
    return z.NEVER;
  }
  return record.data;
});
export type TemplateSnapshot = z.infer<typeof TemplateSnapshotSchema>;

function snapshotDigest(snapshot: Record<string, unknown>): string | null {
  try {
    return canonicalJsonDigest({ id: snapshot.id, name: snapshot.name, spec: snapshot.spec });
  } catch {
    return null;
  }
}

export const ValidationPrintPolicySchema = z
  .discriminatedUnion("mode", [
    z
      .object({
        mode: z.literal("none"),
        verification: z.literal("none"),
        templateId: z.null(),
        snapshot: z.null(),
        policyRevision: z.null(),
      })
      .strict(),
    z
      .object({
        mode: z.literal("duplicate_dm"),
        verification: Verification,
        allowPreviouslyAcceptedCodes: z.boolean().optional(),
        templateId: LowercaseUuidSchema,
        snapshot: TemplateSnapshotSchema,
        policyRevision: LowercaseUuidSchema,
      })
      .strict(),
  ])
  .superRefine((policy, ctx) => {
    if (policy.mode === "duplicate_dm" && policy.templateId !== policy.snapshot.id) {
      ctx.addIssue({ code: z.ZodIssueCode.custom, message: POLICY_TEMPLATE_MISMATCH });
    }
  });
export type ValidationPrintPolicy = z.infer<typeof ValidationPrintPolicySchema>;

export const ProductLabelTemplateItemSchema = z
  .object({
    id: LowercaseUuidSchema,
    name: filledText(),
    widthMm: z.number().finite().min(10).max(300),
    heightMm: z.number().finite().min(10).max(300),
    dpi: z.union([z.literal(203), z.literal(300)]),
  })
  .strict();
export type ProductLabelTemplateItem = z.infer<typeof ProductLabelTemplateItemSchema>;

export const ProductLabelTemplateListSchema = z
  .object({ items: boundedList(ProductLabelTemplateItemSchema, MAX_PRODUCT_LABEL_TEMPLATES) })
  .strict();
export type ProductLabelTemplateList = z.infer<typeof ProductLabelTemplateListSchema>;

function parsed<T>(schema: z.ZodType<T, z.ZodTypeDef, unknown>, value: unknown, code: string, what: string): T {
  const result = schema.safeParse(value);
  if (result.success) return result.data;
  const issue = result.error.issues[0];
  const where = issue && issue.path.length > 0 ? `${issue.path.join(".")}: ` : "";
  throw new DomainError(code, `${what}: ${where}${issue?.message ?? "invalid"}`);
}

export function parseValidationPrintPolicy(value: unknown): ValidationPrintPolicy {
  return parsed(ValidationPrintPolicySchema, value, "PRODUCT_LABEL_POLICY_INVALID", "Invalid validation print policy");
}

export function parseValidationPrintChoice(value: unknown): ValidationPrintChoice {
  return parsed(ValidationPrintChoiceSchema, value, "PRODUCT_LABEL_CHOICE_INVALID", "Invalid validation print choice");
}

export function parseProductLabelTemplateList(value: unknown): ProductLabelTemplateList {
  return parsed(ProductLabelTemplateListSchema, value, "PRODUCT_LABEL_TEMPLATES_INVALID", "Invalid product label template list");
}

// ---- The label job's records: its event log, its projection, the server's
// receipt, the acceptance record and the shift's label context.

export const REPRINT_REASON_REQUIRED = "Only the initial attempt has no reprint reason";
export const RECEIPT_RESULTS_INVALID = "Receipt must contain at most 100 distinct, non-overlapping event results";

/** The most event results one receipt may carry. */
export const MAX_RECEIPT_RESULTS = 100;

const Counter = z.number().int().min(1).max(Number.MAX_SAFE_INTEGER);
const Instant = TimestampSchema;
const PrintLanguage = z.enum(["zpl", "tspl"]);
const PrintDpi = z.union([z.literal(203), z.literal(300)]);

const eventCommon = {
  eventId: LowercaseUuidSchema,
  jobId: LowercaseUuidSchema,
  attemptId: LowercaseUuidSchema,
  sequence: Counter,
  shiftId: LowercaseUuidSchema,
  codeHash: Digest,
  acceptedAt: Instant,
  policyRevision: LowercaseUuidSchema,
  templateDigest: Digest,
  payloadDigest: Digest,
  operatorId: LowercaseUuidSchema,
  occurredAt: Instant,
};

const eventOf = <K extends string, S extends z.ZodRawShape>(kind: K, shape: S) =>
  z.object({ ...eventCommon, kind: z.literal(kind), ...shape }).strict();

export const ProductLabelAttemptEventSchema = z
  .discriminatedUnion("kind", [
    eventOf("prepared", {
      attemptNo: Counter,
      reason: z.enum(["not_printed", "damaged", "lost"]).nullable(),
      language: PrintLanguage,
      dpi: PrintDpi,
      bytesDigest: Digest,
    }),
    eventOf("sending", {}),
    eventOf("sent", {}),
    eventOf("failed_before_send", { errorCode: z.enum(["printer_unconfigured", "printer_changed"]) }),
    eventOf("delivery_unknown", { errorCode: z.enum(["transport_failed", "persistence_failed", "interrupted"]) }),
    eventOf("verification_skipped", {}),
    eventOf("verified", { scannedPayloadDigest: Digest }),
    eventOf("verification_rejected", { reason: z.enum(["invalid", "mismatch"]) }),
  ])
  .superRefine((event, ctx) => {
    if (event.kind === "prepared" && (event.reason === null) !== (event.attemptNo === 1)) {
      ctx.addIssue({ code: z.ZodIssueCode.custom, path: ["reason"], message: REPRINT_REASON_REQUIRED });
    }
  });
export type ProductLabelAttemptEvent = z.infer<typeof ProductLabelAttemptEventSchema>;
export type ProductLabelEventKind = ProductLabelAttemptEvent["kind"];
export type PreparedProductLabelEvent = Extract<ProductLabelAttemptEvent, { kind: "prepared" }>;

export type LabelVerification = z.infer<typeof Verification>;
export type LabelAttemptState = "prepared" | "sending" | "sent" | "failed_before_send" | "delivery_unknown";
export type LabelVerificationOutcome = "pending" | "not_required" | "verified" | "skipped";
export type ProductLabelStatus = "prepared" | "sending" | "awaiting_verification" | "completed" | "attention";

/** The state of one label job, folded from its event log. */
export interface ProductLabelProjection {
  readonly jobId: string;
  readonly shiftId: string;
  readonly codeHash: string;
  readonly acceptedAt: string;
  readonly policyRevision: string;
  readonly templateDigest: string;
  readonly payloadDigest: string;
  readonly bytesDigest: string;
  readonly language: "zpl" | "tspl";
  readonly dpi: 203 | 300;
  readonly latestSequence: number;
  readonly attemptId: string;
  readonly attemptNo: number;
  readonly attemptState: LabelAttemptState;
  readonly verification: LabelVerification;
  readonly verificationOutcome: LabelVerificationOutcome;
  readonly status: ProductLabelStatus;
}

const QuarantineCode = z.enum(["parent_missing", "policy_mismatch", "ownership_conflict", "invalid_transition", "sequence_gap"]);

export const ProductLabelReceiptSchema = z
  .object({
    protocol: z.literal(DUPLICATE_DM_PROTOCOL),
    acceptedEventIds: boundedList(LowercaseUuidSchema, MAX_RECEIPT_RESULTS),
    quarantined: boundedList(z.object({ eventId: LowercaseUuidSchema, code: QuarantineCode }).strict(), MAX_RECEIPT_RESULTS),
  })
  .strict()
  .superRefine((receipt, ctx) => {
    const ids = [...receipt.acceptedEventIds, ...receipt.quarantined.map((q) => q.eventId)];
    if (ids.length > MAX_RECEIPT_RESULTS || new Set(ids).size !== ids.length) {
      ctx.addIssue({ code: z.ZodIssueCode.custom, message: RECEIPT_RESULTS_INVALID });
    }
  });
export type ProductLabelReceipt = z.infer<typeof ProductLabelReceiptSchema>;

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

function isCalendarDay(text: string): boolean {
  const m = ISO_DAY.exec(text);
  if (!m) return false;
  const d = new Date(0);
  d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

const Gtin14 = z.string().regex(/^[0-9]{14}$/);
const storedLabelContextShape = {
  productName: filledText(),
  productPrintName: plainText().nullable(),
  gtin14: Gtin14,
  egaisCode: plainText().nullable(),
  shelfLifeDays: z.number().int().min(0).max(Number.MAX_SAFE_INTEGER).nullable(),
  counterpartyName: plainText().nullable(),
  productionDate: z.string().refine(isCalendarDay, { message: "not a calendar day" }).nullable(),
  shiftNumber: plainText().nullable(),
};

/** The product facts a product label prints. */
export const ProductLabelContextSchema = z
  .object({ ...storedLabelContextShape, operatorName: plainText().nullable() })
  .strict();
export type ProductLabelContext = z.infer<typeof ProductLabelContextSchema>;

/** The label facts stored with the shift: the operator is added at print time. */
export const StoredLabelContextSchema = z.object(storedLabelContextShape).strict();
export type StoredLabelContext = z.infer<typeof StoredLabelContextSchema>;

export const ValidationPrintContextSchema = z
  .object({ policy: ValidationPrintPolicySchema, labelContext: StoredLabelContextSchema.nullable() })
  .strict()
  .superRefine((context, ctx) => {
    if ((context.labelContext === null) !== (context.policy.mode === "none")) {
      ctx.addIssue({ code: z.ZodIssueCode.custom, path: ["labelContext"], message: "present exactly when the policy prints" });
    }
  });
export type ValidationPrintContext = z.infer<typeof ValidationPrintContextSchema>;

const Base64 = z
  .string()
  .min(4)
  .regex(/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4})$/);

export const ProductLabelAcceptanceSchema = z
  .object({
    jobId: LowercaseUuidSchema,
    shiftId: LowercaseUuidSchema,
    deviceId: LowercaseUuidSchema,
    operatorId: LowercaseUuidSchema,
    terminalId: z.string().min(1),
    credentialOwnership: z.string().min(1),
    raw: z.string(),
    canonicalRaw: z.string(),
    codeHash: Digest,
    gtin14: Gtin14,
    serial: z.string(),
    acceptedAt: Instant,
    policy: ValidationPrintPolicySchema,
    fields: z.record(z.string(), z.string()),
    bytesBase64: Base64,
    preparedEvent: ProductLabelAttemptEventSchema,
  })
  .strict();
export type ProductLabelAcceptance = z.infer<typeof ProductLabelAcceptanceSchema>;

export function parseProductLabelEvent(value: unknown): ProductLabelAttemptEvent {
  return parsed(ProductLabelAttemptEventSchema, value, "PRODUCT_LABEL_EVENT_INVALID", "Invalid product label event");
}

export function parseProductLabelReceipt(value: unknown): ProductLabelReceipt {
  return parsed(ProductLabelReceiptSchema, value, "PRODUCT_LABEL_RECEIPT_INVALID", "Invalid product label receipt");
}
