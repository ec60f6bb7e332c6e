import { createHash, randomBytes, randomInt, randomUUID } from "node:crypto";
import { hashPin } from "./pinHash.js";
import { storeProductImage, type ProductImage, type StoredImage } from "./imageStore.js";
import type { InventorySnapshotCode } from "./inventoryRecords.js";

// The server's world: what a tenant's administrator would have set up in the
// cabinet. Device keys are kept only as SHA-256 digests; the clear key exists
// once, in the answer that hands it to the station.

export interface Tenant {
  id: string;
  organizationName: string;
  /** The GS1 prefix of the SSCCs of shifts made at a station; the prefix of
   * the tenant's newest SSCC block when absent. */
  ssccIssuerPrefix?: string;
}

export interface Line {
  id: string;
  tenantId: string;
  name: string;
}

export interface Device {
  id: string;
  tenantId: string;
  name: string;
  kind: "station" | "handheld";
  lineId: string | null;
  keyDigest: string | null;
  revoked: boolean;
}

export interface PairingCode {
  code: string;
  tenantId: string;
  lineId: string | null;
  deviceName: string;
  /** When set, redeeming the code enrols this existing device (a new key for it). */
  deviceId: string | null;
  /** Server time in ms after which the code is expired; null never expires. */
  expiresAt: number | null;
  locked: boolean;
  redeemed: boolean;
  /** When set, the device paired with this code is a replacement: it may start new work this many ms after pairing. */
  replacementBoundaryMs: number | null;
  /** A recovery code that hands the device an evidence recovery purpose (it was replaced; it reports what it holds). */
  evidenceRecovery: boolean;
}

export interface Operator {
  operatorId: string;
  tenantId: string;
  name: string;
  login: string;
  role: string;
  pinHash: string;
  badgeHash: string | null;
  active: boolean;
}

export interface Product {
  id: string;
  tenantId: string;
  name: string;
  printName: string | null;
  gtin14: string;
  productGroup?: string | null;
  boxCapacity?: number | null;
  palletBoxCapacity?: number | null;
  status?: string;
  defaultCounterpartyId?: string | null;
  defaultLabelTemplateId?: string | null;
  egaisCode?: string | null;
  shelfLifeDays?: number | null;
  /** Left out of the bundle when undefined, as a server without images does. */
  image?: ProductImage | null;
}

/** A label template as the cabinet keeps it; `spec` is the label layout. */
export interface LabelTemplate {
  id: string;
  tenantId: string;
  name: string;
  spec: unknown;
  /** Which list of the new-shift screen offers it; none lists it when absent. */
  purpose?: "box" | "pallet" | "product";
  /** The default of its list, unless a product names another. */
  isDefault?: boolean;
}

/** A block of SSCC serials handed to a shift (extension digit 0 for boxes,
 * 1 for pallets); both ends included. */
export interface SsccBlock {
  tenantId: string;
  shiftId: string;
  issuerPrefix: string;
  extensionDigit: number;
  fromSerial: number;
  toSerial: number;
  consumedThroughSerial: number | null;
  revoked: boolean;
}

export type ShiftStatus = "planned" | "active" | "closing" | "closed";

export interface Shift {
  id: string;
  tenantId: string;
  lineId: string | null;
  /** The display number; null when the server has none, left out of the
   * bundle when undefined (an older server). */
  number?: string | null;
  numberMonthKey: string | null;
  numberSeq: number | null;
  createdFrom: "admin" | "station";
  productId: string;
  plannedDate: string | null;
  /** Left out of the bundle when undefined. */
  productionDate?: string | null;
  plannedQty: number | null;
  mode: string;
  palletsEnabled: boolean;
  status: ShiftStatus;
  counterpartyId: string | null;
  counterpartyName: string | null;
  counterpartyGln: string | null;
  labelTemplateId: string | null;
  boxLabelTemplateId: string | null;
  palletLabelTemplateId: string | null;
  boxCapacity: number | null;
  palletBoxCapacity: number | null;
  openedAt: string | null;
  /** The confirmed validation print policy; null for aggregation shifts. */
  validationPrint: Record<string, unknown> | null;
  ssccIssuerCounterpartyId: string | null;
  stationCloseAccess: { kind: string; ownerDeviceId: string | null } | null;
  /** The codes the server holds as processed in this shift; a later shift
   * of the product finds them in its validation history. */
  processedCodes?: Array<{ codeHash: string; raw: string; scannedAt: string }>;
}

/** One frozen snapshot of an inventory: the codes the national system
 * expected in the warehouse when it was fixed, by ascending code hash. */
export interface InventorySnapshot {
  id: string;
  /** ISO-8601 date-time ending in "Z". */
  fixedAt: string;
  codes: InventorySnapshotCode[];
}

