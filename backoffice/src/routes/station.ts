import { HttpError, type RouteContext, type Router } from "../http.js";
import type { Device, Operator, PairingCode } from "../state.js";
import { grantIssuerOf } from "../grantIssue.js";
import { replacementBookOf } from "../replacement.js";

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

// The device as the station installs it: identity, organisation and line.
function deviceWire(ctx: RouteContext, device: Device) {
  const tenant = ctx.state.tenants.get(device.tenantId);
  const line = device.lineId ? ctx.state.lines.get(device.lineId) : undefined;
  return {
    id: device.id,
    name: device.name,
    tenantId: device.tenantId,
    organizationName: tenant?.organizationName ?? "",
    line: line ? { id: line.id, name: line.name } : null,
  };
}

// Guessing codes: after this many wrong codes within the window (by the
// server's clock) every pairing call is refused until the oldest of them
// leaves the window, whatever code it carries.
export const PAIR_ATTEMPT_LIMIT = 5;
export const PAIR_ATTEMPT_WINDOW_MS = 15 * 60_000;

function refuseWhenRateLimited(ctx: RouteContext): void {
  const failures = ctx.state.pairingFailures;
  const since = ctx.now() - PAIR_ATTEMPT_WINDOW_MS;
  while (failures.length > 0 && failures[0]! <= since) failures.shift();
  if (failures.length >= PAIR_ATTEMPT_LIMIT) {
    throw new HttpError(429, "Too many pairing attempts", "PAIR_RATE_LIMITED");
  }
}

function wrongCode(ctx: RouteContext): HttpError {
  ctx.state.pairingFailures.push(ctx.now());
  return new HttpError(400, "Pairing code is not valid", "PAIR_INVALID");
}

// A code that may still be redeemed, refused in the order the station maps
// the refusals: too many wrong codes, unknown or used, then locked, then
// expired.
function redeemableCode(ctx: RouteContext, code: unknown): PairingCode {
  refuseWhenRateLimited(ctx);
  const text = typeof code === "string" ? code : "";
  const entry = /^\d{8}$/.test(text) ? ctx.state.pairingCodes.get(text) : undefined;
  if (!entry || entry.redeemed || !ctx.state.tenants.has(entry.tenantId)) throw wrongCode(ctx);
  if (entry.locked) throw new HttpError(423, "Pairing code is locked", "PAIR_LOCKED");
  if (entry.expiresAt !== null && ctx.now() > entry.expiresAt) throw new HttpError(410, "Pairing code has expired", "PAIR_EXPIRED");
  return entry;
}

const RECOVERY_MISMATCH = () =>
  new HttpError(409, "Pairing code belongs to another device, organization or server", "PAIR_RECOVERY_MISMATCH");

export function registerStationRoutes(router: Router): void {
  // The station's heartbeat; older servers lack it and the station then asks
  // for the active shifts instead.
  router.add("POST", "/station/heartbeat", (ctx) => {
    const device = ctx.device();
    return { body: { ok: true, deviceId: device.id, serverTime: new Date(ctx.now()).toISOString() } };
  });

  // Who a key belongs to; stations enrolled with a bare key complete their
  // enrolment from this answer.
  router.add("GET", "/station/identity", (ctx) => ({ body: { device: deviceWire(ctx, ctx.device()) } }));

  router.add("GET", "/station/operators", (ctx) => {
    const device = ctx.device();
    return { body: { items: ctx.state.operatorsOf(device.tenantId).map(operatorWire) } };
  });

  // Redeeming a pairing code: the code is used up, the device gets a fresh
  // key, and the answer carries everything the station installs.
  router.add("POST", "/station/pair", (ctx) => {
    const body = ctx.body as { code?: unknown } | undefined;
    const entry = redeemableCode(ctx, body?.code);
    const tenant = ctx.state.tenants.get(entry.tenantId);
    if (!tenant) throw new HttpError(400, "Pairing code is not valid", "PAIR_INVALID");

    const device = entry.deviceId ? ctx.state.devices.get(entry.deviceId) : ctx.state.createDevice(tenant.id, entry.deviceName, entry.lineId);
    if (!device) throw new HttpError(400, "Pairing code is not valid", "PAIR_INVALID");
    entry.redeemed = true;
    const apiKey = ctx.state.issueKey(device.id);
    const line = device.lineId ? ctx.state.lines.get(device.lineId) : undefined;
    const book = replacementBookOf(ctx.state);
    const replacement =
      entry.replacementBoundaryMs === null ? undefined : book.placeBoundary(device.id, entry.replacementBoundaryMs, grantIssuerOf(ctx.state).epochOf(device.id));
    return {
      body: {
        ...(replacement ? { replacement } : {}),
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

  // Recovery pairing of a device whose key was retired while it kept local
  // work: the code must have been made for that very device, so the station
  // gets its old identity back under a fresh key.
  router.add("POST", "/station/pair/recovery", (ctx) => {
    const body = ctx.body as { version?: unknown; code?: unknown; expected?: unknown } | undefined;
    const expected = body?.expected as { tenantId?: unknown; deviceId?: unknown; kind?: unknown } | undefined;
    if (
      body?.version !== 1 ||
      typeof expected !== "object" ||
      expected === null ||
      typeof expected.tenantId !== "string" ||
      typeof expected.deviceId !== "string" ||
      expected.kind !== "station"
    ) {
      throw new HttpError(400, "Recovery pairing request is not valid", "BAD_REQUEST");
    }
    const entry = redeemableCode(ctx, body.code);
    const device = entry.deviceId ? ctx.state.devices.get(entry.deviceId) : undefined;
    if (!device || device.id !== expected.deviceId || device.tenantId !== expected.tenantId || device.tenantId !== entry.tenantId || device.kind !== "station") {
      throw RECOVERY_MISMATCH();
    }
    entry.redeemed = true;
    const apiKey = ctx.state.issueKey(device.id);
    // Grants of the old key must not pass for the new one.
    const epoch = grantIssuerOf(ctx.state).raiseEpoch(device.id);
    const recovery = entry.evidenceRecovery ? replacementBookOf(ctx.state).issueEvidenceRecovery(device.id, epoch) : undefined;
    return {
      body: {
        version: 1,
        ...(recovery ? { recovery } : {}),
        device: { ...deviceWire(ctx, device), kind: device.kind },
        credential: { apiKey, serverUrl: ctx.publicUrl },
        operators: ctx.state.operatorsOf(device.tenantId).map(operatorWire),
      },
    };
  });
}
