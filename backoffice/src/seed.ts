import { randomBytes, randomInt } from "node:crypto";
import { newPairingCode, type SeedData } from "./state.js";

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
  const productId = "c3e1a7b2-9d44-4e8f-b0a6-2f5d8c1e7a93";
  const today = new Date().toISOString().slice(0, 10);
  const seed: SeedData = {
    tenants: [{ id: tenantId, organizationName: "Dorvane Demo Dairy" }],
    lines: [{ id: lineId, tenantId, name: "Line 1" }],
    pairingCodes: [{ code: pairingCode, tenantId, lineId, deviceName: "Demo station" }],
    operators: [
      { operatorId: "7e0c2b54-1f3a-4d8e-9b6c-5a4f3e2d1c0b", tenantId, name: "Anna Petrova", login: "001", role: "operator", pin, badge },
    ],
    products: [{ id: productId, tenantId, name: "Kefir 1% 900 g", printName: "Kefir 1%", gtin14: "04601234567893" }],
    shifts: [
      {
        id: "e4f8a2c6-7b3d-4e1f-a9c5-0d2b6e8f4a17",
        tenantId,
        lineId,
        number: "S-0001",
        productId,
        plannedDate: today,
        productionDate: today,
        plannedQty: 1200,
        mode: "standard",
        status: "planned",
      },
    ],
  };
  return { seed, secrets: { pairingCode, operator: { login: "001", name: "Anna Petrova", pin, badge } } };
}
