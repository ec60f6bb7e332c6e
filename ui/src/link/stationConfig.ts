import { invoke as bridgeInvoke } from "../bridge";

// The interface's camel-case form of the native enrolment record. A member
// absent on one side is absent on the other, never null.
export interface StationConfigRecord {
  machineId: string;
  tenantId?: string;
  deviceId?: string;
  deviceName?: string;
  organizationName?: string;
  lineId?: string;
  lineName?: string;
  apiKey?: string;
  serverUrl?: string;
}

const FIELDS = [
  ["machineId", "machine_id"],
  ["tenantId", "tenant_id"],
  ["deviceId", "device_id"],
  ["deviceName", "device_name"],
  ["organizationName", "organization_name"],
  ["lineId", "line_id"],
  ["lineName", "line_name"],
  ["apiKey", "api_key"],
  ["serverUrl", "server_url"],
] as const;

export function recordFromNative(native: Record<string, unknown>): StationConfigRecord {
  if (typeof native.machine_id !== "string") throw new Error("station config without machine_id");
  const record: Record<string, string> = {};
  for (const [camel, snake] of FIELDS) {
    const value = native[snake];
    if (typeof value === "string") record[camel] = value;
  }
  return record as unknown as StationConfigRecord;
}

export type InvokeFn = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** `read_config` and `clear_credential` through the bridge (or a stand-in for it). */
export function configCommands(invoke: InvokeFn = bridgeInvoke) {
  return {
    readConfig: async (): Promise<StationConfigRecord> => recordFromNative(await invoke<Record<string, unknown>>("read_config")),
    clearCredential: async (): Promise<void> => {
      await invoke("clear_credential");
    },
  };
}
