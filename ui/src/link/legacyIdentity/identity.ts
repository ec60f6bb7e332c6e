// Who a bare device key belongs to. An enrolment written with only a key
// and a server address (by older stations, or by the service connection)
// asks the server for its device identity and is completed from the answer.
// The answer is checked member by member: anything the station does not
// expect, or a text it could not store and show as it is, refuses it whole.
import { parseServerOrigin } from "../serverOrigin";
import type { StationApiClient } from "../api";
import type { StationConfigRecord } from "../stationConfig";

export const BACKFILL_PRECONDITION_FAILED = "legacy station identity backfill precondition failed";
export const INVALID_IDENTITY_RESPONSE = "invalid station identity response";
export const STATION_IDENTITY_PATH = "/station/identity";

// Ids and names go to `station.json` and onto the screen; a text longer than
// this is no name the server would hand out.
const MAX_TEXT_LENGTH = 1024;

export interface StationIdentityLine {
  id: string;
  name: string;
}

export interface StationIdentity {
  device: {
    id: string;
    name: string;
    tenantId: string;
    organizationName: string;
    line: StationIdentityLine | null;
  };
}

function invalid(): never {
  throw new Error(INVALID_IDENTITY_RESPONSE);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** The object's own members, exactly the names given (no more, no fewer). */
function exactly(value: unknown, names: readonly string[]): Record<string, unknown> {
  if (!isPlainObject(value)) invalid();
  const keys = Object.keys(value);
  if (keys.length !== names.length || !names.every((name) => Object.prototype.hasOwnProperty.call(value, name))) invalid();
  return value;
}

// A lone surrogate (a "\ud800" escape), the replacement character that
// decoding invalid UTF-8 leaves behind, or a control character.
// eslint-disable-next-line no-control-regex
const UNSTORABLE = /[\u0000-\u001f\u007f\ufffd]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

function text(value: unknown): string {
  if (typeof value !== "string" || value.length === 0 || value.length > MAX_TEXT_LENGTH) invalid();
  if (UNSTORABLE.test(value)) invalid();
  return value;
}

/** Checks a `/station/identity` answer; any deviation is "invalid station identity response". */
export function parseStationIdentity(answer: unknown): StationIdentity {
  const top = exactly(answer, ["device"]);
  const device = exactly(top.device, ["id", "line", "name", "organizationName", "tenantId"]);
  let line: StationIdentityLine | null = null;
  if (device.line !== null) {
    const raw = exactly(device.line, ["id", "name"]);
    line = { id: text(raw.id), name: text(raw.name) };
  }
  return {
    device: {
      id: text(device.id),
      name: text(device.name),
      tenantId: text(device.tenantId),
      organizationName: text(device.organizationName),
      line,
    },
  };
}

/**
 * The origin a legacy enrolment asks for its identity: its own server
 * address when that is a plain http(s) one, else the built-in default. An
 * enrolment with a device id, or without a key, has none.
 */
export function legacyIdentityOrigin(record: StationConfigRecord | null, defaultServerOrigin: string): string | null {
  if (!record?.apiKey || record.deviceId) return null;
  return parseServerOrigin(record.serverUrl) ?? parseServerOrigin(defaultServerOrigin);
}

/**
 * Asks the server who the enrolment's key belongs to and answers the
 * completed enrolment. The caller hands in the enrolment with the origin in
 * use as its server address, and a client made for exactly that.
 */
export async function backfillLegacyIdentity(
  client: Pick<StationApiClient, "get">,
  enrolment: StationConfigRecord,
): Promise<StationConfigRecord> {
  if (!enrolment.apiKey || !enrolment.serverUrl || enrolment.deviceId) throw new Error(BACKFILL_PRECONDITION_FAILED);
  let answer: unknown;
  try {
    answer = await client.get<unknown>(STATION_IDENTITY_PATH);
  } catch (error) {
    // A body that is not JSON at all is a malformed answer like any other.
    if (error instanceof SyntaxError) invalid();
    throw error;
  }
  const { device } = parseStationIdentity(answer);
  const completed: StationConfigRecord = {
    machineId: enrolment.machineId,
    deviceId: device.id,
    tenantId: device.tenantId,
    deviceName: device.name,
    organizationName: device.organizationName,
    apiKey: enrolment.apiKey,
    serverUrl: enrolment.serverUrl,
  };
  if (device.line) {
    completed.lineId = device.line.id;
    completed.lineName = device.line.name;
  }
  return completed;
}
