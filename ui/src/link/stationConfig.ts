// The interface's side of the native enrolment record. The native command
// surface speaks snake case (`StationConfig`); everything above this module
// uses the camel-case `StationConfigRecord`. A member absent on one side is
// absent on the other: it is never sent or read as null.
import { invoke as bridgeInvoke } from "../bridge";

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

export function recordToNative(record: StationConfigRecord): Record<string, string> {
  const native: Record<string, string> = {};
  const source = record as unknown as Record<string, unknown>;
  for (const [camel, snake] of FIELDS) {
    const value = source[camel];
    if (typeof value === "string") native[snake] = value;
  }
  return native;
}

/** A record can reach the server only with both a device key and a server address. */
export function hasCredential(record: StationConfigRecord): boolean {
  return typeof record.apiKey === "string" && record.apiKey !== "" && typeof record.serverUrl === "string" && record.serverUrl !== "";
}

export type InvokeFn = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface ConfigCommands {
  readConfig(): Promise<StationConfigRecord>;
  writeConfig(record: StationConfigRecord): Promise<void>;
  clearCredential(): Promise<void>;
}

/**
 * `read_config`, `write_config` and `clear_credential` through the bridge (or
 * a stand-in for it). The native error texts reach the caller unchanged.
 */
export function configCommands(invoke: InvokeFn = bridgeInvoke): ConfigCommands {
  return {
    readConfig: async () => recordFromNative(await invoke<Record<string, unknown>>("read_config")),
    writeConfig: async (record) => {
      await invoke("write_config", { cfg: recordToNative(record) });
    },
    clearCredential: async () => {
      await invoke("clear_credential");
    },
  };
}

export const readStationConfig = (): Promise<StationConfigRecord> => configCommands().readConfig();
export const writeStationConfig = (record: StationConfigRecord): Promise<void> => configCommands().writeConfig(record);
export const clearCredential = (): Promise<void> => configCommands().clearCredential();
