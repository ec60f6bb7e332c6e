// The reconciliations the sync engine runs after its deliveries, in a fixed
// order. Each is one step of a list: a step that fails is logged and the
// next one still runs. A step not built into this station is an empty slot.
import type { StationApiClient } from "../api";
import { generationOwnership, type CredentialGeneration } from "../credentialGeneration";
import type { EvidenceOwnerTransaction } from "../evidence";
import { applyValidationOccurrences, confirmValidationOccurrences, parseValidationOccurrences, type OccurrenceRevisit } from "../validationHistory";
import { runBoxReconciliationCall } from "./boxReconciliation";
import { codeReleasesStep, conflictStatusStep } from "./reconciliationSteps";
import type { SyncDb } from "./pending";

export interface FollowUpContext {
  db: SyncDb;
  client: Pick<StationApiClient, "post" | "get">;
  generation: CredentialGeneration;
  now: () => number;
  /** False once the run was interrupted, stopped or the generation sealed. */
  ok: () => boolean;
  /** Runs a write under a commit lease through the evidence owner transaction. */
  ownerWrite<T>(write: (tx: EvidenceOwnerTransaction) => Promise<T>): Promise<T>;
  /** Runs a write under a commit lease on the database itself. */
  leasedWrite<T>(write: () => Promise<T>): Promise<T>;
}

export interface FollowUpOutcome {
  /** Another run should follow right after this one. */
  again?: boolean;
}

export type FollowUpTask = (context: FollowUpContext) => Promise<FollowUpOutcome | void>;

/**
 * Applies the validation occurrence outcomes a sync answer carries: the
 * first write of the batch's apply, through the batch's writer (the
 * evidence owner transaction for an evidence batch).
 */
export type OccurrenceOutcomesApply = (writer: Pick<SyncDb, "run" | "all" | "atomic">, ownership: string, outcomes: unknown) => Promise<void>;

/** The follow-ups by name; null where this station has none (yet). */
export interface FollowUpSlots {
  conflictStatus: FollowUpTask | null;
  codeReleases: FollowUpTask | null;
  validationOccurrences: FollowUpTask | null;
  boxReconciliation: FollowUpTask | null;
  shiftProgress: FollowUpTask | null;
  /** The outcomes that come with a sync answer, beside the confirmation follow-up; not a step of the list. */
  applyValidationOccurrences?: OccurrenceOutcomesApply | null;
}

export type FollowUpName = "conflictStatus" | "codeReleases" | "validationOccurrences" | "boxReconciliation" | "shiftProgress";

export interface FollowUpStep {
  name: FollowUpName;
  /** Logged with the error when the step fails. */
  failure: string;
  /** A failure schedules a retry of the engine. */
  retry: boolean;
  run: FollowUpTask;
}

const ORDER: ReadonlyArray<Omit<FollowUpStep, "run">> = [
  { name: "conflictStatus", failure: "station: conflict status reconciliation failed", retry: false },
  { name: "codeReleases", failure: "station: code release reconciliation failed", retry: false },
  { name: "validationOccurrences", failure: "station: validation occurrence confirmation pending", retry: false },
  { name: "boxReconciliation", failure: "station: box reconciliation pending", retry: true },
  { name: "shiftProgress", failure: "station: shift progress unavailable", retry: false },
];

/** The filled slots in their order. */
export function followUpSteps(slots: FollowUpSlots): FollowUpStep[] {
  const steps: FollowUpStep[] = [];
  for (const step of ORDER) {
    const run = slots[step.name];
    if (run) steps.push({ ...step, run });
  }
  return steps;
}

/** The box reconciliation call; only a generation with an ownership digest can apply results. */
export const boxReconciliationFollowUp: FollowUpTask = async (context) => {
  if ((await generationOwnership(context.generation)) === undefined) return;
  return runBoxReconciliationCall({
    db: context.db,
    client: context.client,
    now: context.now,
    ok: context.ok,
    write: (apply) => context.ownerWrite(apply),
  });
};

// Where the status exchange goes on through the settled occurrences of each
// ownership, from one run to the next.
const occurrenceRevisits = new Map<string, OccurrenceRevisit>();

/** The status exchange of the accepted product-label codes; only a
 * generation with an ownership digest has occurrences to ask about. */
export const validationOccurrencesFollowUp: FollowUpTask = async (context) => {
  const ownership = await generationOwnership(context.generation);
  if (ownership === undefined) return;
  let revisit = occurrenceRevisits.get(ownership);
  if (!revisit) occurrenceRevisits.set(ownership, (revisit = { after: null }));
  await confirmValidationOccurrences({
    db: context.db,
    client: context.client,
    ownership,
    isCurrent: context.ok,
    write: (apply) => context.leasedWrite(apply),
    revisit,
  });
};

/** The occurrence outcomes that come with a sync answer, checked whole and applied. */
export const answerOccurrencesApply: OccurrenceOutcomesApply = async (writer, ownership, outcomes) => {
  await applyValidationOccurrences(writer, ownership, parseValidationOccurrences(outcomes));
};

/** The station's follow-ups. Shift progress is filled in where its module
 * joins. */
export const STATION_FOLLOW_UPS: FollowUpSlots = {
  conflictStatus: conflictStatusStep,
  codeReleases: codeReleasesStep,
  validationOccurrences: validationOccurrencesFollowUp,
  boxReconciliation: boxReconciliationFollowUp,
  shiftProgress: null,
  applyValidationOccurrences: answerOccurrencesApply,
};

export interface FollowUpHooks {
  /** Checked before each step: not interrupted, not sealed, no retry scheduled. */
  mayRun(): boolean;
  /** A step failed; answers whether the follow-ups end here (a revoked credential). */
  failed(step: FollowUpStep, error: unknown): Promise<boolean>;
  /** A step asked for another run. */
  again(): void;
}

export async function runFollowUps(steps: readonly FollowUpStep[], context: FollowUpContext, hooks: FollowUpHooks): Promise<void> {
  for (const step of steps) {
    if (!hooks.mayRun()) return;
    try {
      const outcome = await step.run(context);
      if (outcome && outcome.again) hooks.again();
    } catch (err) {
      if (await hooks.failed(step, err)) return;
    }
  }
}
