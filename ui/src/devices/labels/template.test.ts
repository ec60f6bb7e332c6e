import { describe, expect, it } from "vitest";

import { DomainError } from "../codes";
import {
  addCalendarDays,
  boxLabelFields,
  duplicateTemplateRule,
  expiryDate,
  formatLabelDate,
  inventoryBoxLabelFields,
  labelDate,
  labelPreviewSamples,
  mmToDots,
  palletLabelFields,
  parseLabelTemplate,
  ptToDots,
  renderFieldText,
  withPrinterDpi,
} from ".";

const base = { widthMm: 58, heightMm: 40, dpi: 203, language: "zpl", elements: [] as unknown[] };
const text = (id: string, extra: Record<string, unknown> = {}) => ({ kind: "text", id, xMm: 1, yMm: 1, text: "A", fontSizePt: 10, ...extra });

function refusal(value: unknown): DomainError {
  try {
    parseLabelTemplate(value);
  } catch (error) {
    if (error instanceof DomainError) return error;
    throw error;
  }
  throw new Error("accepted");
}

describe("parseLabelTemplate", () => {
  it.each([
    ["widthMm", { ...base, widthMm: 9.9 }],
    ["dpi", { ...base, dpi: 600 }],
    ["language", { ...base, language: "epl" }],
    ["elements.0.maxLines", { ...base, elements: [text("t", { maxLines: 0 })] }],
    ["elements.0.maxLines", { ...base, elements: [text("t", { maxLines: 17 })] }],
    ["elements.0.maxLines", { ...base, elements: [text("t", { maxLines: 1.5 })] }],
    ["elements.0.fontSizePt", { ...base, elements: [text("t", { fontSizePt: 3.9 })] }],
    ["elements.0.fontSizePt", { ...base, elements: [text("t", { fontSizePt: 72.1 })] }],
    ["elements.0.kind", { ...base, elements: [{ kind: "circle", id: "c", xMm: 0, yMm: 0 }] }],
  ])("refuses a bad %s with LABEL_INVALID and the path first", (path, value) => {
    const error = refusal(value);
    expect(error.code).toBe("LABEL_INVALID");
    expect(error.message.startsWith(`${path}: `)).toBe(true);
    expect(error.cause).toEqual(expect.arrayContaining([expect.objectContaining({ path })]));
  });

  it("applies the whole-template rules at the elements path", () => {
    expect(refusal({ ...base, elements: [text("t"), text("t")] }).message).toBe(
      'elements: duplicate element id "t": every element\'s id must be unique within a label template',
    );
    const field = { kind: "field", id: "f", xMm: 0, yMm: 0, field: "sscc", textFormat: "km_without_crypto", fontSizePt: 10 };
    expect(refusal({ ...base, elements: [field] }).message).toBe("elements: km_without_crypto requires the km.code field");
  });

  it("drops unknown keys and accepts negative positions", () => {
    const parsed = parseLabelTemplate({ ...base, extra: 1, elements: [text("t", { xMm: -5, colour: "red" })] });
    expect(parsed).not.toHaveProperty("extra");
    expect(parsed.elements[0]).not.toHaveProperty("colour");
    expect(parsed.elements[0]!.xMm).toBe(-5);
  });

  it("lets the printer's resolution win", () => {
    const t = parseLabelTemplate(base);
    expect(withPrinterDpi(t, null)).toBe(t);
    expect(withPrinterDpi(t, 203)).toBe(t);
    expect(withPrinterDpi(t, 300).dpi).toBe(300);
  });
});

describe("units", () => {
  it.each([
    [10, 203, 80, 28],
    [10, 300, 118, 42],
  ])("%i mm / pt at %i dpi", (value, dpi, mmDots, ptDots) => {
    expect(mmToDots(value, dpi)).toBe(mmDots);
    expect(ptToDots(value, dpi)).toBe(ptDots);
  });

  it("rounds halves upwards, also below zero", () => {
    expect(mmToDots(25.4 * 2.5 / 203, 203)).toBe(3);
    expect(mmToDots((-25.4 * 2.5) / 203, 203)).toBe(-2);
  });
});

describe("field text", () => {
  it.each([
    ["qty", "20", "20 шт."],
    ["qty", " 20 ", "20 шт."],
    ["qty", "20a", "20a"],
    ["qty.boxes", "12", "12 кор."],
    ["sscc", "046012345600000429", "(00)046012345600000429"],
    ["sscc", "04601234560000042", "04601234560000042"],
    ["shift.no", undefined, ""],
  ] as const)("%s %j prints %j", (field, value, expected) => {
    expect(renderFieldText(field, value === undefined ? {} : { [field]: value })).toBe(expected);
  });

  it("prints a marking code without its crypto tail, or nothing when it does not parse", () => {
    const km = "]d2010460123400001721ABC\u001d91xx\u001d92yy";
    expect(renderFieldText("km.code", { "km.code": km }, "km_without_crypto")).toBe("010460123400001721ABC");
    expect(renderFieldText("km.code", { "km.code": "garbage" }, "km_without_crypto")).toBe("");
    expect(renderFieldText("km.code", { "km.code": km })).toBe(km);
  });
});

