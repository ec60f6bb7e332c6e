// Before an operator picks a task, a product label left unfinished under
// this credential must be finished first: the floor looks for such a job
// and, when one exists, offers to resume its shift instead of the list.
import { useCallback, useEffect, useRef, useState } from "react";
import { CONTEXT_MISSING, findUnfinishedProductLabelJob, noReplacementEvidence, type ReplacementEvidenceSource } from "../../devices/productLabels";
import { generationOwnership, isGenerationActive, type CredentialGeneration } from "../../link/credentialGeneration";
import type { StationDb } from "../../store/station-db";
import { readRejoinableShifts, type ShiftSummary } from "../tasks/shiftList";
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
}

export const PRODUCT_LABEL_RECOVERY_UNAVAILABLE = "product-label recovery is not available in this station build";
export const PRODUCT_LABEL_RESUME_LOG = "station: product-label resume failed";

/** No product-label store: no job is ever unfinished. */
export const noProductLabelResume: ProductLabelResumePort = {
  findUnfinishedProductLabelJob: async () => null,
  hasPendingEvidenceRecovery: async () => false,
};

/**
 * The station's own port: the first unfinished job of the generation's
 * ownership set and its shift as the mirror holds it. A generation without
 * a key owns no jobs. A job whose shift the mirror no longer offers for
 * rejoining fails with "PRODUCT_LABEL_CONTEXT_MISSING".
 */
export function stationProductLabelResume(db: Pick<StationDb, "run" | "all">, evidence: ReplacementEvidenceSource = noReplacementEvidence): ProductLabelResumePort {
  return {
    async findUnfinishedProductLabelJob(generation) {
      const ownership = await generationOwnership(generation);
      if (ownership === undefined) return null;
      const found = await findUnfinishedProductLabelJob(db, ownership);
      if (found === null) return null;
      const shift = (await readRejoinableShifts(db)).find((s) => s.id === found.shift.id);
      if (!shift) throw new Error(CONTEXT_MISSING);
      return { shift, jobId: found.job.jobId };
    },
    hasPendingEvidenceRecovery: async () => (await evidence.readReplacementEvidenceRecovery()) !== null,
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
      if (await port.hasPendingEvidenceRecovery()) throw new Error(PRODUCT_LABEL_RECOVERY_UNAVAILABLE);
      await floor.enterShift(job.shift, lease);
    } catch (error) {
      logRef.current(PRODUCT_LABEL_RESUME_LOG, error);
      setEpoch((e) => e + 1);
    } finally {
      lease.release();
      running.current = false;
      setBusy(false);
    }
  }, [recorded, floor, port]);

  let view: ProductLabelResumeView | null = null;
  if (key !== null) {
    if (recorded === null || recorded.key !== key) view = { kind: "restoring" };
    else if (recorded.error) view = { kind: "error", busy };
    else if (recorded.job !== null) view = { kind: "resume", shift: recorded.job.shift, busy };
  }
  return { view, resume: () => void resume(), retry };
}
