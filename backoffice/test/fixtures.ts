import type { SeedData } from "../src/index.js";

export const TENANT = "tenant-1";
export const LINE = "line-1";
export const DEVICE = "device-1";
export const API_KEY = "key-of-device-1";
export const OTHER_DEVICE = "device-2";
export const OTHER_KEY = "key-of-device-2";

// A small world: one tenant with a line, two enrolled devices, one pairing
// code, one operator, one product and shifts in two states.
export function testSeed(): SeedData {
  return {
    tenants: [{ id: TENANT, organizationName: "Test Org" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line A" }],
    devices: [
      { id: DEVICE, tenantId: TENANT, name: "Station 1", lineId: LINE, apiKey: API_KEY },
      { id: OTHER_DEVICE, tenantId: TENANT, name: "Station 2", lineId: LINE, apiKey: OTHER_KEY },
    ],
    pairingCodes: [{ code: "12345678", tenantId: TENANT, lineId: LINE, deviceName: "New station" }],
    operators: [{ operatorId: "op-1", tenantId: TENANT, name: "Ivan", login: "007", role: "operator", pin: "1234" }],
    products: [{ id: "p-1", tenantId: TENANT, name: "Milk", printName: null, gtin14: "04601234567893" }],
    shifts: [
      { id: "s-active", tenantId: TENANT, lineId: LINE, productId: "p-1", status: "active" },
      { id: "s-planned", tenantId: TENANT, lineId: LINE, productId: "p-1", status: "planned" },
    ],
  };
}
