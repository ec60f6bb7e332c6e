import { inventoryCodes, sscc, type InventorySeed, type SeedData } from "../src/index.js";

// A tenant with two lines and UUID identities throughout (the station reads
// ids of inventories, devices and operators as UUIDs), a check and a repack
// inventory of line A, and a check inventory of line B.

export const INV_TENANT = "9f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
export const LINE_A = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
export const LINE_B = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
export const DEVICE_A = "3c4d5e6f-7a8b-4c9d-8e0f-2a3b4c5d6e7f";
export const KEY_A = "key-of-station-a";
export const DEVICE_B = "4d5e6f7a-8b9c-4d0e-9f1a-3b4c5d6e7f80";
export const KEY_B = "key-of-station-b";
export const DEVICE_NO_LINE = "5e6f7a8b-9c0d-4e1f-8a2b-4c5d6e7f8091";
export const KEY_NO_LINE = "key-of-station-without-line";
export const OPERATOR = "6f7a8b9c-0d1e-4f2a-9b3c-5d6e7f8091a2";
export const INACTIVE_OPERATOR = "7a8b9c0d-1e2f-4a3b-8c4d-6e7f8091a2b3";
export const PRODUCT = "8b9c0d1e-2f3a-4b4c-9d5e-7f8091a2b3c4";
export const GTIN = "04601234567893";
export const TEMPLATE = "9c0d1e2f-3a4b-4c5d-8e6f-8091a2b3c4d5";
export const CHECK = "0d1e2f3a-4b5c-4d6e-9f7a-91a2b3c4d5e6";
export const CHECK_SNAPSHOT = "1e2f3a4b-5c6d-4e7f-8a8b-a2b3c4d5e6f7";
export const REPACK = "2f3a4b5c-6d7e-4f8a-9b9c-b3c4d5e6f708";
export const REPACK_SNAPSHOT = "3a4b5c6d-7e8f-4a9b-8cad-c4d5e6f70819";
export const OTHER_LINE = "4b5c6d7e-8f9a-4bac-9dbe-d5e6f708192a";
export const OTHER_SNAPSHOT = "5c6d7e8f-9a0b-4cbd-8ecf-e6f708192a3b";
// Inventories whose ids the server writes in upper case (seeded on request).
export const UPPER_CHECK = "6D7E8F9A-0B1C-4DCE-9F0A-F708192A3B4C";
export const UPPER_CHECK_SNAPSHOT = "7E8F9A0B-1C2D-4EDF-8A1B-08192A3B4C5D";
export const UPPER_REPACK = "8F9A0B1C-2D3E-4FE0-9B2C-192A3B4C5D6E";
export const UPPER_REPACK_SNAPSHOT = "9A0B1C2D-3E4F-4A01-8C3D-2A3B4C5D6E7F";
export const SECOND_OPERATOR = "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
export const FROM = "2026-02-20";
export const TO = "2026-03-01";
export const FIXED_AT = "2026-03-01T06:00:00.000Z";
export const BOX_PREFIX = "4601234";
export const ISSUER_PREFIX = "460123456";

export const oldBox = (n: number) => sscc(0, BOX_PREFIX, 900_000 + n);

const BOX_SPEC = {
  widthMm: 58,
  heightMm: 40,
  dpi: 203,
  language: "zpl",
  elements: [{ kind: "barcode", id: "sscc-bar", format: "code128", data: "sscc", xMm: 2, yMm: 23, sizeMm: 10, moduleWidthMm: 0.25 }],
};

export interface InventorySizes {
  checkCodes?: number;
  checkBoxes?: { count: number; size: number };
  repackCodes?: number;
  repackBoxes?: { count: number; size: number };
  boxCapacity?: number;
  /** Adds a check and a repack inventory of line A with upper-case ids. */
  upperCase?: boolean;
}

