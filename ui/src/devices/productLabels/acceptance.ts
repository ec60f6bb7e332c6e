// The acceptance record of a product label, its label fields and the
// shift's label context: everything a label job needs to start, checked
// before it is stored or used.
import { bytesDigest } from "../codes/digest";
import { DomainError } from "../codes/domain-error";
import { markingCodeHash, markingPayloadDigest, parseCompleteMarkingCode, type MarkingCode } from "../codes/marking-code";
import { boxLabelFields, duplicateTemplateRule } from "../labels/fields";
import type { LabelFieldValues } from "../labels/template";
import {
  ProductLabelAcceptanceSchema,
  ProductLabelContextSchema,
  ValidationPrintContextSchema,
  ValidationPrintPolicySchema,
  type ProductLabelAcceptance,
  type ProductLabelContext,
  type ValidationPrintContext,
} from "./contract";
import { foldProductLabelEvent } from "./fold";

export const ACCEPTANCE_INVALID = "Product label acceptance context is incomplete or inconsistent";
export const PRODUCT_MISMATCH = "Product does not match the scanned code";
export const CONTEXT_INVALID = "Duplicate label context is missing or inconsistent";

/** A stored context longer than this is not one the station wrote. */
export const MAX_PRINT_CONTEXT_CHARS = 1_000_000;

const acceptanceInvalid = () => new DomainError("PRODUCT_LABEL_ACCEPTANCE_INVALID", ACCEPTANCE_INVALID);
const contextInvalid = () => new DomainError("PRODUCT_LABEL_CONTEXT_INVALID", CONTEXT_INVALID);

function completeCode(text: string): MarkingCode | null {
  try {
    return parseCompleteMarkingCode(text);
  } catch (error) {
    if (error instanceof DomainError) return null;
    throw error;
  }
}

/** The fields a product label prints: the container fields of the product
 * with one item and no SSCC, then the complete code. */
export function productLabelFields(context: ProductLabelContext, canonicalRaw: string, acceptedAt: string): LabelFieldValues {
  const code = completeCode(canonicalRaw);
  if (code === null || code.gtin14 !== context.gtin14) throw new DomainError("PRODUCT_LABEL_CONTEXT_INVALID", PRODUCT_MISMATCH);
  const fields = boxLabelFields({
    sscc: "",
    itemCount: 1,
    closedAt: acceptedAt,
    product: {
      name: context.productName,
      printName: context.productPrintName,
      gtin14: context.gtin14,
      egaisCode: context.egaisCode,
      shelfLifeDays: context.shelfLifeDays,
    },
    shiftNumber: context.shiftNumber,
    productionDate: context.productionDate,
    counterpartyName: context.counterpartyName,
    operatorName: context.operatorName,
  });
  return { ...fields, "km.code": code.raw, qty: "1", sscc: "" };
}

function decodeBase64(text: string): Uint8Array | null {
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

function passesTemplateRule(spec: unknown): boolean {
  try {
    duplicateTemplateRule(spec);
    return true;
  } catch (error) {
    if (error instanceof DomainError) return false;
    throw error;
  }
}

function consistent(a: ProductLabelAcceptance): boolean {
  const { policy, preparedEvent: e } = a;
  if (policy.mode !== "duplicate_dm" || e.kind !== "prepared") return false;
  const code = completeCode(a.raw);
  if (code === null || code.raw !== a.canonicalRaw || markingCodeHash(code) !== a.codeHash) return false;
  if (code.gtin14 !== a.gtin14 || code.serial !== a.serial) return false;
  if (a.fields["km.code"] !== a.canonicalRaw || a.fields.qty !== "1" || a.fields.sscc !== "") return false;
  const bytes = decodeBase64(a.bytesBase64);
  if (bytes === null || bytesDigest(bytes) !== e.bytesDigest) return false;
  const sameJob =
    e.jobId === a.jobId &&
    e.shiftId === a.shiftId &&
    e.codeHash === a.codeHash &&
    e.acceptedAt === a.acceptedAt &&
    e.operatorId === a.operatorId &&
    e.policyRevision === policy.policyRevision &&
    e.templateDigest === policy.snapshot.digest &&
    e.payloadDigest === markingPayloadDigest(a.raw);
  if (!sameJob || !passesTemplateRule(policy.snapshot.spec)) return false;
  try {
    foldProductLabelEvent(null, e, policy.verification);
    return true;
  } catch (error) {
    if (error instanceof DomainError) return false;
    throw error;
  }
}

/** The acceptance record checked whole; throws
 * `PRODUCT_LABEL_ACCEPTANCE_INVALID` on any fault. */
export function checkProductLabelAcceptance(value: unknown): ProductLabelAcceptance {
  const result = ProductLabelAcceptanceSchema.safeParse(value);
  if (!result.success || !consistent(result.data)) throw acceptanceInvalid();
  return result.data;
}

/** What `buildProductLabelContext` reads of a shift bundle. */
export interface LabelContextBundle {
  readonly shift: {
    readonly mode: string;
    readonly status: string;
    readonly productId: string;
    readonly validationPrint?: Record<string, unknown> | null;
    readonly counterpartyName?: string | null;
    readonly productionDate?: string | null;
    readonly number?: string | null;
  };
  readonly product: {
    readonly id: string;
    readonly name: string;
    readonly printName?: string | null;
    readonly gtin14: string;
    readonly egaisCode?: string | null;
    readonly shelfLifeDays?: number | null;
  };
}

const PRINTING_STATUSES = new Set(["planned", "active", "closed"]);

/** The shift's validation print context from its bundle: null when the
 * shift names no policy; throws `PRODUCT_LABEL_CONTEXT_INVALID` when the
 * policy or the facts it prints with do not hold. */
export function buildProductLabelContext(bundle: LabelContextBundle): ValidationPrintContext | null {
  const { shift, product } = bundle;
  if (shift.validationPrint === undefined || shift.validationPrint === null) return null;
  const policy = ValidationPrintPolicySchema.safeParse(shift.validationPrint);
  if (!policy.success) throw contextInvalid();
  if (policy.data.mode === "none") return { policy: policy.data, labelContext: null };
  const ours = shift.mode === "validation" && shift.productId === product.id && PRINTING_STATUSES.has(shift.status);
  if (!ours || !passesTemplateRule(policy.data.snapshot.spec)) throw contextInvalid();
  const labelContext = ProductLabelContextSchema.omit({ operatorName: true }).safeParse({
    productName: product.name,
    productPrintName: product.printName ?? null,
    gtin14: product.gtin14,
    egaisCode: product.egaisCode ?? null,
    shelfLifeDays: product.shelfLifeDays ?? null,
    counterpartyName: shift.counterpartyName ?? null,
    productionDate: shift.productionDate ?? null,
    shiftNumber: shift.number ?? null,
  });
  if (!labelContext.success) throw contextInvalid();
  return { policy: policy.data, labelContext: labelContext.data };
}

/** The stored context read back, checked as when it was built; null when
 * the shift has none. */
export function parseValidationPrintContext(text: string | null): ValidationPrintContext | null {
  if (text === null) return null;
  if (text.length > MAX_PRINT_CONTEXT_CHARS) throw contextInvalid();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw contextInvalid();
  }
  const result = ValidationPrintContextSchema.safeParse(value);
  if (!result.success) throw contextInvalid();
  const { policy } = result.data;
  if (policy.mode === "duplicate_dm" && !passesTemplateRule(policy.snapshot.spec)) throw contextInvalid();
  return result.data;
}

