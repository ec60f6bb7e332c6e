// The enrolment changes the root runs itself: the read-back after a first
// pairing, and the credential recovery after the server rejected the
// current key (seal and keep the local work, then pair again for the same
// owner). All of them pass the one configuration transition queue, so a
// change overtaken by a newer one publishes nothing.
import { useCallback, useRef } from "react";
import type { ConfigTransitionQueue, RunTransition } from "../../link/configTransitions";
import type { CredentialGeneration, CredentialRejectedEvent, FloorWorkRegistry } from "../../link/credentialGeneration";
import { RECOVERY_IDENTITY_CHANGED } from "../../link/recovery";
import type { RootDeps } from "./deps";
import type { CredentialRecoveryPhase } from "./screenChoice";
import type { Enrolment, Log } from "./startup";

export { RECOVERY_IDENTITY_CHANGED };
export const CREDENTIAL_RECOVERY_FAILED_LOG = "station: credential recovery failed";
export const ENROLMENT_REREAD_FAILED_LOG = "station: reading the new enrolment failed";

export interface CredentialRecovery {
  phase: CredentialRecoveryPhase | null;
  onCredentialRejected: (event: CredentialRejectedEvent) => void;
  retry: () => void;
  onRecoveryPaired: () => void;
  onEnrolled: () => void;
}

export interface CredentialRecoveryInputs {
  /** The recovery phase, held by the root: the key-bound services follow it too. */
  phase: CredentialRecoveryPhase | null;
  setPhase: (phase: CredentialRecoveryPhase | null) => void;
  queue: ConfigTransitionQueue;
  runTransition: RunTransition;
  enrolment: Enrolment | null;
  setEnrolment: (next: Enrolment) => void;
  generation: CredentialGeneration | null;
  floorWork: FloorWorkRegistry;
  /** Signs out, drops the task and closes the overlays. */
  leaveFloor: () => void;
  log: Log;
}

export function useCredentialRecovery(deps: RootDeps, inputs: CredentialRecoveryInputs): CredentialRecovery {
  const { phase, setPhase } = inputs;
  const latest = useRef(inputs);
  latest.current = inputs;
  const rejectedGeneration = useRef<CredentialGeneration | null>(null);

  const runRecovery = useCallback(() => {
    const { runTransition, enrolment, floorWork, setEnrolment, log } = latest.current;
    const generation = rejectedGeneration.current;
    if (!enrolment || !generation) {
      setPhase("failed");
      return;
    }
    runTransition(() => deps.recovery.recoverCredential(deps.db, enrolment.record, generation, floorWork.current())).then(
      (result) => {
        setEnrolment(result);
        setPhase("ready");
      },
      (error: unknown) => {
        log(CREDENTIAL_RECOVERY_FAILED_LOG, error);
        setPhase("failed");
      },
    );
  }, [deps, setPhase]);

  const onCredentialRejected = useCallback(
    (event: CredentialRejectedEvent) => {
      const { generation, queue, leaveFloor } = latest.current;
      if (event.generation !== generation) return;
      queue.seal();
      leaveFloor();
      if (rejectedGeneration.current) return;
      rejectedGeneration.current = event.generation;
      setPhase("sealing");
      runRecovery();
    },
    [runRecovery, setPhase],
  );

  const retry = useCallback(() => {
    setPhase("sealing");
    runRecovery();
  }, [runRecovery, setPhase]);

  const reread = useCallback(
    (sameIdentity: boolean, done: () => void, fail: (error: unknown) => void) => {
      const { runTransition, enrolment, setEnrolment } = latest.current;
      const before = enrolment?.record;
      runTransition(
        async (): Promise<Enrolment> => {
          const record = await deps.config.readConfig();
          if (sameIdentity && (record.machineId !== before?.machineId || record.deviceId !== before?.deviceId)) {
            throw new Error(RECOVERY_IDENTITY_CHANGED);
          }
          const recovery = await deps.recovery.ensureRecoveryRow(deps.db, record);
          return { record, recovery, summary: sameIdentity ? null : (enrolment?.summary ?? null) };
        },
        (next) => setEnrolment(next),
      ).then(done, fail);
    },
    [deps],
  );

  const onRecoveryPaired = useCallback(() => {
    reread(
      true,
      () => {
        rejectedGeneration.current = null;
        setPhase(null);
      },
      (error) => {
        latest.current.log(CREDENTIAL_RECOVERY_FAILED_LOG, error);
        setPhase("failed");
      },
    );
  }, [reread, setPhase]);

  const onEnrolled = useCallback(() => {
    reread(false, () => undefined, (error) => latest.current.log(ENROLMENT_REREAD_FAILED_LOG, error));
  }, [reread]);

  return { phase, onCredentialRejected, retry, onRecoveryPaired, onEnrolled };
}
