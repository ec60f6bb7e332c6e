// "Start" of the new-shift screen once its guards let it through: the entry
// lease, the print checks of a printing shift, the create request (or the
// shift an earlier attempt with printing already created), the open, the
// check of the confirmed printing settings and the hand-over to the floor.
import type { ValidationPrintChoice } from "../../devices/productLabels";
import { assignedPrinter } from "../../devices/printers";
import type { HardwareConfig } from "../../devices/hardware/hardwareConfig";
import { StationApiError, type StationApiClient } from "../../link/api";
import { isOfflineGrantDenied } from "../../link/offlineGrantDenied";
import { offlineGrantDenialText, type GrantDenialKey } from "../../link/grants/denialTexts";
import type { ShiftEntryLease } from "../orchestration/orchestrator";
import type { ShiftSummary } from "../tasks/shiftList";
import {
  buildCreateRequest,
  createRequestDigest,
  duplicateChoice,
  localDate,
  offersPrinting,
  policyConfirmed,
  type NewShiftDraft,
  type ShiftMode,
} from "./draft";
import { createShift, loadPlanningConfig, loadProductLabelTemplates, openCreatedShift } from "./server";

export const START_FAILED_LOG = "station: new shift start failed";

export type StartFailureKey =
  | "shifts.printUnavailable"
  | "shifts.productTemplateUnavailable"
  | "shifts.printHardwareRequired"
  | "shifts.reprocessingUnavailable"
  | "shifts.printPolicyNotConfirmed"
  | "shifts.productionDateNotConfirmed"
  | "shifts.boxLabelTemplateRequired"
  | "shifts.actionFailed"
  | GrantDenialKey;

export interface StartInputs {
  readonly client: StationApiClient;
  readonly draft: NewShiftDraft;
  readonly mode: ShiftMode;
  /** The print settings were applied once (a validation shift then sends its choice even without printing). */
  readonly printSettingsApplied: boolean;
  readonly boxTemplateId: string | null;
  /** Set only when pallets are on. */
  readonly palletTemplateId: string | null;
  readonly hardware: HardwareConfig;
  readonly acquireShiftEntry: () => ShiftEntryLease;
  readonly onStarted: (shift: ShiftSummary, lease: ShiftEntryLease) => Promise<void>;
  readonly isCurrent: () => boolean;
  readonly now: () => Date;
  readonly log: (message: string, error?: unknown) => void;
}

export type StartOutcome =
  | { kind: "started" }
  /** The screen or the lease went stale, or no lease was to be had: nothing to show. */
  | { kind: "stopped" }
  | { kind: "failed"; key: StartFailureKey; printerSettings: boolean };

export interface StartResult {
  readonly outcome: StartOutcome;
  /** The draft after the attempt: a shift created with printing is remembered, a vanished template cleared. */
  readonly draft: NewShiftDraft;
}

class Refusal extends Error {
  constructor(
    readonly key: StartFailureKey,
    readonly printerSettings = false,
  ) {
    super(key);
  }
}

class Stale extends Error {}

function failureOf(error: unknown): { key: StartFailureKey; printerSettings: boolean } {
  if (error instanceof Refusal) return { key: error.key, printerSettings: error.printerSettings };
  if (error instanceof StationApiError && error.code === "BOX_LABEL_TEMPLATE_REQUIRED") return { key: "shifts.boxLabelTemplateRequired", printerSettings: false };
  if (isOfflineGrantDenied(error)) return { key: offlineGrantDenialText(error.reason), printerSettings: false };
  return { key: "shifts.actionFailed", printerSettings: false };
}

/** The duplicate printer needs its resolution: labels are drawn for it. */
function hasDuplicatePrinter(hardware: HardwareConfig): boolean {
  const printer = assignedPrinter(hardware, "duplicate");
  return printer !== null && printer.dpi !== null;
}

export async function startNewShift(inputs: StartInputs): Promise<StartResult> {
  let draft = inputs.draft;
  const product = draft.product;
  if (product === null) return { outcome: { kind: "stopped" }, draft };
  let lease: ShiftEntryLease;
  try {
    lease = inputs.acquireShiftEntry();
  } catch {
    return { outcome: { kind: "stopped" }, draft };
  }
  const live = () => {
    if (!lease.isCurrent() || !inputs.isCurrent()) throw new Stale();
  };
  try {
    const { client } = inputs;
    const printing = inputs.mode === "validation" && draft.printEnabled;
    let choice: ValidationPrintChoice = { mode: "none" };
    if (printing) {
      const config = await loadPlanningConfig(client, product.id);
      live();
      if (!offersPrinting(config)) throw new Refusal("shifts.printUnavailable");
      const templates = await loadProductLabelTemplates(client, product.id);
      live();
      const chosen = templates.find((t) => t.id === draft.productLabelTemplate?.id) ?? null;
      draft = { ...draft, productLabelTemplates: templates };
      if (chosen === null) {
        draft = { ...draft, productLabelTemplate: null };
        throw new Refusal("shifts.productTemplateUnavailable");
      }
      if (!hasDuplicatePrinter(inputs.hardware)) throw new Refusal("shifts.printHardwareRequired", true);
      const made = duplicateChoice(draft, chosen.id, config);
      if (made.kind === "refused") throw new Refusal(made.key);
      choice = made.choice;
    }

    const request = buildCreateRequest({
      productId: product.id,
      mode: inputs.mode,
      plannedDate: localDate(inputs.now()),
      productionDate: draft.productionDate,
      validationPrint: inputs.mode === "validation" && (printing || inputs.printSettingsApplied) ? choice : null,
      boxLabelTemplateId: inputs.boxTemplateId,
      palletLabelTemplateId: inputs.palletTemplateId,
    });
    const digest = createRequestDigest(request);
    let created: ShiftSummary;
    if (draft.createdWithPrint !== null) {
      if (draft.createdWithPrint.digest !== digest) throw new Refusal("shifts.printPolicyNotConfirmed");
      created = draft.createdWithPrint.shift;
    } else {
      created = await createShift(client, request);
      if (choice.mode === "duplicate_dm") draft = { ...draft, createdWithPrint: { shift: created, digest } };
      live();
    }
    if (draft.productionDate !== null && created.productionDate !== draft.productionDate) throw new Refusal("shifts.productionDateNotConfirmed");

    const opened = await openCreatedShift(client, created.id);
    live();
    if (!policyConfirmed(choice, opened)) throw new Refusal("shifts.printPolicyNotConfirmed");
    await inputs.onStarted(opened.shift, lease);
    return { outcome: { kind: "started" }, draft };
  } catch (error) {
    if (error instanceof Stale) return { outcome: { kind: "stopped" }, draft };
    if (!(error instanceof Refusal)) inputs.log(START_FAILED_LOG, error);
    return { outcome: { kind: "failed", ...failureOf(error) }, draft };
  } finally {
    lease.release();
  }
}
