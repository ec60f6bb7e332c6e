// The shift bundle as the server sends it. Only the members the station
// writes are checked, each for its type, so that a wrong answer fails with a
// clear message instead of landing in the mirror; members the station does
// not use pass through untouched.
import { z } from "zod";

const text = z.string();
const optText = z.string().nullable().optional();
const count = z.number().int().safe();
const optCount = count.nullable().optional();
const serial = z.number().int().safe().nonnegative();

// Specs and policies are stored as JSON text and parsed again later; a
// bound on their depth keeps a hostile answer from exhausting the stack of
// whoever walks them.
const MAX_JSON_DEPTH = 64;

function withinDepth(value: unknown, limit = MAX_JSON_DEPTH): boolean {
  const stack: Array<[unknown, number]> = [[value, 1]];
  while (stack.length > 0) {
    const [item, depth] = stack.pop()!;
    if (typeof item !== "object" || item === null) continue;
    if (depth > limit) return false;
    for (const child of Object.values(item)) stack.push([child, depth + 1]);
  }
  return true;
}

const jsonValue = z.unknown().refine((v) => withinDepth(v), { message: "nested too deeply" });

export const LabelTemplateRefSchema = z
  .object({ id: z.string().min(1), name: optText, spec: jsonValue })
  .passthrough();

export const SsccBlockSchema = z
  .object({
    issuerPrefix: z.string().regex(/^[0-9]{1,12}$/),
    extensionDigit: z.number().int().min(0).max(9),
    fromSerial: serial,
    toSerial: serial,
    consumedThroughSerial: z.number().int().safe().min(-1).nullable().optional(),
  })
  .passthrough()
  .refine((b) => b.toSerial >= b.fromSerial, { message: "toSerial before fromSerial" });

const StationCloseAccessSchema = z.object({ kind: text, ownerDeviceId: optText }).passthrough();

export const BundleShiftSchema = z
  .object({
    id: z.string().min(1),
    status: text,
    mode: text,
    productId: z.string().min(1),
    productName: optText,
    lineId: optText,
    lineName: optText,
    counterpartyId: optText,
    counterpartyName: optText,
    labelTemplateId: optText,
    labelTemplateName: optText,
    plannedQty: optCount,
    plannedDate: optText,
    productionDate: optText,
    boxCapacity: optCount,
    palletBoxCapacity: optCount,
    palletsEnabled: z.boolean().optional(),
    openedAt: optText,
    number: optText,
    validationPrint: z.record(jsonValue).nullable().optional(),
    ssccIssuerCounterpartyId: optText,
    boxLabelTemplateId: optText,
    palletLabelTemplateId: optText,
    createdFrom: optText,
    stationCloseAccess: StationCloseAccessSchema.nullable().optional(),
  })
  .passthrough();

export const ProductImageSchema = z
  .object({
    checksum: z.string().min(1),
    contentType: text,
    byteSize: count.nonnegative(),
    width: count.nonnegative(),
    height: count.nonnegative(),
  })
  .passthrough();

export const BundleProductSchema = z
  .object({
    id: z.string().min(1),
    gtin14: text,
    name: text,
    printName: optText,
    productGroup: optText,
    boxCapacity: optCount,
    palletBoxCapacity: optCount,
    status: text,
    defaultCounterpartyId: optText,
    defaultLabelTemplateId: optText,
    egaisCode: optText,
    shelfLifeDays: optCount,
    image: ProductImageSchema.nullable().optional(),
  })
  .passthrough();

const revoked = z.array(serial).nullable().optional();

export const ShiftBundleSchema = z
  .object({
    shift: BundleShiftSchema,
    product: BundleProductSchema,
    counterpartyGln: optText,
    labelTemplate: LabelTemplateRefSchema.nullable().optional(),
    boxLabelTemplate: LabelTemplateRefSchema.nullable().optional(),
    palletLabelTemplate: LabelTemplateRefSchema.nullable().optional(),
    sscc: SsccBlockSchema.nullable().optional(),
    palletSscc: SsccBlockSchema.nullable().optional(),
    ssccRevokedFrom: revoked,
    palletSsccRevokedFrom: revoked,
  })
  .passthrough();

export type ShiftBundle = z.infer<typeof ShiftBundleSchema>;
export type BundleShift = ShiftBundle["shift"];
export type BundleProduct = ShiftBundle["product"];
export type BundleLabelTemplate = z.infer<typeof LabelTemplateRefSchema>;
export type SsccBlock = z.infer<typeof SsccBlockSchema>;
export type ProductImage = z.infer<typeof ProductImageSchema>;

export const INVALID_SHIFT_BUNDLE = "Invalid shift bundle";

/** The bundle checked, or an error naming the first wrong member. */
export function parseShiftBundle(value: unknown): ShiftBundle {
  const parsed = ShiftBundleSchema.safeParse(value);
  if (parsed.success) return parsed.data;
  const issue = parsed.error.issues[0];
  const where = issue && issue.path.length > 0 ? issue.path.join(".") : "bundle";
  throw new Error(`${INVALID_SHIFT_BUNDLE}: ${where}`);
}

export function has<K extends string>(record: object, key: K): boolean {
  return Object.prototype.hasOwnProperty.call(record, key);
}