/** An inventory task of a line, as the cabinet plans it. */
export interface Inventory {
  id: string;
  tenantId: string;
  lineId: string;
  number: string;
  productId: string;
  mode: "check" | "repack";
  productionDateFrom: string;
  productionDateTo: string;
  /** The text of the task barcode printed on its sheet; none when null. */
  barcode: string | null;
  /** Items per new box of a repack; the product's box capacity when null. */
  boxCapacity: number | null;
  /** The label template of new boxes (repack only). */
  boxLabelTemplateId: string | null;
  /** Nine digits: the GS1 prefix of the SSCCs of new boxes (repack only). */
  ssccIssuerPrefix: string | null;
  /** The first serial handed out to joining devices, and the size of each device's block. */
  ssccFirstSerial: number;
  ssccBlockSize: number;
  status: "open" | "closed" | "completed";
  /** Oldest first; the last one is the snapshot in force. */
  snapshots: InventorySnapshot[];
}

export type InventorySeed = Pick<Inventory, "id" | "tenantId" | "lineId" | "number" | "productId" | "mode" | "productionDateFrom" | "productionDateTo"> &
  Partial<Omit<Inventory, "snapshots">> & { snapshot: InventorySnapshot };

// Seed data as a test or the demo writes it: secrets in clear (device keys,
// PINs, badges), hashed on the way in.
export interface SeedData {
  tenants?: Tenant[];
  lines?: Line[];
  devices?: Array<Omit<Device, "keyDigest" | "revoked" | "kind"> & { kind?: Device["kind"]; apiKey?: string; revoked?: boolean }>;
  pairingCodes?: Array<Partial<PairingCode> & Pick<PairingCode, "code" | "tenantId">>;
  operators?: Array<Omit<Operator, "pinHash" | "badgeHash" | "active"> & { pin: string; badge?: string | null; active?: boolean }>;
  products?: Product[];
  labelTemplates?: LabelTemplate[];
  shifts?: Array<Partial<Shift> & Pick<Shift, "id" | "tenantId" | "productId">>;
  ssccBlocks?: Array<Omit<SsccBlock, "revoked" | "consumedThroughSerial"> & Partial<Pick<SsccBlock, "revoked" | "consumedThroughSerial">>>;
  /** Photos of the products listed (before or in the same seed): each becomes
   * its product's current image. `bytes` in process, `bytesBase64` in JSON. */
  productImages?: SeedImage[];
  /** Inventory tasks with their snapshots (codes in any order). */
  inventories?: InventorySeed[];
}

export interface SeedImage {
  productId: string;
  bytes?: Uint8Array;
  bytesBase64?: string;
  contentType: string;
  width: number;
  height: number;
}

export interface StateOptions {
  /** Iterations of the PIN hashes made from seed data. */
  pinIterations?: number;
}

export function keyDigest(apiKey: string): string {
  return createHash("sha256").update(apiKey, "utf8").digest("hex");
}

export function newDeviceKey(): string {
  return randomBytes(32).toString("base64url");
}

export function newPairingCode(): string {
  return String(randomInt(0, 100_000_000)).padStart(8, "0");
}

export class BackofficeState {
  readonly tenants = new Map<string, Tenant>();
  readonly lines = new Map<string, Line>();
  readonly devices = new Map<string, Device>();
  readonly pairingCodes = new Map<string, PairingCode>();
  readonly operators: Operator[] = [];
  readonly products = new Map<string, Product>();
  readonly shifts = new Map<string, Shift>();
  readonly labelTemplates = new Map<string, LabelTemplate>();
  readonly ssccBlocks: SsccBlock[] = [];
  readonly inventories = new Map<string, Inventory>();
  /** Every image each product has had, by checksum. */
  readonly productImages = new Map<string, Map<string, StoredImage>>();
  /** Server times of the wrong pairing codes sent recently, oldest first. */
  readonly pairingFailures: number[] = [];
  private readonly pinIterations: number;

  constructor(options: StateOptions = {}) {
    this.pinIterations = options.pinIterations ?? 100_000;
  }

  clear(): void {
    this.tenants.clear();
    this.lines.clear();
    this.devices.clear();
    this.pairingCodes.clear();
    this.operators.length = 0;
    this.products.clear();
    this.shifts.clear();
    this.labelTemplates.clear();
    this.ssccBlocks.length = 0;
    this.inventories.clear();
    this.productImages.clear();
    this.pairingFailures.length = 0;
  }

