// The records a printing validation shift shares with the server under the
// "validation-dm-duplicate-v1" protocol: the print choice sent when a shift
// is created, the policy the server confirms, the template snapshot it
// carries and the list of product-label templates. Every record is strict:
// a key the protocol does not know is refused.
import { z } from "zod";
import { canonicalJsonDigest } from "../codes/canonical-json";
import { DomainError } from "../codes/domain-error";
import { LowercaseUuidSchema } from "../codes/server-values";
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

// The digest is checked over the snapshot as sent, before parsing strips or
// fills anything in its spec.
export const TemplateSnapshotSchema = z
  .unknown()
  .superRefine((raw, ctx) => {
    if (!isRecord(raw) || !("digest" in raw)) return;
    if (snapshotDigest(raw) !== raw.digest) ctx.addIssue({ code: z.ZodIssueCode.custom, message: SNAPSHOT_DIGEST_MISMATCH });
  })
  .pipe(z.object({ id: LowercaseUuidSchema, name: z.string().min(1), spec: LabelTemplateSchema, digest: Digest }).strict());
export type TemplateSnapshot = z.infer<typeof TemplateSnapshotSchema>;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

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
    name: z.string().min(1),
    widthMm: z.number().finite().min(10).max(300),
    heightMm: z.number().finite().min(10).max(300),
    dpi: z.union([z.literal(203), z.literal(300)]),
  })
  .strict();
export type ProductLabelTemplateItem = z.infer<typeof ProductLabelTemplateItemSchema>;

export const ProductLabelTemplateListSchema = z
  .object({ items: z.array(ProductLabelTemplateItemSchema).max(MAX_PRODUCT_LABEL_TEMPLATES) })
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
