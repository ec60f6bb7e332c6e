// A small back-office world for the pairing tests: one tenant with a line,
// an enrolled station that can be recovered, operators with PINs and a badge.
import type { SeedData } from "../../../../backoffice/src/index";

export const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
export const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
export const STATION = "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
export const OTHER_STATION = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
export const CODE = "40918273";
export const ORGANISATION = "Dorvane Demo Dairy";
export const LINE_NAME = "Line 1";

export function pairingSeed(): SeedData {
  return {
    tenants: [{ id: TENANT, organizationName: ORGANISATION }],
    lines: [{ id: LINE, tenantId: TENANT, name: LINE_NAME }],
    devices: [
      { id: STATION, tenantId: TENANT, name: "Station 7", lineId: LINE, apiKey: "old-key-7" },
      { id: OTHER_STATION, tenantId: TENANT, name: "Station 8", lineId: LINE, apiKey: "old-key-8" },
    ],
    pairingCodes: [{ code: CODE, tenantId: TENANT, lineId: LINE, deviceName: "New station" }],
    operators: [
      { operatorId: "op-anna", tenantId: TENANT, name: "Anna Petrova", login: "001", role: "operator", pin: "552013", badge: "BADGE-ANNA" },
      { operatorId: "op-oleg", tenantId: TENANT, name: "Oleg Sidorov", login: "002", role: "operator", pin: "4321", active: false },
    ],
  };
}
