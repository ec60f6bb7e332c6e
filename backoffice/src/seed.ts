import { createHash, randomBytes, randomInt } from "node:crypto";
import { newPairingCode, type SeedData } from "./state.js";
import { IMAGE_FIXTURES } from "./imageFixtures.js";
import { inventoryWorld } from "./inventorySeed.js";
import { gtin14 } from "./gs1.js";

export interface DemoSecrets {
  pairingCode: string;
  operator: { login: string; name: string; pin: string; badge: string };
}

export interface DemoSeedOptions {
  pairingCode?: string;
  operatorPin?: string;
  operatorBadge?: string;
}

// A world in which a new station can pair and an operator can sign in, by
// PIN or by badge. The pairing code, the PIN and the badge are random for
// every start unless given, so a running demo server never accepts a
// secret known in advance.
export function demoSeed(options: DemoSeedOptions = {}): { seed: SeedData; secrets: DemoSecrets } {
  const pairingCode = options.pairingCode ?? newPairingCode();
  const pin = options.operatorPin ?? String(randomInt(0, 1_000_000)).padStart(6, "0");
  if (!/^\d{8}$/.test(pairingCode)) throw new Error("the pairing code is eight digits");
  const badge = options.operatorBadge ?? `BADGE-${randomBytes(6).toString("hex").toUpperCase()}`;
  if (!/^\d{4,6}$/.test(pin)) throw new Error("the operator PIN is 4 to 6 digits");
  if (!/^[\x21-\x7e]{1,64}$/.test(badge)) throw new Error("the operator badge is 1 to 64 printable ASCII characters");
  const tenantId = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
  const lineId = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
  const today = new Date().toISOString().slice(0, 10);
  const seed: SeedData = {
    tenants: [{ id: tenantId, organizationName: "Dorvane Demo Dairy", ssccIssuerPrefix: SHIFT_WORLD.issuerPrefix }],
    lines: [{ id: lineId, tenantId, name: "Line 1" }],
    pairingCodes: [{ code: pairingCode, tenantId, lineId, deviceName: "Demo station" }],
    operators: [
      { operatorId: "7e0c2b54-1f3a-4d8e-9b6c-5a4f3e2d1c0b", tenantId, name: "Anna Petrova", login: "001", role: "operator", pin, badge },
    ],
    ...shiftWorld({ tenantId, lineId }, today),
  };
  seed.shifts = [...(seed.shifts ?? []), ...labelShiftWorld({ tenantId, lineId }, today)];
  const inventories = inventoryWorld(
    {
      tenantId,
      lineId,
      checkProductId: SHIFT_WORLD.products.kefir,
      checkGtin14: gtin14("0460123456789"),
      repackProductId: SHIFT_WORLD.products.yogurt,
      repackGtin14: gtin14("0460123456790"),
      boxLabelTemplateId: SHIFT_WORLD.templates.box,
    },
    today,
  );
  seed.lines = [...(seed.lines ?? []), ...inventories.lines];
  seed.inventories = inventories.inventories;
  return { seed, secrets: { pairingCode, operator: { login: "001", name: "Anna Petrova", pin, badge } } };
}

