// Label templates: one printed label in millimetres, checked before anything
// renders it. Templates come from the server, so unknown keys are dropped
// and everything else is validated.
import { z } from "zod";

import { boundedList, filledText, plainText } from "../codes/bounded";
import { DomainError } from "../codes/domain-error";

export const LABEL_FIELDS = [
  "product.name",
  "product.printName",
  "product.gtin",
  "product.egais",
  "km.code",
  "sscc",
  "shift.no",
  "date",
  "expiry",
  "qty",
  "qty.boxes",
  "operator",
  "counterparty.name",
] as const;

export type LabelField = (typeof LABEL_FIELDS)[number];
export type LabelFieldValues = Partial<Record<LabelField, string>>;

/** More elements than any label holds: a longer list is refused, not walked. */
export const MAX_TEMPLATE_ELEMENTS = 1_000;

const finite = z.number().finite();
const positive = finite.positive();

const textStyle = {
  fontSizePt: finite.min(4).max(72),
  bold: z.boolean().optional(),
  align: z.enum(["left", "center", "right"]).optional(),
  maxWidthMm: positive.optional(),
  maxLines: z.number().int().min(1).max(16).optional(),
};

const place = { id: filledText(), xMm: finite, yMm: finite };
const fieldName = z.enum(LABEL_FIELDS);

const TextElementSchema = z.object({ kind: z.literal("text"), ...place, text: plainText(), ...textStyle });
const FieldElementSchema = z.object({
  kind: z.literal("field"),
  ...place,
  field: fieldName,
  textFormat: z.literal("km_without_crypto").optional(),
  ...textStyle,
});
const BarcodeElementSchema = z.object({
  kind: z.literal("barcode"),
  ...place,
  format: z.enum(["datamatrix", "code128", "ean13", "qr"]),
  data: z.union([fieldName, z.object({ literal: plainText() })]),
  sizeMm: positive,
  moduleWidthMm: positive.optional(),
});
const LineElementSchema = z.object({ kind: z.literal("line"), ...place, x2Mm: finite, y2Mm: finite, thicknessMm: positive });
const BoxElementSchema = z.object({
  kind: z.literal("box"),
  ...place,
  widthMm: positive,
  heightMm: positive,
  thicknessMm: positive,
});

const ElementSchema = z.discriminatedUnion("kind", [
  TextElementSchema,
  FieldElementSchema,
  BarcodeElementSchema,
  LineElementSchema,
  BoxElementSchema,
]);

export const LabelTemplateRecordSchema = z.object({
  widthMm: finite.min(10).max(300),
  heightMm: finite.min(10).max(300),
  dpi: z.union([z.literal(203), z.literal(300)]),
  language: z.enum(["zpl", "tspl"]),
  elements: boundedList(ElementSchema, MAX_TEMPLATE_ELEMENTS),
});

export const LabelTemplateSchema = LabelTemplateRecordSchema.superRefine((template, ctx) => {
  const seen = new Set<string>();
  for (const element of template.elements) {
    if (element.kind === "field" && element.textFormat === "km_without_crypto" && element.field !== "km.code") {
      ctx.addIssue({ code: z.ZodIssueCode.custom, path: ["elements"], message: "km_without_crypto requires the km.code field" });
    }
    if (seen.has(element.id)) {
      ctx.addIssue({
        code: z.ZodIssueCode.custom,
        path: ["elements"],
        message: `duplicate element id ${JSON.stringify(element.id)}: every element's id must be unique within a label template`,
      });
    }
    seen.add(element.id);
  }
});

export type LabelTemplate = z.infer<typeof LabelTemplateRecordSchema>;
export type TemplateElement = LabelTemplate["elements"][number];
export type TextElement = z.infer<typeof TextElementSchema>;
export type FieldElement = z.infer<typeof FieldElementSchema>;
export type BarcodeElement = z.infer<typeof BarcodeElementSchema>;
export type LineElement = z.infer<typeof LineElementSchema>;
export type BoxElement = z.infer<typeof BoxElementSchema>;

export interface TemplateProblem {
  path: string;
  message: string;
}

export function templateProblems(error: z.ZodError): TemplateProblem[] {
  return error.issues.map((issue) => ({ path: issue.path.join("."), message: issue.message }));
}

function problemText(problems: TemplateProblem[]): string {
  const first = problems[0];
  if (!first) return "invalid label template";
  return first.path ? `${first.path}: ${first.message}` : first.message;
}

export function parseLabelTemplate(value: unknown): LabelTemplate {
  const parsed = LabelTemplateSchema.safeParse(value);
  if (parsed.success) return parsed.data;
  const problems = templateProblems(parsed.error);
  throw new DomainError("LABEL_INVALID", problemText(problems), problems);
}

// The printer's resolution wins over the template's.
export function withPrinterDpi(template: LabelTemplate, dpi?: 203 | 300 | null): LabelTemplate {
  if (dpi == null || dpi === template.dpi) return template;
  return { ...template, dpi };
}

// Halves round upwards (towards positive infinity), negative values too.
const roundHalfUp = (x: number): number => Math.floor(x + 0.5);

export function mmToDots(mm: number, dpi: number): number {
  return roundHalfUp((mm * dpi) / 25.4);
}

export function ptToDots(pt: number, dpi: number): number {
  return roundHalfUp((pt / 72) * dpi);
}
