// Small valid records of the inventory protocol for the tests: each builder
// takes the keys a case changes.
import { inventoryBatchDigest } from "./digests";
import type { InventoryEvent, InventorySnapshotCode } from "./records";

export const uuid = (n: number): string => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
export const hash = (n: number): string => n.toString(16).padStart(64, "0");

export const INVENTORY_ID = "6F1C2B3A-4D5E-4F60-8172-8394A5B6C7D8";
export const SNAPSHOT_ID = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
export const LINE_ID = "2c3d4e5f-6071-4283-94a5-b6c7d8e9f0a1";
export const DEVICE_ID = uuid(900);

export const task = (over: Record<string, unknown> = {}) => ({
  inventoryId: INVENTORY_ID,
  inventoryNumber: "INV-7",
  productName: "Kefir 1%",
  productPrintName: null,
  mode: "check",
  lineId: LINE_ID,
  lineName: "Line 1",
  productionDateFrom: "2026-11-01",
  productionDateTo: "2026-11-30",
  ...over,
});

export const boxLabelSpec = () => ({
  widthMm: 58,
  heightMm: 40,
  dpi: 203,
  language: "zpl",
  elements: [
    { kind: "barcode", id: "sscc", format: "code128", data: "sscc", xMm: 2, yMm: 2, sizeMm: 12 },
    { kind: "field", id: "name", field: "product.name", xMm: 2, yMm: 20, fontSizePt: 10 },
  ],
});

export const ssccBlock = (over: Record<string, unknown> = {}) => ({
  allocationOrder: 3,
  issuerPrefix: "460123456",
  extensionDigit: 0,
  fromSerial: 100,
  toSerial: 199,
  consumedThroughSerial: null,
  ...over,
});

export const checkManifest = (over: Record<string, unknown> = {}) => ({
  inventoryId: INVENTORY_ID,
  snapshotId: SNAPSHOT_ID,
  productId: "3d4e5f60-7182-4394-a5b6-c7d8e9f0a1b2",
  lineId: LINE_ID,
  inventoryNumber: "INV-7",
  productName: "Kefir 1%",
  lineName: "Line 1",
  snapshotRevision: 1,
  snapshotFixedAt: "2026-12-01T08:00:00.000Z",
  combinedDigest: hash(1),
  contentDigest: hash(2),
  codeCount: 3,
  productPrintName: null,
  egaisCode: null,
  shelfLifeDays: 14,
  gtin14: "04601234000017",
  boxCapacity: 12,
  mode: "check",
  productionDateFrom: "2026-11-01",
  productionDateTo: "2026-11-30",
  boxLabelTemplate: null,
  limits: { codePageSize: 200, eventBatchSize: 100, progressPageSize: 200 },
  sscc: null,
  ssccRevokedFrom: [],
  ssccRevokedBlocks: [],
  ...over,
});

export const repackManifest = (over: Record<string, unknown> = {}) =>
  checkManifest({
    mode: "repack",
    boxLabelTemplate: { id: uuid(70), name: "Box", spec: boxLabelSpec() },
    sscc: ssccBlock(),
    ssccRevokedFrom: [0, 50],
    ssccRevokedBlocks: [
      { allocationOrder: 1, fromSerial: 0, toSerial: 49 },
      { allocationOrder: 2, fromSerial: 50, toSerial: 99 },
    ],
    ...over,
  });

export const snapshotCode = (over: Partial<InventorySnapshotCode> = {}): InventorySnapshotCode => ({
  codeHash: hash(10),
  canonicalRaw: "010460123400001721ABC",
  gtin14: "04601234000017",
  serial: "ABC",
  sourceStatus: "INTRODUCED",
  sourceState: null,
  sourceProductionDate: "2026-11-10",
  parentSscc: null,
  expected: true,
  protected: false,
  ...over,
});

export const itemEvent = (sequence: number, over: Partial<InventoryEvent> = {}): InventoryEvent => ({
  eventId: uuid(sequence),
  deviceSequence: sequence,
  operatorId: uuid(500),
  scannedAt: `2026-12-01T09:00:${String(sequence % 60).padStart(2, "0")}.000Z`,
  kind: "item",
  normalizedIdentity: `item:${hash(sequence)}`,
  codeHash: hash(sequence),
  canonicalRaw: `010460123400001721S${sequence}`,
  activeProductionDate: null,
  localVerdict: "expected",
  ...over,
});

export const OLD_SSCC = "046012345600000429";

export const oldBoxEvent = (sequence: number): InventoryEvent =>
  itemEvent(sequence, {
    kind: "old_box",
    normalizedIdentity: `old_box:${OLD_SSCC}`,
    codeHash: null,
    canonicalRaw: OLD_SSCC,
    localVerdict: "unknown",
  });

export const repackActionEvent = (sequence: number, boxId = uuid(800)): InventoryEvent =>
  itemEvent(sequence, {
    kind: "repack_action",
    normalizedIdentity: `repack_action:clear-box:${boxId}`,
    codeHash: null,
    canonicalRaw: null,
    localVerdict: "repack-action",
    repack: { action: "clear-box", boxId, changedAt: "2026-12-01T09:30:00.000Z" },
  });

export const batchPayload = (events: InventoryEvent[], over: Record<string, unknown> = {}) => ({
  snapshotId: SNAPSHOT_ID,
  snapshotRevision: 1 as const,
  sequenceCeiling: events[events.length - 1]?.deviceSequence ?? 1,
  pendingEventCount: 0,
  openBoxCount: 0,
  events,
  ...over,
});

/** A whole batch whose payload digest is right for its payload (a payload that breaks the rules has none, so a stand-in). */
export const batch = (events: InventoryEvent[], over: Record<string, unknown> = {}) => {
  const payload = batchPayload(events, over);
  let payloadDigest = hash(0);
  try {
    payloadDigest = inventoryBatchDigest(payload);
  } catch {
    // the case tests the rule that refused it
  }
  return { batchId: "batch-1", payloadDigest, ...payload };
};