export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (typeof value === "object" && value !== null) {
    const entries = Object.entries(value as Record<string, unknown>).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${canonicalJson(v)}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

const field = (id: string, f: string, xMm: number, yMm: number, fontSizePt: number, extra: Record<string, unknown> = {}) => ({
  kind: "field",
  id,
  field: f,
  xMm,
  yMm,
  fontSizePt,
  ...extra,
});

/** A box label: product, shift, date, count and the SSCC as Code 128. */
export const BOX_LABEL_SPEC = {
  widthMm: 58,
  heightMm: 40,
  dpi: 203,
  language: "zpl",
  elements: [
    field("name", "product.name", 2, 2, 9, { bold: true, maxWidthMm: 54, maxLines: 2 }),
    field("gtin", "product.gtin", 2, 10, 7),
    field("shift", "shift.no", 2, 14, 7),
    field("date", "date", 30, 14, 7),
    field("qty", "qty", 2, 18, 7),
    { kind: "barcode", id: "sscc-bar", format: "code128", data: "sscc", xMm: 2, yMm: 23, sizeMm: 10, moduleWidthMm: 0.25 },
    field("sscc-text", "sscc", 2, 35, 7),
  ],
};

/** A pallet label: the same facts with the number of boxes. */
export const PALLET_LABEL_SPEC = {
  widthMm: 100,
  heightMm: 70,
  dpi: 203,
  language: "zpl",
  elements: [
    field("name", "product.name", 4, 4, 14, { bold: true, maxWidthMm: 92, maxLines: 2 }),
    field("counterparty", "counterparty.name", 4, 16, 9),
    field("shift", "shift.no", 4, 22, 9),
    field("date", "date", 50, 22, 9),
    field("boxes", "qty.boxes", 4, 28, 9),
    field("qty", "qty", 50, 28, 9),
    { kind: "line", id: "rule", xMm: 4, yMm: 34, x2Mm: 96, y2Mm: 34, thicknessMm: 0.5 },
    { kind: "barcode", id: "sscc-bar", format: "code128", data: "sscc", xMm: 4, yMm: 38, sizeMm: 18, moduleWidthMm: 0.375 },
    field("sscc-text", "sscc", 4, 60, 9),
  ],
};

/** A product label that repeats the scanned marking code as a Data Matrix. */
export const DUPLICATE_LABEL_SPEC = {
  widthMm: 40,
  heightMm: 25,
  dpi: 203,
  language: "zpl",
  elements: [
    { kind: "barcode", id: "km", format: "datamatrix", data: "km.code", xMm: 2, yMm: 2, sizeMm: 18 },
    field("name", "product.printName", 22, 2, 6, { maxWidthMm: 16, maxLines: 3 }),
    field("date", "date", 22, 14, 6),
  ],
};

export interface ShiftWorldIds {
  tenantId: string;
  lineId: string;
}

/** The ids of the shifts of `shiftWorld`, for tests that act on them. */
export const SHIFT_WORLD = {
  counterpartyId: "8d3f1a6e-2c4b-4f7d-9e1a-6b5c4d3e2f10",
  issuerPrefix: "4601234",
  products: { kefir: "c3e1a7b2-9d44-4e8f-b0a6-2f5d8c1e7a93", yogurt: "2b7e4c1d-8a35-4f6e-9c2b-1d0e3f5a7b84" },
  templates: {
    box: "1f4e2d3c-5b6a-4798-8a1b-2c3d4e5f6a70",
    pallet: "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c61",
    duplicate: "3c2b1a0f-9e8d-4c7b-8a69-5f4e3d2c1b52",
  },
  shifts: {
    aggregationWithPallets: "e4f8a2c6-7b3d-4e1f-a9c5-0d2b6e8f4a17",
    aggregation: "7b1c9d2e-4f3a-4b5c-8d6e-9f0a1b2c3d48",
    validation: "5d6e7f80-9a1b-4c2d-be3f-4a5b6c7d8e99",
  },
} as const;

// The shifts of one line as an administrator would plan them: an
// aggregation shift packing boxes onto pallets, one packing boxes only, and
// a validation shift printing a Data Matrix duplicate of each code. Kefir
// has a WebP photo, the yogurt a PNG one.
export function shiftWorld(
  { tenantId, lineId }: ShiftWorldIds,
  today: string,
): Required<Pick<SeedData, "products" | "labelTemplates" | "shifts" | "ssccBlocks" | "productImages">> {
  const w = SHIFT_WORLD;
  const month = monthKey(today);
  const counterparty = { counterpartyId: w.counterpartyId, counterpartyName: "Torgovy Dom Sever", counterpartyGln: "4601234000005" };
  const duplicate = { id: w.templates.duplicate, name: "Product duplicate 40×25", spec: DUPLICATE_LABEL_SPEC };
  const common = {
    tenantId,
    lineId,
    createdFrom: "admin" as const,
    numberMonthKey: month,
    plannedDate: today,
    productionDate: today,
    ssccIssuerCounterpartyId: w.counterpartyId,
    stationCloseAccess: { kind: "single_device", ownerDeviceId: null },
    ...counterparty,
  };
  return {
    products: [
      {
        id: w.products.kefir,
        tenantId,
        name: "Kefir 1% 900 g",
        printName: "Kefir 1%",
        gtin14: gtin14("0460123456789"),
        productGroup: "milk",
        boxCapacity: 12,
        palletBoxCapacity: 40,
        status: "active",
        shelfLifeDays: 10,
      },
      {
        id: w.products.yogurt,
        tenantId,
        name: "Drinking yogurt 2.5% 270 g",
        printName: "Yogurt 2.5%",
        gtin14: gtin14("0460123456790"),
        productGroup: "milk",
        boxCapacity: 24,
        palletBoxCapacity: null,
        status: "active",
        shelfLifeDays: 21,
      },
    ],
    labelTemplates: [
      { id: w.templates.box, tenantId, name: "Box 58×40", spec: BOX_LABEL_SPEC, purpose: "box", isDefault: true },
      { id: w.templates.pallet, tenantId, name: "Pallet 100×70", spec: PALLET_LABEL_SPEC, purpose: "pallet", isDefault: true },
      { ...duplicate, tenantId, purpose: "product" },
    ],
    shifts: [
      {
        ...common,
        id: w.shifts.aggregationWithPallets,
        number: formatNumber(month, 1),
        numberSeq: 1,
        productId: w.products.kefir,
        plannedQty: 1200,
        mode: "aggregation",
        status: "planned",
        palletsEnabled: true,
        boxCapacity: 12,
        palletBoxCapacity: 40,
        labelTemplateId: w.templates.box,
        boxLabelTemplateId: w.templates.box,
        palletLabelTemplateId: w.templates.pallet,
      },
      {
        ...common,
        id: w.shifts.aggregation,
        number: formatNumber(month, 2),
        numberSeq: 2,
        productId: w.products.yogurt,
        plannedQty: 480,
        mode: "aggregation",
        status: "active",
        openedAt: `${today}T06:00:00.000Z`,
        palletsEnabled: false,
        boxCapacity: 24,
        labelTemplateId: w.templates.box,
        boxLabelTemplateId: w.templates.box,
        palletLabelTemplateId: null,
      },
      {
        ...common,
        id: w.shifts.validation,
        number: formatNumber(month, 3),
        numberSeq: 3,
        productId: w.products.kefir,
        plannedQty: null,
        mode: "validation",
        status: "planned",
        palletsEnabled: false,
        validationPrint: {
          mode: "duplicate_dm",
          verification: "required",
          allowPreviouslyAcceptedCodes: false,
          templateId: duplicate.id,
          snapshot: { ...duplicate, digest: createHash("sha256").update(canonicalJson(duplicate)).digest("hex") },
          policyRevision: "0c9b8a7d-6e5f-4a3b-8c2d-1e0f2a3b4c5d",
        },
      },
    ],
    productImages: [
      { productId: w.products.kefir, ...IMAGE_FIXTURES.kefirBlue },
      { productId: w.products.yogurt, ...IMAGE_FIXTURES.yogurtRaspberry },
    ],
    ssccBlocks: [
      { tenantId, shiftId: w.shifts.aggregationWithPallets, issuerPrefix: w.issuerPrefix, extensionDigit: 0, fromSerial: 100000, toSerial: 100999 },
      { tenantId, shiftId: w.shifts.aggregationWithPallets, issuerPrefix: w.issuerPrefix, extensionDigit: 1, fromSerial: 5000, toSerial: 5099 },
      { tenantId, shiftId: w.shifts.aggregation, issuerPrefix: w.issuerPrefix, extensionDigit: 0, fromSerial: 200000, toSerial: 200999, consumedThroughSerial: 200011 },
    ],
  };
}

/** The ids of the further printing shifts of `labelShiftWorld`. */
export const LABEL_SHIFT_WORLD = {
  unverified: "6e7f8091-ab2c-4d3e-8f40-5b6c7d8e9fa1",
  reprocessing: "7f8091a2-bc3d-4e4f-9051-6c7d8e9fa0b2",
  earlier: "8091a2b3-cd4e-4f50-a162-7d8e9fa0b1c3",
  reprocessingRevision: "91a2b3c4-de5f-4061-b273-8e9fa0b1c2d4",
  unverifiedRevision: "a2b3c4d5-ef60-4172-8384-9fa0b1c2d3e5",
  earlierRevision: "b3c4d5e6-f071-4283-9495-a0b1c2d3e4f6",
} as const;

/** Complete kefir codes (AI 01, 21 and 93) processed in the closed earlier
 * shift of `labelShiftWorld`. */
export const EARLIER_KEFIR_CODES: readonly string[] = ["EK0001", "EK0002", "EK0003"].map(
  (serial) => `01${gtin14("0460123456789")}21${serial}\u001d93Ab1c`,
);

/**
 * Further printing shifts of the kefir beside the seeded validation shift:
 * one printing without scan-back, one that may reprocess codes accepted
 * before, and a closed earlier shift whose codes the server knows.
 */
export function labelShiftWorld({ tenantId, lineId }: ShiftWorldIds, today: string): NonNullable<SeedData["shifts"]> {
  const w = SHIFT_WORLD;
  const l = LABEL_SHIFT_WORLD;
  const month = monthKey(today);
  const duplicate = { id: w.templates.duplicate, name: "Product duplicate 40×25", spec: DUPLICATE_LABEL_SPEC };
  const snapshot = { ...duplicate, digest: createHash("sha256").update(canonicalJson(duplicate)).digest("hex") };
  const policy = (verification: "none" | "required", allow: boolean, policyRevision: string) => ({
    mode: "duplicate_dm",
    verification,
    allowPreviouslyAcceptedCodes: allow,
    templateId: duplicate.id,
    snapshot,
    policyRevision,
  });
  const common = {
    tenantId,
    lineId,
    createdFrom: "admin" as const,
    productId: w.products.kefir,
    mode: "validation",
    palletsEnabled: false,
    plannedQty: null,
    plannedDate: today,
    productionDate: today,
    numberMonthKey: month,
    counterpartyId: w.counterpartyId,
    counterpartyName: "Torgovy Dom Sever",
    counterpartyGln: "4601234000005",
    stationCloseAccess: { kind: "single_device", ownerDeviceId: null },
  };
  const earlierDay = new Date(Date.parse(`${today}T00:00:00.000Z`) - 86_400_000).toISOString().slice(0, 10);
  return [
    { ...common, id: l.unverified, number: formatNumber(month, 4), numberSeq: 4, status: "planned", validationPrint: policy("none", false, l.unverifiedRevision) },
    { ...common, id: l.reprocessing, number: formatNumber(month, 5), numberSeq: 5, status: "planned", validationPrint: policy("required", true, l.reprocessingRevision) },
    {
      ...common,
      id: l.earlier,
      number: formatNumber(month, 6),
      numberSeq: 6,
      status: "closed",
      plannedDate: earlierDay,
      productionDate: earlierDay,
      openedAt: `${earlierDay}T06:00:00.000Z`,
      validationPrint: policy("none", false, l.earlierRevision),
      processedCodes: EARLIER_KEFIR_CODES.map((raw, i) => ({
        codeHash: createHash("sha256").update(raw.slice(0, raw.indexOf("\u001d"))).digest("hex"),
        raw,
        scannedAt: `${earlierDay}T07:0${i}:00.000Z`,
      })),
    },
  ];
}

/** The month key of a shift number: "DEC26" for a date in December 2026. */
export function monthKey(today: string): string {
  const months = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];
  return months[Number(today.slice(5, 7)) - 1] + today.slice(2, 4);
}

export function formatNumber(month: string, seq: number): string {
  return `${month}-${String(seq).padStart(3, "0")}`;
}
