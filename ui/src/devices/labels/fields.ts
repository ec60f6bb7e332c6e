// What each data field of a label prints, the label dates, and the field
// values of the labels the station prints itself.
import { DomainError } from "../codes/domain-error";
import { formatSscc, isValidSscc } from "../codes/gs1";
import { parseMarkingCode } from "../codes/marking-code";
import { mmToDots, parseLabelTemplate, type LabelField, type LabelFieldValues, type LabelTemplate } from "./template";

const ALL_DIGITS = /^[0-9]+$/;

export function renderFieldText(field: LabelField, values: LabelFieldValues, textFormat?: "km_without_crypto"): string {
  const value = values[field] ?? "";
  if (field === "km.code" && textFormat === "km_without_crypto") {
    try {
      const code = parseMarkingCode(value);
      return "01" + code.gtin14 + "21" + code.serial;
    } catch (error) {
      if (error instanceof DomainError) return "";
      throw error;
    }
  }
  if (field === "sscc" && value.length === 18 && ALL_DIGITS.test(value)) return formatSscc(value);
  if (field === "qty" && ALL_DIGITS.test(value.trim())) return `${value.trim()} шт.`;
  if (field === "qty.boxes" && ALL_DIGITS.test(value.trim())) return `${value.trim()} кор.`;
  return value;
}

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

export function formatLabelDate(text: string): string {
  const m = ISO_DAY.exec(text);
  return m ? `${m[3]}.${m[2]}.${m[1]}` : text;
}

function daysInMonth(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

// Day arithmetic in the proleptic Gregorian calendar, on UTC dates so that
// no time zone or daylight saving change can shift a day.
export function addCalendarDays(date: string, days: number): string {
  const m = ISO_DAY.exec(date);
  if (!m || !Number.isInteger(days)) return "";
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return "";
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCDate(d.getUTCDate() + days);
  const y = d.getUTCFullYear();
  // A shift beyond the range of Date leaves an invalid date whose year is NaN.
  if (!(y >= 1 && y <= 9999)) return "";
  return `${String(y).padStart(4, "0")}-${String(d.getUTCMonth() + 1).padStart(2, "0")}-${String(d.getUTCDate()).padStart(2, "0")}`;
}

// The last day a product may be sold: a shelf life of one day expires on the
// day it was made.
export function expiryDate(date: string, shelfLifeDays: number | null | undefined): string {
  if (typeof shelfLifeDays !== "number" || !Number.isInteger(shelfLifeDays) || shelfLifeDays <= 0) return "";
  return addCalendarDays(date, shelfLifeDays - 1);
}

export function labelDate(closedAt: string | null | undefined, productionDate?: string | null): string {
  if (productionDate) return addCalendarDays(productionDate, 0);
  if (!closedAt) return "";
  const t = new Date(closedAt);
  if (Number.isNaN(t.getTime())) return "";
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(t.getFullYear()).padStart(4, "0")}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}`;
}

export interface LabelProduct {
  name: string;
  printName?: string | null;
  gtin14: string;
  egaisCode?: string | null;
  shelfLifeDays?: number | null;
}

export interface PackedUnitLabel {
  sscc: string;
  itemCount: number;
  closedAt?: string | null;
  product: LabelProduct;
  shiftNumber?: string | null;
  productionDate?: string | null;
  counterpartyName?: string | null;
  operatorName?: string | null;
}

export interface PalletLabel extends PackedUnitLabel {
  boxCount: number;
}

export interface InventoryBoxLabel {
  sscc: string;
  quantity: number;
  productionDate?: string | null;
  product: LabelProduct;
}

function productFields(product: LabelProduct): LabelFieldValues {
  return {
    "product.name": product.name,
    "product.printName": product.printName || product.name,
    "product.gtin": product.gtin14,
    "product.egais": product.egaisCode ?? "",
    "km.code": "",
  };
}

function packedUnitFields(unit: PackedUnitLabel): LabelFieldValues {
  const date = labelDate(unit.closedAt, unit.productionDate);
  return {
    ...productFields(unit.product),
    sscc: unit.sscc,
    "shift.no": unit.shiftNumber ?? "",
    date: formatLabelDate(date),
    expiry: formatLabelDate(expiryDate(date, unit.product.shelfLifeDays)),
    qty: String(unit.itemCount),
    "qty.boxes": "",
    operator: unit.operatorName ?? "",
    "counterparty.name": unit.counterpartyName ?? "",
  };
}

export function boxLabelFields(box: PackedUnitLabel): LabelFieldValues {
  return packedUnitFields(box);
}

export function palletLabelFields(pallet: PalletLabel): LabelFieldValues {
  return { ...packedUnitFields(pallet), "qty.boxes": String(pallet.boxCount) };
}

export function inventoryBoxLabelFields(box: InventoryBoxLabel): LabelFieldValues {
  if (!isValidSscc(box.sscc)) throw new Error("inventory box SSCC is invalid");
  const date = box.productionDate ? addCalendarDays(box.productionDate, 0) : "";
  return {
    ...productFields(box.product),
    sscc: box.sscc,
    "shift.no": "",
    date: formatLabelDate(date),
    expiry: formatLabelDate(expiryDate(date, box.product.shelfLifeDays)),
    qty: String(box.quantity),
    "qty.boxes": "",
    operator: "",
    "counterparty.name": "",
  };
}

const DUPLICATE_TEMPLATE_INVALID = () =>
  new DomainError(
    "DUPLICATE_LABEL_TEMPLATE_INVALID",
    "Duplicate labels require one in-bounds product Data Matrix and no SSCC",
  );

// A product-label template must carry the marking code as exactly one Data
// Matrix inside the label, large enough to scan, and never an SSCC.
export function duplicateTemplateRule(value: unknown): LabelTemplate {
  let template: LabelTemplate;
  try {
    template = parseLabelTemplate(value);
  } catch {
    throw DUPLICATE_TEMPLATE_INVALID();
  }
  const codes = template.elements.filter((e) => e.kind === "barcode" && e.data === "km.code");
  const printsSscc = template.elements.some(
    (e) => (e.kind === "field" && e.field === "sscc") || (e.kind === "barcode" && e.data === "sscc"),
  );
  const code = codes[0];
  if (codes.length !== 1 || !code || code.kind !== "barcode" || code.format !== "datamatrix" || printsSscc) {
    throw DUPLICATE_TEMPLATE_INVALID();
  }
  const inside =
    code.xMm >= 0 &&
    code.yMm >= 0 &&
    code.xMm + code.sizeMm <= template.widthMm &&
    code.yMm + code.sizeMm <= template.heightMm;
  if (!inside || mmToDots(code.sizeMm, 203) < 12) throw DUPLICATE_TEMPLATE_INVALID();
  return template;
}

export const labelPreviewSamples: Readonly<Record<LabelField, string>> = {
  "product.name": "Сок яблочный 1 л",
  "product.printName": "Сок яблочный",
  "product.gtin": "04601234000017",
  "product.egais": "0200000000000000077",
  "km.code": "010460123400001721Qx7Lm2Pv9Tr4K",
  sscc: "046012345600000429",
  "shift.no": "105",
  date: formatLabelDate("2026-08-14"),
  expiry: formatLabelDate("2027-02-09"),
  qty: "24",
  "qty.boxes": "10",
  operator: "Оператор 1",
  "counterparty.name": "Торговый дом Образец",
};
