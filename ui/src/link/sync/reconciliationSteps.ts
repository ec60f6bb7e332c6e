// The conflict status, code release and shift progress reconciliations as
// steps of the sync engine's follow-ups: each gets the run's database,
// client, liveness check and leased write.
import type { StationApiClient } from "../api";
import type { StationDb } from "../../store/station-db";
import { reconcileCodeReleases } from "./codeReleases";
import { reconcileConflictStatus } from "./conflicts";
import type { ShiftProgressCache } from "./shiftProgress";

export interface ReconciliationStepContext {
  db: Pick<StationDb, "all" | "run">;
  client: Pick<StationApiClient, "post" | "get">;
  /** False once the run was interrupted, stopped or the generation sealed. */
  ok: () => boolean;
  /** Runs a write under a commit lease on the database itself. */
  leasedWrite<T>(write: () => Promise<T>): Promise<T>;
}

export const conflictStatusStep = (context: ReconciliationStepContext): Promise<void> =>
  reconcileConflictStatus(context.db, context.client, { ok: context.ok, write: (w) => context.leasedWrite(w) });

export const codeReleasesStep = (context: ReconciliationStepContext): Promise<void> =>
  reconcileCodeReleases(context.db, context.client, { ok: context.ok, write: (w) => context.leasedWrite(w) });

/** The refresh of the engine's own progress cache; its answer is kept only while the run is live. */
export const shiftProgressStep =
  (cache: ShiftProgressCache) =>
  (context: Pick<ReconciliationStepContext, "ok">): Promise<void> =>
    cache.refresh(context.ok);
