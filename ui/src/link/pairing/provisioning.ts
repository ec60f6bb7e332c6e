// The check of a pairing answer, member by member. Nothing of an answer is
// installed unless all of it passed: one bad operator, an unknown member or
// a malformed replacement record refuses the whole answer.
import { checkOperatorList, type Operator } from "../../store/roster";
import {
  parseEvidenceRecoveryPurpose,
  parseReplacementFence,
  type EvidenceRecoveryPurpose,
  type ReplacementFence,
} from "./replacementWire";

export interface Provisioning {
  deviceId: string;
  deviceName: string;
  tenantId: string;
  organizationName: string;
  lineId?: string;
  lineName?: string;
  apiKey: string;
  serverUrl: string;
  operators: Operator[];
  replacement?: ReplacementFence;
  recovery?: EvidenceRecoveryPurpose;
}

type Rec = Record<string, unknown>;

function isRecord(value: unknown): value is Rec {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function hasExactly(o: Rec, members: readonly string[]): boolean {
  const keys = Object.keys(o);
  return keys.length === members.length && members.every((m) => keys.includes(m));
}

const filled = (v: unknown): v is string => typeof v === "string" && v.length > 0;

/** A plain http(s) server address without user name or password. */
export function isServerUrl(value: unknown): value is string {
  if (!filled(value)) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return (url.protocol === "https:" || url.protocol === "http:") && url.username === "" && url.password === "";
}

const ANSWER_MEMBERS = new Set(["device", "credential", "operators", "replacement", "recovery"]);

function parseDevice(value: unknown) {
  if (!isRecord(value) || !hasExactly(value, ["id", "name", "tenantId", "organizationName", "line"])) return null;
  const { id, name, tenantId, organizationName, line } = value;
  if (!filled(id) || !filled(name) || !filled(tenantId) || !filled(organizationName)) return null;
  if (line === null) return { id, name, tenantId, organizationName, line: null };
  if (!isRecord(line) || !hasExactly(line, ["id", "name"]) || !filled(line.id) || !filled(line.name)) return null;
  return { id, name, tenantId, organizationName, line: { id: line.id, name: line.name } };
}

function parseCredential(value: unknown) {
  if (!isRecord(value) || !hasExactly(value, ["apiKey", "serverUrl"])) return null;
  if (!filled(value.apiKey) || !isServerUrl(value.serverUrl)) return null;
  return { apiKey: value.apiKey, serverUrl: value.serverUrl };
}

function parseOperators(value: unknown): Operator[] | null {
  try {
    return checkOperatorList(value);
  } catch {
    return null;
  }
}

export function parseProvisioning(value: unknown): Provisioning | null {
  if (!isRecord(value)) return null;
  if (!Object.keys(value).every((k) => ANSWER_MEMBERS.has(k))) return null;
  if (!("device" in value) || !("credential" in value) || !("operators" in value)) return null;
  const device = parseDevice(value.device);
  const credential = parseCredential(value.credential);
  const operators = parseOperators(value.operators);
  if (!device || !credential || !operators) return null;

  const out: Provisioning = {
    deviceId: device.id,
    deviceName: device.name,
    tenantId: device.tenantId,
    organizationName: device.organizationName,
    apiKey: credential.apiKey,
    serverUrl: credential.serverUrl,
    operators,
  };
  if (device.line) {
    out.lineId = device.line.id;
    out.lineName = device.line.name;
  }
  try {
    if ("replacement" in value) out.replacement = parseReplacementFence(value.replacement);
    if ("recovery" in value) out.recovery = parseEvidenceRecoveryPurpose(value.recovery);
  } catch {
    return null;
  }
  return out;
}
