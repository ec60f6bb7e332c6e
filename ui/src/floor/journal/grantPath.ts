// What the floor's grant-guarded writes share: the installed owner and mode,
// the digest of the shift's newest task grant, the shift's execution scope
// as the mode allows it, and the wrapping of the engine's event command into
// one productive command row. Every read goes to the store afresh.
import type { ClockSample } from "../../link/grantClock";
import type { GrantMode } from "../../link/grants/decisions";
import { OfflineGrantEngine } from "../../link/grants/engine";
import { readShiftExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../link/grants/executionScope";
import type { GrantFences } from "../../link/grants/install";
import type { GrantOwner } from "../../link/grants/schemas";
import { grantCommandStatement, type GrantCommandKind } from "../../store/grantCommands";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";

/** What a grant-guarded write may be given instead of the station's own clock and fences (tests, the root). */
export interface GrantPathOptions {
  sampleClock?: () => Promise<ClockSample>;
  fences?: GrantFences;
}

export interface OfflineGrantInstallState {
  tenantId: string;
  deviceId: string;
  ownerKind: string;
  credentialEpoch: number;
  mode: string;
}

export const SHIFT_START_CAPABILITY = "shift.start.v1";
export const SHIFT_SCAN_EVENT = "shift.scan.v1";
export const SHIFT_BOX_CLOSE_EVENT = "shift.box.close.v1";
export const SHIFT_PALLET_CLOSE_EVENT = "shift.pallet.close.v1";

/** The snapshot digest an event names when the shift has no task grant. */
export const MISSING_SNAPSHOT = "missing";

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

export function grantEngine(db: StationDb, options: GrantPathOptions = {}): OfflineGrantEngine {
  return new OfflineGrantEngine(db, {
    ...(options.sampleClock ? { sampleClock: options.sampleClock } : {}),
    ...(options.fences ? { fences: options.fences } : {}),
  });
}

/** The snapshot digest of the newest installed task grant of the shift, or "missing". */
export async function shiftSnapshotDigest(engine: OfflineGrantEngine, shiftId: string): Promise<string> {
  const { tasks } = await engine.grants();
  const newest = tasks.find((t) => t.grant.kindOfGrant === "task" && t.grant.taskKind === "shift" && t.grant.taskId === shiftId);
  return newest?.grant.snapshotDigest ?? MISSING_SNAPSHOT;
}

/** The shift's execution scope: in strict mode a stale one fails, otherwise it reads as none. */
export function readGrantExecution(db: StationDb, mode: GrantMode, shiftId: string): Promise<ExecutionScope | null> {
  return tolerateStaleExecutionScope(mode, () => readShiftExecutionScope(db, shiftId));
}

/** The product GTIN the scope was issued for, or null when it names none. */
export function scopeGtin(execution: ExecutionScope): string | null {
  const scope = execution.scope as { product?: { gtin14?: unknown } } | null;
  const gtin = scope?.product?.gtin14;
  return typeof gtin === "string" ? gtin : null;
}

/**
 * Wraps the engine's event command into one row of a productive command
 * table: the event command's payload becomes its `grantCommand`, beside the
 * command's own members. The whole payload goes as one bound value.
 */
export function wrapEventCommand(kind: GrantCommandKind, eventId: string, members: Record<string, unknown>) {
  return (eventCommand: AtomicStatementInput): AtomicStatementInput => {
    const payload = eventCommand.values?.[1];
    if (typeof payload !== "string") throw new Error("offline grant event command has no payload");
    return grantCommandStatement(kind, eventId, { grantCommand: JSON.parse(payload) as unknown, ...members });
  };
}
