// Before an operator picks a task, a product label left unfinished under
// this credential must be finished first: the floor looks for such a job
// and, when one exists, offers to resume its shift instead of the list. A
// device handing over its evidence after a replacement may not enter the
// shift: it finishes the label in the recovery dialog instead.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  CONTEXT_MISSING,
  findUnfinishedProductLabelJob,
  loadProductLabelRecovery,
  type ReplacementEvidenceSource,
} from "../../devices/productLabels";
import { generationOwnership, isGenerationActive, type CredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import { readMirroredShift, type ShiftSummary } from "../tasks/shiftList";
import { stationReplacementEvidence } from "../work/productLabelWork";
import type { FloorOrchestrator, FloorState } from "./orchestrator";

export interface UnfinishedProductLabelJob {
  readonly shift: ShiftSummary;
  readonly jobId: string;
}

export interface ProductLabelResumePort {
  /** The unfinished label job written under the generation's ownership, or none. */
  findUnfinishedProductLabelJob(generation: CredentialGeneration): Promise<UnfinishedProductLabelJob | null>;
  /** While a replacement's evidence recovery is pending the job is recovered, never resumed. */
  hasPendingEvidenceRecovery(): Promise<boolean>;
  /** Checks that the job is the one the evidence recovery leaves to this credential to finish. */
  loadProductLabelRecovery(ownership: string, job: UnfinishedProductLabelJob): Promise<void>;
}

export const CREDENTIAL_MISSING = "Credential missing";
export const PRODUCT_LABEL_RESUME_LOG = "station: product-label resume failed";

/**
 * The station's own port: the first unfinished job of the generation's
 * ownership set and its shift as the mirror holds it, with the shift's own
 * status: a shift closed meanwhile still brings its label back to be
 * finished. A generation without a key owns no jobs. A job whose shift the
 * mirror does not hold fails with "PRODUCT_LABEL_CONTEXT_MISSING".
 */
export function stationProductLabelResume(db: Pick<StationDb, "run" | "all">, evidence: ReplacementEvidenceSource = stationReplacementEvidence(db)): ProductLabelResumePort {
  return {
    async findUnfinishedProductLabelJob(generation) {
      const ownership = await generationOwnership(generation);
      if (ownership === undefined) return null;
      const found = await findUnfinishedProductLabelJob(db, ownership);
      if (found === null) return null;
      const shift = await readMirroredShift(db, found.shift.id);
      if (shift === null) throw new Error(CONTEXT_MISSING);
      return { shift, jobId: found.job.jobId };
    },
    async hasPendingEvidenceRecovery() {
      const target = await evidence.readReplacementEvidenceRecovery();
      return target !== null && !target.completed;
    },
    async loadProductLabelRecovery(ownership, job) {
      await loadProductLabelRecovery(db, ownership, { shiftId: job.shift.id, jobId: job.jobId }, evidence);
    },
  };
}

export type ProductLabelResumeView =
  | { kind: "restoring" }
  | { kind: "resume"; shift: ShiftSummary; busy: boolean }
  | { kind: "error"; busy: boolean };

interface Recorded {
  key: string;
  job: UnfinishedProductLabelJob | null;
  error: boolean;
}

const generationIds = new WeakMap<CredentialGeneration, number>();
let nextGenerationId = 1;
function generationId(generation: CredentialGeneration): number {
  let id = generationIds.get(generation);
  if (id === undefined) {
    id = nextGenerationId++;
    generationIds.set(generation, id);
  }
  return id;
}

/** The label job the recovery dialog finishes, for the generation and operator that opened it. */
export interface ProductLabelRecoveryTarget {
  generation: CredentialGeneration;
  operatorId: string;
  shiftId: string;
  jobId: string;
}

export interface ProductLabelResumeInputs {
  port: ProductLabelResumePort;
  generation: CredentialGeneration | null;
  operatorId: string;
  floor: FloorOrchestrator;
  state: FloorState;
  log: (message: string, error?: unknown) => void;
}

export function useProductLabelResume({ port, generation, operatorId, floor, state, log }: ProductLabelResumeInputs) {
  const [epoch, setEpoch] = useState(0);
  const [recorded, setRecorded] = useState<Recorded | null>(null);
  const [busy, setBusy] = useState(false);
  const [target, setTarget] = useState<ProductLabelRecoveryTarget | null>(null);
  const running = useRef(false);
  // The caller's log may be a new function at every render; only the key restarts the check.
  const logRef = useRef(log);
  logRef.current = log;
  const taskActive = state.activeShift !== null;
  const key = generation === null || taskActive ? null : `${generationId(generation)}|${operatorId}|${state.taskEpoch}|${epoch}`;

  useEffect(() => {
    if (key === null || generation === null) return;
    let current = true;
    port.findUnfinishedProductLabelJob(generation).then(
      (job) => {
        if (current && isGenerationActive(generation)) setRecorded({ key, job, error: false });
      },
      (error: unknown) => {
        logRef.current(PRODUCT_LABEL_RESUME_LOG, error);
        if (current && isGenerationActive(generation)) setRecorded({ key, job: null, error: true });
      },
    );
    return () => {
      current = false;
    };
  }, [key, generation, port]);

  const retry = useCallback(() => setEpoch((e) => e + 1), []);

  const resume = useCallback(async () => {
    const job = recorded?.job;
    if (!job || running.current) return;
    let lease;
    try {
      lease = floor.acquireShiftEntry();
    } catch {
      return;
    }
    running.current = true;
    setBusy(true);
    try {
      if (await port.hasPendingEvidenceRecovery()) {
        const ownership = generation === null ? undefined : await generationOwnership(generation);
        if (generation === null || ownership === undefined) throw new Error(CREDENTIAL_MISSING);
        await port.loadProductLabelRecovery(ownership, job);
        if (isGenerationActive(generation)) setTarget({ generation, operatorId, shiftId: job.shift.id, jobId: job.jobId });
      } else {
        await floor.enterShift(job.shift, lease);
      }
    } catch (error) {
      logRef.current(PRODUCT_LABEL_RESUME_LOG, error);
      setEpoch((e) => e + 1);
    } finally {
      lease.release();
      running.current = false;
      setBusy(false);
    }
  }, [recorded, floor, port, generation, operatorId]);

  const closeRecovery = useCallback(() => {
    setTarget(null);
    setEpoch((e) => e + 1);
  }, []);
  const recovery = target !== null && target.generation === generation && target.operatorId === operatorId ? target : null;

  let view: ProductLabelResumeView | null = null;
  if (key !== null) {
    if (recorded === null || recorded.key !== key) view = { kind: "restoring" };
    else if (recorded.error) view = { kind: "error", busy };
    else if (recorded.job !== null) view = { kind: "resume", shift: recorded.job.shift, busy };
  }
  return { view, resume: () => void resume(), retry, recovery, closeRecovery };
}