export function inventorySeed(sizes: InventorySizes = {}): SeedData {
  const common = { tenantId: INV_TENANT, productId: PRODUCT, productionDateFrom: FROM, productionDateTo: TO };
  const codes = (count: number, boxes: { count: number; size: number } | undefined, salt: string, firstBoxSerial = 900_000) =>
    inventoryCodes({ gtin14: GTIN, count, productionDateFrom: FROM, productionDateTo: TO, boxes, boxPrefix: BOX_PREFIX, firstBoxSerial, salt });
  const inventories: InventorySeed[] = [
    {
      ...common,
      id: CHECK,
      lineId: LINE_A,
      number: "INV-A-1",
      mode: "check",
      barcode: "INV-A-1-SHEET",
      snapshot: { id: CHECK_SNAPSHOT, fixedAt: FIXED_AT, codes: codes(sizes.checkCodes ?? 1000, sizes.checkBoxes ?? { count: 10, size: 20 }, "a") },
    },
    {
      ...common,
      id: REPACK,
      lineId: LINE_A,
      number: "INV-A-2",
      mode: "repack",
      barcode: "INV-A-2-SHEET",
      boxCapacity: sizes.boxCapacity ?? 3,
      boxLabelTemplateId: TEMPLATE,
      ssccIssuerPrefix: ISSUER_PREFIX,
      ssccFirstSerial: 5000,
      ssccBlockSize: 100,
      snapshot: { id: REPACK_SNAPSHOT, fixedAt: FIXED_AT, codes: codes(sizes.repackCodes ?? 100, sizes.repackBoxes ?? { count: 5, size: 20 }, "r", 910_000) },
    },
    {
      ...common,
      id: OTHER_LINE,
      lineId: LINE_B,
      number: "INV-B-1",
      mode: "check",
      barcode: "INV-B-1-SHEET",
      snapshot: { id: OTHER_SNAPSHOT, fixedAt: FIXED_AT, codes: codes(40, { count: 1, size: 20 }, "b", 920_000) },
    },
  ];
  if (sizes.upperCase) {
    inventories.push(
      {
        ...common,
        id: UPPER_CHECK,
        lineId: LINE_A,
        number: "INV-A-3",
        mode: "check",
        barcode: "INV-A-3-SHEET",
        snapshot: { id: UPPER_CHECK_SNAPSHOT, fixedAt: FIXED_AT, codes: codes(40, { count: 1, size: 20 }, "uc", 940_000) },
      },
      {
        ...common,
        id: UPPER_REPACK,
        lineId: LINE_A,
        number: "INV-A-4",
        mode: "repack",
        barcode: "INV-A-4-SHEET",
        boxCapacity: sizes.boxCapacity ?? 3,
        boxLabelTemplateId: TEMPLATE,
        ssccIssuerPrefix: ISSUER_PREFIX,
        ssccFirstSerial: 600_000,
        ssccBlockSize: 100,
        snapshot: { id: UPPER_REPACK_SNAPSHOT, fixedAt: FIXED_AT, codes: codes(40, { count: 2, size: 20 }, "ur", 950_000) },
      },
    );
  }
  return {
    tenants: [{ id: INV_TENANT, organizationName: "Inventory Org" }],
    lines: [
      { id: LINE_A, tenantId: INV_TENANT, name: "Line A" },
      { id: LINE_B, tenantId: INV_TENANT, name: "Line B" },
    ],
    devices: [
      { id: DEVICE_A, tenantId: INV_TENANT, name: "Station A", lineId: LINE_A, apiKey: KEY_A },
      { id: DEVICE_B, tenantId: INV_TENANT, name: "Station B", lineId: LINE_A, apiKey: KEY_B },
      { id: DEVICE_NO_LINE, tenantId: INV_TENANT, name: "Station without line", lineId: null, apiKey: KEY_NO_LINE },
    ],
    operators: [
      { operatorId: OPERATOR, tenantId: INV_TENANT, name: "Olga", login: "011", role: "operator", pin: "1234" },
      { operatorId: SECOND_OPERATOR, tenantId: INV_TENANT, name: "Irina", login: "013", role: "operator", pin: "1234" },
      { operatorId: INACTIVE_OPERATOR, tenantId: INV_TENANT, name: "Pavel", login: "012", role: "operator", pin: "1234", active: false },
    ],
    products: [{ id: PRODUCT, tenantId: INV_TENANT, name: "Kefir 1% 900 g", printName: "Kefir", gtin14: GTIN, boxCapacity: 12, shelfLifeDays: 10 }],
    labelTemplates: [{ id: TEMPLATE, tenantId: INV_TENANT, name: "Box 58×40", spec: BOX_SPEC, purpose: "box" }],
    inventories,
  };
}
