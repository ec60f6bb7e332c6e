// The acceptance of one scanned code in a printing shift, made before
// anything is stored: the label rendered once, in the printer's language
// and resolution, with the complete code drawn as a raster Data Matrix, and
// the job's first event carrying the digests of the code and of the bytes.
// The same bytes are what every attempt of the job prints.
import { bytesDigest } from "../codes/digest";
import { DomainError } from "../codes/domain-error";
import { markingCodeHash, markingPayloadDigest, parseCompleteMarkingCode } from "../codes/marking-code";
import { duplicateTemplateRule } from "../labels/fields";
import type { RasterizeText } from "../labels/raster";
import { renderLabel } from "../labels/render";
import { checkProductLabelAcceptance, productLabelFields } from "./acceptance";
import { ValidationPrintPolicySchema, type ProductLabelAcceptance, type ProductLabelContext } from "./contract";

export const POLICY_INVALID = "Duplicate printing requires a template snapshot";
export const PRINTER_DPI_REQUIRED = "Configure the printer resolution before printing duplicates";
export const PRINTER_LANGUAGE_INVALID = "Duplicate labels print in ZPL or TSPL only";

export interface ProductLabelPreparation {
  raw: string;
  jobId: string;
  eventId: string;
  attemptId: string;
  shiftId: string;
  terminalId: string;
  deviceId: string;
  operatorId: string;
  credentialOwnership: string;
  acceptedAt: string;
  policy: unknown;
  labelContext: ProductLabelContext;
  language: unknown;
  dpi: 203 | 300 | null;
  rasterizeText?: RasterizeText;
}

function base64Of(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** The checked acceptance of a scanned code, its label rendered; throws a
 * `DomainError` when the policy, printer or code do not allow one. */
export async function prepareProductLabelAcceptance(input: ProductLabelPreparation): Promise<ProductLabelAcceptance> {
  const parsed = ValidationPrintPolicySchema.safeParse(input.policy);
  if (!parsed.success || parsed.data.mode !== "duplicate_dm") throw new DomainError("PRODUCT_LABEL_POLICY_INVALID", POLICY_INVALID);
  const policy = parsed.data;
  const template = duplicateTemplateRule(policy.snapshot.spec);
  if (input.dpi !== 203 && input.dpi !== 300) throw new DomainError("PRODUCT_LABEL_PRINTER_DPI_REQUIRED", PRINTER_DPI_REQUIRED);
  const language = input.language;
  if (language !== "zpl" && language !== "tspl") throw new DomainError("PRODUCT_LABEL_PRINTER_LANGUAGE_INVALID", PRINTER_LANGUAGE_INVALID);
  const dpi = input.dpi;

  const code = parseCompleteMarkingCode(input.raw);
  const fields = productLabelFields(input.labelContext, code.raw, input.acceptedAt);
  const bytes = await renderLabel(template, fields, language, input.rasterizeText, { dpi, kmDataMatrix: "raster" });
  const codeHash = markingCodeHash(code);
  return checkProductLabelAcceptance({
    jobId: input.jobId,
    shiftId: input.shiftId,
    deviceId: input.deviceId,
    operatorId: input.operatorId,
    terminalId: input.terminalId,
    credentialOwnership: input.credentialOwnership,
    raw: input.raw,
    canonicalRaw: code.raw,
    codeHash,
    gtin14: code.gtin14,
    serial: code.serial,
    acceptedAt: input.acceptedAt,
    policy,
    fields,
    bytesBase64: base64Of(bytes),
    preparedEvent: {
      eventId: input.eventId,
      jobId: input.jobId,
      attemptId: input.attemptId,
      sequence: 1,
      shiftId: input.shiftId,
      codeHash,
      acceptedAt: input.acceptedAt,
      policyRevision: policy.policyRevision,
      templateDigest: policy.snapshot.digest,
      payloadDigest: markingPayloadDigest(input.raw),
      operatorId: input.operatorId,
      occurredAt: input.acceptedAt,
      kind: "prepared",
      attemptNo: 1,
      reason: null,
      language,
      dpi,
      bytesDigest: bytesDigest(bytes),
    },
  });
}

/** The stored label bytes of an acceptance. */
export function acceptanceBytes(acceptance: Pick<ProductLabelAcceptance, "bytesBase64">): Uint8Array {
  const binary = atob(acceptance.bytesBase64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
