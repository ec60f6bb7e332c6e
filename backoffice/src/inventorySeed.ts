import { createHash } from "node:crypto";
import type { InventorySeed, Line, SeedData } from "./state.js";
import { gs1CheckDigit } from "./gs1.js";
import { MOVING_BY_UD, sha256Hex, sourceFlags, type InventorySnapshotCode, type SourceStatus } from "./inventoryRecords.js";

// Snapshot codes as the national system would list them for a warehouse:
// complete marking codes (AI 01, 21 and the crypto tail 93) of one GTIN,
// most of them introduced and produced inside the inventory's window, a
// share under a transfer document, retired, produced outside the window or
// without a date. The first codes sit in old boxes by `parentSscc`; each
// box's codes share one production date, except every tenth box, which
// mixes two. The flags follow from these facts as the station checks them.

export interface CodeSetOptions {
  gtin14: string;
  count: number;
  productionDateFrom: string;
  productionDateTo: string;
  /** Old boxes: how many, and codes in each; the first `count × size` codes go into them. */
  boxes?: { count: number; size: number };
  /** Seven digits for the SSCCs of the old boxes (extension digit 0). */
  boxPrefix?: string;
  /** The first serial of the old boxes' SSCCs. */
  firstBoxSerial?: number;
  /** Makes the serials (and so the hashes) of one code set differ from another's. */
  salt?: string;
}

/** An 18-digit SSCC with its check digit. */
export function sscc(extension: number, prefix: string, serial: number): string {
  const body = String(extension) + prefix + String(serial).padStart(16 - prefix.length, "0");
  if (!/^\d{17}$/.test(body)) throw new Error("an SSCC body is 17 digits");
  return body + String(gs1CheckDigit(body));
}

const DAY = 86_400_000;
const addDays = (date: string, days: number) => new Date(Date.parse(`${date}T00:00:00.000Z`) + days * DAY).toISOString().slice(0, 10);
const daysBetween = (from: string, to: string) => Math.round((Date.parse(`${to}T00:00:00.000Z`) - Date.parse(`${from}T00:00:00.000Z`)) / DAY);

/** The marking-code hash the station computes: SHA-256 of AI 01 and AI 21. */
export function markingCodeHash(gtin14: string, serial: string): string {
  return sha256Hex(`01${gtin14}21${serial}`);
}

/** A complete marking code of the GTIN with the given serial. */
export function markingCode(gtin14: string, serial: string): string {
  const tail = createHash("sha256").update(`tail|${gtin14}|${serial}`).digest("base64url").slice(0, 4);
  return `01${gtin14}21${serial}\u001d93${tail}`;
}

interface Facts {
  sourceStatus: SourceStatus;
  sourceState: string | null;
  sourceProductionDate: string | null;
}

function factsOf(i: number, inRange: string, from: string): Facts {
  switch (i % 50) {
    case 7:
      return { sourceStatus: "INTRODUCED", sourceState: MOVING_BY_UD, sourceProductionDate: inRange };
    case 19:
      return { sourceStatus: "RETIRED", sourceState: null, sourceProductionDate: inRange };
    case 29:
      return { sourceStatus: "INTRODUCED", sourceState: "IN_CIRCULATION", sourceProductionDate: addDays(from, -1) };
    case 41:
      return { sourceStatus: "INTRODUCED", sourceState: null, sourceProductionDate: null };
    case 47:
      return { sourceStatus: "APPLIED", sourceState: null, sourceProductionDate: inRange };
    default:
      return { sourceStatus: "INTRODUCED", sourceState: "IN_CIRCULATION", sourceProductionDate: inRange };
  }
}

/** The codes of a snapshot (in the order made; the state sorts them by hash). */
export function inventoryCodes(options: CodeSetOptions): InventorySnapshotCode[] {
  const { gtin14, count, productionDateFrom: from, productionDateTo: to } = options;
  if (!/^\d{14}$/.test(gtin14)) throw new Error("a GTIN-14 is 14 digits");
  if (!Number.isSafeInteger(count) || count < 0) throw new Error("a code count is a whole number from 0");
  const span = Math.max(0, daysBetween(from, to)) + 1;
  const boxes = options.boxes ?? { count: 0, size: 0 };
  if (boxes.count * boxes.size > count) throw new Error("the old boxes hold more codes than the snapshot has");
  const boxPrefix = options.boxPrefix ?? "4601234";
  const firstBoxSerial = options.firstBoxSerial ?? 900_000;
  const salt = options.salt ?? "";
  const codes: InventorySnapshotCode[] = [];
  for (let i = 0; i < count; i++) {
    const boxIndex = boxes.size > 0 && i < boxes.count * boxes.size ? Math.floor(i / boxes.size) : -1;
    let dayOffset = i % span;
    if (boxIndex >= 0) dayOffset = boxIndex % 10 === 9 ? (boxIndex + (i % 2)) % span : boxIndex % span;
    const facts = factsOf(i, addDays(from, dayOffset), from);
    const serial = `s${createHash("sha256").update(`serial|${salt}|${gtin14}|${i}`).digest("hex").slice(0, 12)}`;
    codes.push({
      codeHash: markingCodeHash(gtin14, serial),
      canonicalRaw: markingCode(gtin14, serial),
      gtin14,
      serial,
      ...facts,
      parentSscc: boxIndex >= 0 ? sscc(0, boxPrefix, firstBoxSerial + boxIndex) : null,
      ...sourceFlags(facts, { from, to }),
    });
  }
  return codes;
}