describe("label dates", () => {
  it("adds calendar days and refuses days that do not exist", () => {
    expect(addCalendarDays("2026-12-31", 1)).toBe("2027-01-01");
    expect(addCalendarDays("2024-02-28", 1)).toBe("2024-02-29");
    expect(addCalendarDays("2026-02-30", 0)).toBe("");
    expect(addCalendarDays("9999-12-31", 1)).toBe("");
    expect(addCalendarDays("0001-01-01", -1)).toBe("");
    expect(addCalendarDays("0050-03-01", 0)).toBe("0050-03-01");
    expect(addCalendarDays("2026-03-01", 1e9)).toBe("");
  });

  it("expires on the day of making for a shelf life of one day", () => {
    expect(expiryDate("2026-03-01", 1)).toBe("2026-03-01");
    expect(expiryDate("2026-12-31", 1)).toBe("2026-12-31");
    expect(expiryDate("2026-03-01", 0)).toBe("");
    expect(expiryDate("2026-03-01", 1.5)).toBe("");
    expect(expiryDate("2026-03-01", 1e20)).toBe("");
    expect(formatLabelDate("2026-03-02")).toBe("02.03.2026");
    expect(formatLabelDate("tomorrow")).toBe("tomorrow");
  });

  it("dates a box by its local closing day when there is no production date", () => {
    const closedAt = new Date(2026, 2, 2, 0, 30).toISOString();
    expect(labelDate(closedAt)).toBe("2026-03-02");
    expect(labelDate(closedAt, "2026-01-05")).toBe("2026-01-05");
    expect(labelDate("not a time")).toBe("");
  });
});

describe("station labels", () => {
  const product = { name: "Сок", gtin14: "04601234000017", shelfLifeDays: 1 };

  it("fills box and pallet fields", () => {
    const box = boxLabelFields({ sscc: "046012345600000429", itemCount: 24, product, productionDate: "2026-12-31", shiftNumber: "7" });
    expect(box).toMatchObject({
      "product.printName": "Сок",
      sscc: "046012345600000429",
      "shift.no": "7",
      date: "31.12.2026",
      expiry: "31.12.2026",
      qty: "24",
      "qty.boxes": "",
      operator: "",
      "km.code": "",
    });
    expect(palletLabelFields({ sscc: "146012345600000006", itemCount: 240, boxCount: 10, product })["qty.boxes"]).toBe("10");
  });

  it("refuses an inventory box without a valid SSCC", () => {
    expect(() => inventoryBoxLabelFields({ sscc: "046012345600000428", quantity: 1, product })).toThrow("inventory box SSCC is invalid");
    expect(inventoryBoxLabelFields({ sscc: "046012345600000429", quantity: 3, product, productionDate: "2026-03-01" })).toMatchObject({
      date: "01.03.2026",
      expiry: "01.03.2026",
      "shift.no": "",
    });
  });

  it("has a sample for every field", () => {
    expect(labelPreviewSamples["km.code"]).toBe("010460123400001721Qx7Lm2Pv9Tr4K");
    expect(labelPreviewSamples.date).toBe("14.08.2026");
    expect(Object.keys(labelPreviewSamples)).toHaveLength(13);
  });
});

describe("duplicateTemplateRule", () => {
  const dm = (extra: Record<string, unknown> = {}) => ({ kind: "barcode", id: "dm", xMm: 2, yMm: 2, format: "datamatrix", data: "km.code", sizeMm: 1.5, ...extra });
  const accepts = (elements: unknown[]) => duplicateTemplateRule({ ...base, elements });
  const refuses = (elements: unknown[]) => expect(() => accepts(elements)).toThrow("Duplicate labels require one in-bounds product Data Matrix and no SSCC");

  it("accepts one Data Matrix of at least 12 dots inside the label", () => {
    expect(accepts([dm()]).elements).toHaveLength(1);
  });

  it.each([
    ["too small", [dm({ sizeMm: 1.4 })]],
    ["beyond the edge", [dm({ xMm: 56.6 })]],
    ["with an SSCC field", [dm(), { kind: "field", id: "s", xMm: 0, yMm: 0, field: "sscc", fontSizePt: 8 }]],
    ["with an SSCC barcode", [dm(), { kind: "barcode", id: "b", xMm: 0, yMm: 0, format: "code128", data: "sscc", sizeMm: 10 }]],
    ["with two codes", [dm(), dm({ id: "dm2" })]],
    ["as a QR code", [dm({ format: "qr" })]],
  ])("refuses a template %s", (_, elements) => refuses(elements));
});
