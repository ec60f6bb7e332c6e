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

export async function readInstallState(db: Pick<StationDb, "all">): Promise<OfflineGrantInstallState | null> {
  const rows = await db.all<{ tenant_id: string; device_id: string; owner_kind: string; credential_epoch: number; mode: string }>(
    "SELECT tenant_id, device_id, owner_kind, credential_epoch, mode FROM offline_grant_install_state WHERE id = 1",
  );
  const row = rows[0];
  if (!row) return null;
  return {
    tenantId: String(row.tenant_id),
    deviceId: String(row.device_id),
    ownerKind: String(row.owner_kind),
    credentialEpoch: Number(row.credential_epoch),
    mode: String(row.mode),
  };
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
