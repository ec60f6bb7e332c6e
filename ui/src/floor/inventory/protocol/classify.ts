// What a scan in an inventory is before the server has answered: an item of
// the snapshot, a box whose children the snapshot knows, an old box it does
// not, or something the inventory cannot take. The station's own earlier
// claims make a repeat a duplicate at once.
import { classifyScan } from "../../../devices/codes/classify";
import { markingCodeHash } from "../../../devices/codes/marking-code";
import { inventoryInstant, type InventorySnapshotCode, type InventorySourceStatus } from "./records";
import { originClassification, type InventoryOriginClass } from "./sourceFacts";

/** The station's own first claim of a code hash. */
export interface InventoryLocalClaim {
  readonly codeHash: string;
  readonly eventId: string;
  readonly deviceId: string;
  readonly scannedAt: string;
}

export interface InventoryScanContext {
  /** The task's GTIN-14. */
  readonly gtin14: string;
  snapshotCode(codeHash: string): InventorySnapshotCode | null;
  /** The snapshot codes whose `parentSscc` is this SSCC. */
  childrenOf(sscc: string): readonly InventorySnapshotCode[];
  localClaim(codeHash: string): InventoryLocalClaim | null;
}

export interface InventoryItemScan {
  readonly kind: "item";
  readonly codeHash: string;
  readonly canonicalRaw: string;
  readonly gtin14: string;
  readonly serial: string;
  /** The snapshot code's production date; null when it has none or is not in the snapshot. */
  readonly productionDate: string | null;
}

export interface InventoryBoxChild {
  readonly codeHash: string;
  readonly origin: InventoryOriginClass;
  readonly productionDate: string | null;
  readonly claim: InventoryLocalClaim | null;
}

export interface InventoryKnownBoxScan {
  readonly kind: "known_box";
  readonly sscc: string;
  readonly children: readonly InventoryBoxChild[];
}

export interface InventoryOldBoxScan {
  readonly kind: "old_box";
  readonly sscc: string;
}

export type InventoryInvalidReason = "malformed" | "wrong_gtin" | "unsupported";

export type InventoryScanResult =
  | { readonly verdict: "invalid"; readonly reason: InventoryInvalidReason }
  | { readonly verdict: "unknown"; readonly scan: InventoryItemScan | InventoryOldBoxScan }
  | {
      readonly verdict: "duplicate";
      readonly scan: InventoryItemScan | InventoryKnownBoxScan;
      readonly firstWinning: InventoryLocalClaim;
    }
  | { readonly verdict: "expected"; readonly scan: InventoryItemScan | InventoryKnownBoxScan }
  | {
      readonly verdict: "protected" | "known-ineligible";
      readonly scan: InventoryItemScan | InventoryKnownBoxScan;
      /** The code's source status for an item; null for a box. */
      readonly sourceStatus: InventorySourceStatus | null;
    };

// Earliest by scan time (as an instant, so two spellings of one moment are
// equal), then device id, then event id.
function claimOrder(a: InventoryLocalClaim, b: InventoryLocalClaim): number {
  const keys = (c: InventoryLocalClaim) => [inventoryInstant(c.scannedAt) ?? c.scannedAt, c.deviceId, c.eventId];
  const [ka, kb] = [keys(a), keys(b)];
  for (let i = 0; i < ka.length; i++) {
    if (ka[i]! < kb[i]!) return -1;
    if (ka[i]! > kb[i]!) return 1;
  }
  return 0;
}

function classifyItem(code: { gtin14: string; serial: string; raw: string }, context: InventoryScanContext): InventoryScanResult {
  if (code.gtin14 !== context.gtin14) return { verdict: "invalid", reason: "wrong_gtin" };
  const codeHash = markingCodeHash(code);
  const known = context.snapshotCode(codeHash);
  const scan: InventoryItemScan = {
    kind: "item",
    codeHash,
    canonicalRaw: code.raw,
    gtin14: code.gtin14,
    serial: code.serial,
    productionDate: known?.sourceProductionDate ?? null,
  };
  const claim = context.localClaim(codeHash);
  if (claim !== null) return { verdict: "duplicate", scan, firstWinning: claim };
  if (known === null) return { verdict: "unknown", scan };
  const origin = originClassification(known);
  return origin === "expected" ? { verdict: origin, scan } : { verdict: origin, scan, sourceStatus: known.sourceStatus };
}

function classifyBox(sscc: string, context: InventoryScanContext): InventoryScanResult {
  const codes = context.childrenOf(sscc);
  if (codes.length === 0) return { verdict: "unknown", scan: { kind: "old_box", sscc } };
  const children: InventoryBoxChild[] = codes.map((code) => ({
    codeHash: code.codeHash,
    origin: originClassification(code),
    productionDate: code.sourceProductionDate,
    claim: context.localClaim(code.codeHash),
  }));
  const scan: InventoryKnownBoxScan = { kind: "known_box", sscc, children };
  const unclaimed = children.filter((child) => child.claim === null);
  if (unclaimed.length === 0) {
    const claims = children.map((child) => child.claim!).sort(claimOrder);
    return { verdict: "duplicate", scan, firstWinning: claims[0]! };
  }
  if (unclaimed.some((child) => child.origin === "expected")) return { verdict: "expected", scan };
  const verdict = unclaimed.some((child) => child.origin === "protected") ? "protected" : "known-ineligible";
  return { verdict, scan, sourceStatus: null };
}

export function classifyInventoryScan(text: string, context: InventoryScanContext): InventoryScanResult {
  const scan = classifyScan(text);
  switch (scan.kind) {
    case "km":
      return classifyItem(scan.km, context);
    case "sscc":
      return classifyBox(scan.sscc, context);
    case "gtin":
      return { verdict: "invalid", reason: "unsupported" };
    case "unknown":
      return { verdict: "invalid", reason: "malformed" };
  }
}

export type InventoryDateHint =
  | { readonly kind: "none" }
  | { readonly kind: "single"; readonly date: string }
  | { readonly kind: "mixed" };

/** The production date an expected scan suggests: an item's own, or the one date of a box's unclaimed expected children. */
export function inventoryDateHint(result: InventoryScanResult): InventoryDateHint {
  if (result.verdict !== "expected") return { kind: "none" };
  const dates =
    result.scan.kind === "item"
      ? [result.scan.productionDate]
      : result.scan.children.filter((c) => c.claim === null && c.origin === "expected").map((c) => c.productionDate);
  const distinct = [...new Set(dates.filter((d): d is string => d !== null))];
  if (distinct.length > 1) return { kind: "mixed" };
  return distinct.length === 1 ? { kind: "single", date: distinct[0]! } : { kind: "none" };
}
