// Who owns the station's local data: the server, the tenant and the device
// the records were written for. The JSON text of an owner, with its members
// always in the same order, is the key it is stored and compared by.
import { normalizeStationOrigin } from "../api";
import type { StationConfigRecord } from "../stationConfig";

export interface StationOwner {
  serverOrigin: string;
  tenantId: string;
  deviceId: string;
  kind: "station";
}

const OWNER_MEMBERS = ["serverOrigin", "tenantId", "deviceId", "kind"] as const;

const filled = (value: unknown): value is string => typeof value === "string" && value !== "";

function originOrNull(url: string): string | null {
  try {
    return normalizeStationOrigin(url);
  } catch {
    return null;
  }
}

/** The owner's key: its JSON text with the members in their fixed order. */
export function stationOwnerKey(owner: StationOwner): string {
  return JSON.stringify({ serverOrigin: owner.serverOrigin, tenantId: owner.tenantId, deviceId: owner.deviceId, kind: owner.kind });
}

/** A strict owner from outside data (a stored key, a property): exactly the four members. */
export function parseStationOwner(value: unknown): StationOwner | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const o = value as Record<string, unknown>;
  const keys = Object.keys(o);
  if (keys.length !== OWNER_MEMBERS.length || !OWNER_MEMBERS.every((k) => keys.includes(k))) return null;
  if (!filled(o.serverOrigin) || !filled(o.tenantId) || !filled(o.deviceId) || o.kind !== "station") return null;
  // The origin must already be in its normal form, or two keys of one owner could differ.
  if (originOrNull(o.serverOrigin) !== o.serverOrigin) return null;
  return { serverOrigin: o.serverOrigin, tenantId: o.tenantId, deviceId: o.deviceId, kind: "station" };
}

/** The owner an enrolment record names, or null while it lacks the server, tenant or device. */
export function ownerFromConfig(record: Pick<StationConfigRecord, "serverUrl" | "tenantId" | "deviceId">): StationOwner | null {
  if (!filled(record.serverUrl) || !filled(record.tenantId) || !filled(record.deviceId)) return null;
  const serverOrigin = originOrNull(record.serverUrl);
  if (serverOrigin === null) return null;
  return { serverOrigin, tenantId: record.tenantId, deviceId: record.deviceId, kind: "station" };
}

export function sameStationOwner(a: StationOwner | null | undefined, b: StationOwner | null | undefined): boolean {
  return a != null && b != null && stationOwnerKey(a) === stationOwnerKey(b);
}
