// The world the grant tests share: one tenant with one line and station,
// the shift world's shifts, the tables a test empties before it starts, and
// the installation context of the station's key.
import { SHIFT_WORLD, shiftWorld, type SeedData } from "../../../../backoffice/src/index";
import { invoke } from "../../bridge";
import type { StationDb } from "../../store/station-db";
import { normalizeStationOrigin, type StationApiClient } from "../api";
import type { CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock } from "../grantClock";
import type { GrantInstallContext } from "./install";

export const TENANT = "0b6f6c1e-5d0e-4c53-9a51-7d1f3f0c2a01";
export const LINE = "5a2d9e8c-3b71-4f0a-8e6d-1c9b7a4e2f10";
export const DEVICE = "d-1";
export const API_KEY = "key-of-the-station";
export const SHIFT = SHIFT_WORLD.shifts.aggregation;

type Device = NonNullable<SeedData["devices"]>[number];

export const grantWorldSeed = (others: readonly Device[] = []): SeedData => ({
  tenants: [{ id: TENANT, organizationName: "Dairy" }],
  lines: [{ id: LINE, tenantId: TENANT, name: "Line 1" }],
  devices: [{ id: DEVICE, tenantId: TENANT, name: "Station", lineId: LINE, apiKey: API_KEY }, ...others],
  ...shiftWorld({ tenantId: TENANT, lineId: LINE }, "2026-12-16"),
});

/** What grant installation writes, and the shift it installs for. */
export const GRANT_INSTALL_TABLES = [
  "offline_grant_install_commands",
  "offline_grant_keyset_commands",
  "offline_grant_configuration_commands",
  "offline_grant_task_admission_commands",
  "offline_grant_install_state",
  "offline_grant_configuration",
  "offline_grant_keysets",
  "offline_grant_retired_kids",
  "offline_grant_grants",
  "offline_grant_snapshots",
  "offline_grant_clock",
  "offline_grant_task_admissions",
  "offline_grant_readiness_outbox",
  "shift_mirror",
  "product_mirror",
  "sscc_pool",
] as const;

export async function emptyTables(db: StationDb, tables: readonly string[]): Promise<void> {
  for (const table of tables) await db.run(`DELETE FROM ${table}`);
}

export function stationInstallContext(db: StationDb, client: StationApiClient, serverUrl: string, generation: CredentialGeneration): GrantInstallContext {
  return {
    db,
    client,
    configuredOrigin: normalizeStationOrigin(serverUrl),
    generation,
    expectedDevice: { tenantId: TENANT, deviceId: DEVICE, kind: "station" },
    sampleClock: () => sampleGrantClock(invoke),
  };
}
