// The one row that says offline grants are installed: whose they are and in
// which mode work runs under them.
import type { StationDb } from "../../store/station-db";
import type { GrantMode } from "./decisions";
import type { GrantOwner } from "./schemas";

export interface OfflineGrantInstallState {
  tenantId: string;
  deviceId: string;
  ownerKind: string;
  credentialEpoch: number;
  mode: string;
}

export interface InstallStateRow {
  tenant_id: string | null;
  device_id: string | null;
  owner_kind: string | null;
  credential_epoch: number | null;
  mode: string | null;
}

/** The install state of a row read from the table (or joined to it); none when the row's columns are empty. */
export function installStateOf(row: InstallStateRow | undefined): OfflineGrantInstallState | null {
  if (!row || row.tenant_id === null) return null;
  return {
    tenantId: String(row.tenant_id),
    deviceId: String(row.device_id),
    ownerKind: String(row.owner_kind),
    credentialEpoch: Number(row.credential_epoch),
    mode: String(row.mode),
  };
}

export async function readInstallState(db: Pick<StationDb, "all">): Promise<OfflineGrantInstallState | null> {
  const rows = await db.all<InstallStateRow>("SELECT tenant_id, device_id, owner_kind, credential_epoch, mode FROM offline_grant_install_state WHERE id = 1");
  return installStateOf(rows[0]);
}

export function grantOwnerOf(state: OfflineGrantInstallState): GrantOwner {
  return {
    tenantId: state.tenantId,
    deviceId: state.deviceId,
    kind: state.ownerKind as GrantOwner["kind"],
    credentialEpoch: state.credentialEpoch,
  };
}

/** Anything but `strict` is read as observation: no stored mode can make work stricter than it claims. */
export const grantModeOf = (state: OfflineGrantInstallState): GrantMode => (state.mode === "strict" ? "strict" : "observe");