/** The ids of the inventories of `inventoryWorld`, for tests that act on them. */
export const INVENTORY_WORLD = {
  otherLineId: "6b3e9f1a-2d4c-4e8b-9a7f-3c1d5e7b9a20",
  check: { id: "a7c41e2f-3b5d-4f68-9e1a-2c4b6d8f0a31", snapshotId: "b8d52f3a-4c6e-4a79-8f2b-3d5c7e9a1b42", barcode: "INV-CHECK-0001" },
  repack: { id: "c9e63a4b-5d7f-4b8a-9a3c-4e6d8f0b2c53", snapshotId: "d0f74b5c-6e8a-4c9b-8b4d-5f7e9a1c3d64", barcode: "INV-REPACK-0002" },
  otherLine: { id: "e1a85c6d-7f9b-4dac-9c5e-6a8f0b2d4e75", snapshotId: "f2b96d7e-8a0c-4ebd-8d6f-7b9a1c3e5f86", barcode: "INV-LINE2-0003" },
  /** A repack whose server writes its ids in upper case. */
  upperRepack: { id: "A3B4C5D6-E7F8-4A9B-8C0D-1E2F3A4B5C6D", snapshotId: "B4C5D6E7-F8A9-4B0C-9D1E-2F3A4B5C6D7E", barcode: "INV-REPACK-0004" },
  ssccIssuerPrefix: "460123456",
} as const;

export interface InventoryWorldInput {
  tenantId: string;
  lineId: string;
  /** The product of the check inventories, and of the repack. */
  checkProductId: string;
  checkGtin14: string;
  repackProductId: string;
  repackGtin14: string;
  boxLabelTemplateId: string;
}

/**
 * The inventories of one line: a check inventory of 3,000 codes (100 old
 * boxes of 20 and 1,000 loose), a repack inventory of 600 codes (30 old
 * boxes of 20) into new boxes of 10 with a box template and SSCC blocks of
 * 100 per joining device, a small check inventory of a second line of the
 * tenant, and a small repack inventory whose ids the server writes in upper
 * case.
 */
export function inventoryWorld(input: InventoryWorldInput, today: string): Required<Pick<SeedData, "lines" | "inventories">> {
  const w = INVENTORY_WORLD;
  const from = addDays(today, -13);
  const fixedAt = `${addDays(today, -1)}T18:00:00.000Z`;
  const otherLine: Line = { id: w.otherLineId, tenantId: input.tenantId, name: "Line 2" };
  const common = { tenantId: input.tenantId, productionDateFrom: from, productionDateTo: today };
  const inventories: InventorySeed[] = [
    {
      ...common,
      id: w.check.id,
      lineId: input.lineId,
      number: "INV-0001",
      productId: input.checkProductId,
      mode: "check",
      barcode: w.check.barcode,
      snapshot: {
        id: w.check.snapshotId,
        fixedAt,
        codes: inventoryCodes({ gtin14: input.checkGtin14, count: 3000, productionDateFrom: from, productionDateTo: today, boxes: { count: 100, size: 20 }, salt: "check" }),
      },
    },
    {
      ...common,
      id: w.repack.id,
      lineId: input.lineId,
      number: "INV-0002",
      productId: input.repackProductId,
      mode: "repack",
      barcode: w.repack.barcode,
      // Fewer than an old box's countable codes of one date, so one old
      // box fills a new box.
      boxCapacity: 10,
      boxLabelTemplateId: input.boxLabelTemplateId,
      ssccIssuerPrefix: w.ssccIssuerPrefix,
      ssccFirstSerial: 5000,
      ssccBlockSize: 100,
      snapshot: {
        id: w.repack.snapshotId,
        fixedAt,
        codes: inventoryCodes({
          gtin14: input.repackGtin14,
          count: 600,
          productionDateFrom: from,
          productionDateTo: today,
          boxes: { count: 30, size: 20 },
          firstBoxSerial: 910_000,
          salt: "repack",
        }),
      },
    },
    {
      ...common,
      id: w.otherLine.id,
      lineId: w.otherLineId,
      number: "INV-0003",
      productId: input.checkProductId,
      mode: "check",
      barcode: w.otherLine.barcode,
      snapshot: {
        id: w.otherLine.snapshotId,
        fixedAt,
        codes: inventoryCodes({ gtin14: input.checkGtin14, count: 200, productionDateFrom: from, productionDateTo: today, boxes: { count: 5, size: 20 }, firstBoxSerial: 920_000, salt: "line2" }),
      },
    },
    {
      ...common,
      id: w.upperRepack.id,
      lineId: input.lineId,
      number: "INV-0004",
      productId: input.repackProductId,
      mode: "repack",
      barcode: w.upperRepack.barcode,
      boxLabelTemplateId: input.boxLabelTemplateId,
      ssccIssuerPrefix: w.ssccIssuerPrefix,
      ssccFirstSerial: 5_000_000,
      ssccBlockSize: 100,
      snapshot: {
        id: w.upperRepack.snapshotId,
        fixedAt,
        codes: inventoryCodes({
          gtin14: input.repackGtin14,
          count: 120,
          productionDateFrom: from,
          productionDateTo: today,
          boxes: { count: 6, size: 20 },
          firstBoxSerial: 930_000,
          salt: "upper",
        }),
      },
    },
  ];
  return { lines: [otherLine], inventories };
}
