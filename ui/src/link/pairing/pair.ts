// Redeeming a pairing code at the server, normally or as a recovery for the
// owner of the local data.
import { normalizeStationOrigin, postWithoutCredential } from "../api";
import { pairingErrorFromBody, type PairingError } from "./errors";
import { ownerFromConfig, sameStationOwner, type StationOwner } from "./owner";
import { parseProvisioning, type Provisioning } from "./provisioning";
import { parseRecoveryAnswer } from "./recoveryAnswer";

export type PairingOutcome = { ok: true; provisioning: Provisioning } | { ok: false; error: PairingError };

export interface PairingOptions {
  /** Request time-out; tests shorten it. */
  timeoutMs?: number;
}

// Far more than any roster needs; a larger body is not read as JSON at all.
export const MAX_PAIRING_ANSWER_BYTES = 8 * 1024 * 1024;

export const isPairingCode = (code: string): boolean => /^\d{8}$/.test(code);

const failed = (error: PairingError): PairingOutcome => ({ ok: false, error });

async function readJson(response: Response): Promise<unknown> {
  const bytes = await response.arrayBuffer();
  if (bytes.byteLength > MAX_PAIRING_ANSWER_BYTES) return null;
  try {
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return null;
  }
}

export async function pairStation(
  serverUrl: string,
  code: string,
  signal?: AbortSignal,
  options: PairingOptions = {},
): Promise<PairingOutcome> {
  if (!isPairingCode(code)) return failed("invalid");
  try {
    const response = await postWithoutCredential(serverUrl, "/station/pair", { code }, signal, options);
    const body = await readJson(response);
    if (!response.ok) return failed(pairingErrorFromBody(body));
    const provisioning = parseProvisioning(body);
    return provisioning ? { ok: true, provisioning } : failed("invalid_response");
  } catch {
    return failed("unavailable");
  }
}

function originOf(url: string): string | null {
  try {
    return normalizeStationOrigin(url);
  } catch {
    return null;
  }
}

export async function pairRecoveredStation(
  serverUrl: string,
  code: string,
  expected: StationOwner,
  signal?: AbortSignal,
  options: PairingOptions = {},
): Promise<PairingOutcome> {
  if (!isPairingCode(code)) return failed("invalid");
  // The saved data belongs to one server: a code from any other is never sent.
  if (originOf(serverUrl) !== expected.serverOrigin) return failed("mismatch");
  try {
    const request = {
      version: 1,
      code,
      expected: { tenantId: expected.tenantId, deviceId: expected.deviceId, kind: "station" },
    };
    const response = await postWithoutCredential(serverUrl, "/station/pair/recovery", request, signal, options);
    const body = await readJson(response);
    if (response.status === 404 || response.status === 405) return failed("update_required");
    if (!response.ok) return failed(pairingErrorFromBody(body));
    const recovered = parseRecoveryAnswer(body);
    if (!recovered) return failed("invalid_response");
    const { kind, provisioning } = recovered;
    if (kind !== "station" || !sameStationOwner(ownerFromConfig(provisioning), expected)) return failed("mismatch");
    return { ok: true, provisioning };
  } catch {
    return failed("unavailable");
  }
}