  async seed(data: SeedData): Promise<void> {
    for (const t of data.tenants ?? []) this.tenants.set(t.id, { ...t });
    for (const l of data.lines ?? []) this.lines.set(l.id, { ...l });
    for (const d of data.devices ?? []) {
      this.devices.set(d.id, {
        id: d.id,
        tenantId: d.tenantId,
        name: d.name,
        kind: d.kind ?? "station",
        lineId: d.lineId ?? null,
        keyDigest: d.apiKey ? keyDigest(d.apiKey) : null,
        revoked: d.revoked ?? false,
      });
    }
    for (const p of data.pairingCodes ?? []) this.addPairingCode(p);
    for (const o of data.operators ?? []) {
      this.operators.push({
        operatorId: o.operatorId,
        tenantId: o.tenantId,
        name: o.name,
        login: o.login,
        role: o.role,
        pinHash: await hashPin(o.pin, this.pinIterations),
        badgeHash: o.badge ? await hashPin(o.badge, this.pinIterations) : null,
        active: o.active ?? true,
      });
    }
    for (const p of data.products ?? []) this.products.set(p.id, { ...p });
    for (const t of data.labelTemplates ?? []) this.labelTemplates.set(t.id, { ...t });
    for (const s of data.shifts ?? []) {
      this.shifts.set(s.id, {
        lineId: null,
        number: s.id,
        numberMonthKey: null,
        numberSeq: null,
        createdFrom: "admin",
        plannedDate: null,
        productionDate: null,
        plannedQty: null,
        mode: "validation",
        palletsEnabled: false,
        status: "planned",
        counterpartyId: null,
        counterpartyName: null,
        counterpartyGln: null,
        labelTemplateId: null,
        boxLabelTemplateId: null,
        palletLabelTemplateId: null,
        boxCapacity: null,
        palletBoxCapacity: null,
        openedAt: null,
        validationPrint: null,
        ssccIssuerCounterpartyId: null,
        stationCloseAccess: null,
        ...s,
      });
    }
    for (const b of data.ssccBlocks ?? []) this.ssccBlocks.push({ consumedThroughSerial: null, revoked: false, ...b });
    for (const inv of data.inventories ?? []) this.inventories.set(inv.id, seededInventory(inv));
    for (const i of data.productImages ?? []) {
      const product = this.products.get(i.productId);
      if (!product) throw new Error(`an image for unknown product ${i.productId}`);
      const bytes = i.bytes ?? Buffer.from(i.bytesBase64 ?? "", "base64");
      product.image = storeProductImage(this, i.productId, { bytes, contentType: i.contentType, width: i.width, height: i.height });
    }
  }

  addPairingCode(p: Partial<PairingCode> & Pick<PairingCode, "code" | "tenantId">): PairingCode {
    if (!/^\d{8}$/.test(p.code)) throw new Error("a pairing code is eight digits");
    const entry: PairingCode = {
      lineId: null,
      deviceName: "Station",
      deviceId: null,
      expiresAt: null,
      locked: false,
      redeemed: false,
      replacementBoundaryMs: null,
      evidenceRecovery: false,
      ...p,
    };
    this.pairingCodes.set(entry.code, entry);
    return entry;
  }

  /** Gives the device a fresh key (the old one stops working) and answers it in clear. */
  issueKey(deviceId: string): string {
    const device = this.devices.get(deviceId);
    if (!device) throw new Error(`unknown device ${deviceId}`);
    const apiKey = newDeviceKey();
    device.keyDigest = keyDigest(apiKey);
    device.revoked = false;
    return apiKey;
  }

  createDevice(tenantId: string, name: string, lineId: string | null): Device {
    const device: Device = { id: randomUUID(), tenantId, name, kind: "station", lineId, keyDigest: null, revoked: false };
    this.devices.set(device.id, device);
    return device;
  }

  deviceByKey(apiKey: string): Device | undefined {
    const digest = keyDigest(apiKey);
    for (const d of this.devices.values()) if (d.keyDigest === digest) return d;
    return undefined;
  }

  operatorsOf(tenantId: string): Operator[] {
    return this.operators.filter((o) => o.tenantId === tenantId);
  }
}

/** An inventory of the world from its seed (defaults filled, codes sorted). */
export function seededInventory(seed: InventorySeed): Inventory {
  const { snapshot, ...task } = seed;
  return {
    barcode: null,
    boxCapacity: null,
    boxLabelTemplateId: null,
    ssccIssuerPrefix: null,
    ssccFirstSerial: 0,
    ssccBlockSize: 100,
    status: "open",
    ...task,
    snapshots: [sortedSnapshot(snapshot)],
  };
}

/** The snapshot with its codes by ascending hash; a hash listed twice is refused. */
export function sortedSnapshot(snapshot: InventorySnapshot): InventorySnapshot {
  const codes = [...snapshot.codes].sort((a, b) => (a.codeHash < b.codeHash ? -1 : a.codeHash > b.codeHash ? 1 : 0));
  for (let i = 1; i < codes.length; i++) if (codes[i - 1]!.codeHash === codes[i]!.codeHash) throw new Error(`code ${codes[i]!.codeHash} is listed twice`);
  return { id: snapshot.id, fixedAt: snapshot.fixedAt, codes };
}
