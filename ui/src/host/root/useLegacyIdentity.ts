// Runs the identity update of a legacy key (a key without a device id)
// for the root: made once per mount, told of every change of the
// enrolment, its plain client and origin, asked again by the retry button
// and by the browser's `online` event. What it learns reaches the root's
// state: the legacy state, the completed or sealed enrolment, the fatal
// screen. Without the update module (`null`) the state stays unset and a
// legacy key shows the resolving screen.
import { useEffect, useRef, useState } from "react";
import { createLegacyIdentityUpdate, readLegacyIdentityRefusals, type LegacyIdentityState, type LegacyIdentityUpdate } from "../../link/legacyIdentity";
import type { StationApiClient } from "../../link/api";
import type { ConfigTransitionQueue } from "../../link/configTransitions";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { RootDeps } from "./deps";
import type { FatalReason } from "./screenChoice";
import type { Enrolment } from "./startup";

export const LEGACY_SEAL_FAILED_LOG = "station: sealing the revoked legacy key failed";

export interface LegacyIdentityHookInputs {
  record: StationConfigRecord | null;
  client: StationApiClient | null;
  origin: string | null;
  queue: ConfigTransitionQueue;
  setEnrolment: (next: Enrolment | ((current: Enrolment | null) => Enrolment | null)) => void;
  /** Signs the operator out without asking the floor. */
  dropOperator: () => void;
  setFatal: (reason: FatalReason) => void;
}

export function useLegacyIdentity(deps: RootDeps, inputs: LegacyIdentityHookInputs): { state: LegacyIdentityState | null; retry: () => void } {
  const [state, setState] = useState<LegacyIdentityState | null>(null);
  const [update, setUpdate] = useState<LegacyIdentityUpdate | null>(null);
  const latest = useRef(inputs);
  latest.current = inputs;
  const { record, client, origin, queue } = inputs;

  useEffect(() => {
    const port = deps.legacyIdentity;
    if (!port) return;
    const made = createLegacyIdentityUpdate(
      {
        db: deps.db,
        queue,
        config: deps.config,
        ensureRecoveryRow: (db, next) => deps.recovery.ensureRecoveryRow(db, next),
        readRecoverySummary: (db) => deps.recovery.readRecoverySummary(db),
        sealLegacyCredential: port.sealLegacyCredential,
        currentRecord: () => latest.current.record,
        // A refused key is never asked again, across restarts too.
        loadRefusals: () => readLegacyIdentityRefusals(deps.db),
      },
      {
        state: setState,
        completed: ({ record: next, recovery }) =>
          latest.current.setEnrolment((current) => ({ record: next, recovery, summary: recovery.phase === "active" ? null : (current?.summary ?? null) })),
        sealed: (result) => {
          latest.current.dropOperator();
          latest.current.setEnrolment(result);
        },
        fatal: (error) => {
          deps.log(LEGACY_SEAL_FAILED_LOG, error);
          latest.current.setFatal("recovery");
        },
      },
    );
    setUpdate(made);
    const online = () => made.online();
    deps.window.addEventListener("online", online);
    return () => {
      deps.window.removeEventListener("online", online);
      made.stop();
      setUpdate(null);
    };
  }, [deps, queue]);

  useEffect(() => {
    update?.update({ record, client, origin });
  }, [update, record, client, origin]);

  return { state, retry: () => update?.retry() };
}
