import { createHash, randomBytes, randomInt, randomUUID } from "node:crypto";
import { hashPin } from "./pinHash.js";

// The server's world: what a tenant's administrator would have set up in the
// cabinet. Device keys are kept only as SHA-256 digests; the clear key exists
// once, in the answer that hands it to the station.

export interface Tenant {
  id: string;
  organizationName: string;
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
}

export type ShiftStatus = "planned" | "active" | "closing" | "closed";

export interface Shift {
  id: string;
  tenantId: string;
  lineId: string | null;
  number: string;
  productId: string;
  plannedDate: string | null;
  productionDate: string | null;
  plannedQty: number | null;
  mode: string;
  palletsEnabled: boolean;
  status: ShiftStatus;
  counterpartyName: string | null;
}

// Seed data as a test or the demo writes it: secrets in clear (device keys,
// PINs, badges), hashed on the way in.
export interface SeedData {
  tenants?: Tenant[];
  lines?: Line[];
  devices?: Array<Omit<Device, "keyDigest" | "revoked" | "kind"> & { kind?: Device["kind"]; apiKey?: string; revoked?: boolean }>;
  pairingCodes?: Array<Partial<PairingCode> & Pick<PairingCode, "code" | "tenantId">>;
  operators?: Array<Omit<Operator, "pinHash" | "badgeHash" | "active"> & { pin: string; badge?: string | null; active?: boolean }>;
  products?: Product[];
  shifts?: Array<Partial<Shift> & Pick<Shift, "id" | "tenantId" | "productId">>;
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
    for (const s of data.shifts ?? []) {
      this.shifts.set(s.id, {
        lineId: null,
        number: s.id,
        plannedDate: null,
        productionDate: null,
        plannedQty: null,
        mode: "standard",
        palletsEnabled: false,
        status: "planned",
        counterpartyName: null,
        ...s,
      });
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
