import { HttpError, type Router } from "../http.js";
import type { Operator } from "../state.js";

export function operatorWire(o: Operator) {
  return {
    operatorId: o.operatorId,
    name: o.name,
    login: o.login,
    role: o.role,
    pinHash: o.pinHash,
    badgeHash: o.badgeHash,
    active: o.active,
  };
}

export function registerStationRoutes(router: Router): void {
  // The station's heartbeat; older servers lack it and the station then asks
  // for the active shifts instead.
  router.add("POST", "/station/heartbeat", (ctx) => {
    const device = ctx.device();
    return { body: { ok: true, deviceId: device.id, serverTime: new Date(ctx.now()).toISOString() } };
  });

  router.add("GET", "/station/operators", (ctx) => {
    const device = ctx.device();
    return { body: { items: ctx.state.operatorsOf(device.tenantId).map(operatorWire) } };
  });

  // Redeeming a pairing code: the code is used up, the device gets a fresh
  // key, and the answer carries everything the station installs.
  router.add("POST", "/station/pair", (ctx) => {
    const body = ctx.body as { code?: unknown } | undefined;
    const code = typeof body?.code === "string" ? body.code : "";
    const entry = /^\d{8}$/.test(code) ? ctx.state.pairingCodes.get(code) : undefined;
    if (!entry || entry.redeemed) throw new HttpError(400, "Pairing code is not valid", "PAIR_INVALID");
    if (entry.locked) throw new HttpError(423, "Pairing code is locked", "PAIR_LOCKED");
    if (entry.expiresAt !== null && ctx.now() > entry.expiresAt) throw new HttpError(410, "Pairing code has expired", "PAIR_EXPIRED");
    const tenant = ctx.state.tenants.get(entry.tenantId);
    if (!tenant) throw new HttpError(400, "Pairing code is not valid", "PAIR_INVALID");

    const device = entry.deviceId ? ctx.state.devices.get(entry.deviceId) : ctx.state.createDevice(tenant.id, entry.deviceName, entry.lineId);
    if (!device) throw new HttpError(400, "Pairing code is not valid", "PAIR_INVALID");
    entry.redeemed = true;
    const apiKey = ctx.state.issueKey(device.id);
    const line = device.lineId ? ctx.state.lines.get(device.lineId) : undefined;
    return {
      body: {
        device: {
          id: device.id,
          name: device.name,
          tenantId: tenant.id,
          organizationName: tenant.organizationName,
          line: line ? { id: line.id, name: line.name } : null,
        },
        credential: { apiKey, serverUrl: ctx.publicUrl },
        operators: ctx.state.operatorsOf(tenant.id).map(operatorWire),
      },
    };
  });
}
