// What the floor's grant-guarded writes share: the installed owner and mode,
// the digest of the shift's newest task grant, the shift's execution scope
// as the mode allows it, and the wrapping of the engine's event command into
// one productive command row. Every read goes to the store afresh; nothing
// is kept from one write to the next.
import type { ClockSample } from "../../link/grantClock";
import type { GrantMode } from "../../link/grants/decisions";
import { OfflineGrantEngine, type InstalledTaskGrant } from "../../link/grants/engine";
import { readShiftExecutionScope, tolerateStaleExecutionScope, type ExecutionScope } from "../../link/grants/executionScope";
import type { GrantFences } from "../../link/grants/install";
export { grantModeOf, grantOwnerOf, readInstallState, type OfflineGrantInstallState } from "../../link/grants/installState";
import { grantCommandStatement, type GrantCommandKind } from "../../store/grantCommands";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";

/** What a grant-guarded write may be given instead of the station's own clock and fences (tests, the root). */
export interface GrantPathOptions {
  sampleClock?: () => Promise<ClockSample>;
  fences?: GrantFences;
}

export const SHIFT_START_CAPABILITY = "shift.start.v1";
export const SHIFT_SCAN_EVENT = "shift.scan.v1";
export const SHIFT_BOX_CLOSE_EVENT = "shift.box.close.v1";
export const SHIFT_PALLET_CLOSE_EVENT = "shift.pallet.close.v1";

/** The snapshot digest an event names when the shift has no task grant. */
export const MISSING_SNAPSHOT = "missing";

export function grantEngine(db: StationDb, options: GrantPathOptions = {}): OfflineGrantEngine {
  return new OfflineGrantEngine(db, {
    ...(options.sampleClock ? { sampleClock: options.sampleClock } : {}),
    ...(options.fences ? { fences: options.fences } : {}),
  });
}

/** The snapshot digest of the newest of these task grants for the shift, or "missing". */
export function newestShiftSnapshotDigest(tasks: readonly InstalledTaskGrant[], shiftId: string): string {
  const newest = tasks.find((t) => t.grant.kindOfGrant === "task" && t.grant.taskKind === "shift" && t.grant.taskId === shiftId);
  return newest?.grant.snapshotDigest ?? MISSING_SNAPSHOT;
}

/** The snapshot digest of the newest installed task grant of the shift, or "missing". */
export async function shiftSnapshotDigest(engine: OfflineGrantEngine, shiftId: string): Promise<string> {
  return newestShiftSnapshotDigest((await engine.grants()).tasks, shiftId);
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
