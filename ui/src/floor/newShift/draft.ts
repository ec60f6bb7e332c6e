// The new-shift wizard's pure parts: the draft that survives a trip to the
// workstation setup, the template lists' search and pages, the start guards,
// the create request with its digest, and the check of the policy the
// server confirmed when the shift was opened.
import { canonicalJsonDigest } from "../../devices/codes";
import {
  DUPLICATE_DM_PROTOCOL,
  REPROCESSING_PROTOCOL,
  ValidationPrintPolicySchema,
  type ProductLabelTemplateItem,
  type ValidationPrintChoice,
} from "../../devices/productLabels";
import type { ShiftSummary } from "../tasks/shiftList";
import { pageCount, pageOf } from "../tasks/shiftList";
import type { NewShiftProduct, PlanningConfig, TemplateList } from "./server";

export const TEMPLATES_PER_PAGE = 4;

export type ShiftMode = "validation" | "aggregation";

export type Stage = "input" | "notFound" | "found" | "printSettings" | "boxTemplate" | "palletTemplate" | "productTemplate";

/** A shift created by an earlier attempt with printing, with the digest of the request that made it. */
export interface CreatedWithPrint {
  readonly shift: ShiftSummary;
  readonly digest: string;
}

const DRAFT_KIND = "new-shift-draft";

export interface NewShiftDraft {
  readonly kind: typeof DRAFT_KIND;
  readonly product: NewShiftProduct | null;
  readonly productionDate: string | null;
  readonly printEnabled: boolean;
  readonly verificationRequired: boolean;
  readonly allowPreviouslyAcceptedCodes: boolean;
  readonly productLabelTemplate: ProductLabelTemplateItem | null;
  readonly productLabelTemplates: readonly ProductLabelTemplateItem[] | null;
  readonly createdWithPrint: CreatedWithPrint | null;
}

export function emptyDraft(): NewShiftDraft {
  return {
    kind: DRAFT_KIND,
    product: null,
    productionDate: null,
    printEnabled: false,
    verificationRequired: true,
    allowPreviouslyAcceptedCodes: false,
    productLabelTemplate: null,
    productLabelTemplates: null,
    createdWithPrint: null,
  };
}

/** The draft handed back from setup, when it is one of this screen's. */
export function restoredDraft(value: unknown): NewShiftDraft | null {
  if (typeof value !== "object" || value === null) return null;
  const draft = value as Partial<NewShiftDraft>;
  return draft.kind === DRAFT_KIND ? (draft as NewShiftDraft) : null;
}

/** A product found: the print choices return to their defaults. */
export function withProduct(draft: NewShiftDraft, product: NewShiftProduct): NewShiftDraft {
  const defaults = emptyDraft();
  return {
    ...draft,
    product,
    printEnabled: defaults.printEnabled,
    verificationRequired: defaults.verificationRequired,
    allowPreviouslyAcceptedCodes: defaults.allowPreviouslyAcceptedCodes,
    productLabelTemplate: null,
    productLabelTemplates: null,
  };
}

export const hasPalletCapacity = (product: NewShiftProduct | null): boolean => (product?.palletBoxCapacity ?? 0) > 0;

/** The templates whose name holds the trimmed query, case aside. */
export function matchTemplates<T extends { name: string }>(items: readonly T[], query: string): T[] {
  const q = query.trim().toLocaleLowerCase();
  return q === "" ? [...items] : items.filter((t) => t.name.toLocaleLowerCase().includes(q));
}

export function templatePageCount(count: number): number {
  return pageCount(count, TEMPLATES_PER_PAGE);
}

/** One page of templates; `page` counts from 1 and is kept within the pages. */
export function templatePage<T>(items: readonly T[], page: number): T[] {
  return pageOf(items, page - 1, TEMPLATES_PER_PAGE);
}

const listed = (list: TemplateList, id: string | null): id is string => id !== null && list.items.some((t) => t.id === id);

/** The box template once its list is loaded: the choice still listed, else the default when listed. */
export function preselectBox(list: TemplateList, current: string | null): string | null {
  if (listed(list, current)) return current;
  return listed(list, list.defaultId) ? list.defaultId : null;
}

/** The pallet template: the earlier choice while still listed, else the default. */
export function preselectPallet(list: TemplateList, current: string | null): string | null {
  if (listed(list, current)) return current;
  return listed(list, list.defaultId) ? list.defaultId : null;
}

export interface StartState {
  readonly stage: Stage;
  readonly mode: ShiftMode;
  readonly printEnabled: boolean;
  readonly productLabelTemplate: { id: string } | null;
  readonly palletsEnabled: boolean;
  readonly product: NewShiftProduct | null;
  readonly boxTemplateId: string | null;
  readonly palletTemplateId: string | null;
}

export type StartGuard = { kind: "stage"; stage: Stage } | { kind: "wait" } | { kind: "start" };

/** What "Start" does before anything is sent: another stage first, nothing yet, or the start. */
export function startGuard(s: StartState): StartGuard {
  if (s.product === null) return { kind: "wait" };
  if (s.mode === "validation") {
    if (s.printEnabled && s.productLabelTemplate === null) return { kind: "stage", stage: "productTemplate" };
    return { kind: "start" };
  }
  if (s.stage === "found") return { kind: "stage", stage: "boxTemplate" };
  if (s.boxTemplateId === null) return { kind: "wait" };
  if (!s.palletsEnabled) return { kind: "start" };
  if (!hasPalletCapacity(s.product)) return { kind: "wait" };
  if (s.stage === "boxTemplate") return { kind: "stage", stage: "palletTemplate" };
  if (s.palletTemplateId === null) return { kind: "wait" };
  return { kind: "start" };
}

export type ChoiceResult = { kind: "choice"; choice: ValidationPrintChoice } | { kind: "refused"; key: "shifts.reprocessingUnavailable" };

/** The duplicate print choice for the chosen template under the server's protocols. */
export function duplicateChoice(draft: NewShiftDraft, templateId: string, config: PlanningConfig): ChoiceResult {
  const base = { mode: "duplicate_dm" as const, templateId, verification: draft.verificationRequired ? ("required" as const) : ("none" as const) };
  if (config.validationReprocessingProtocol !== REPROCESSING_PROTOCOL) {
    if (draft.allowPreviouslyAcceptedCodes) return { kind: "refused", key: "shifts.reprocessingUnavailable" };
    return { kind: "choice", choice: base };
  }
  return { kind: "choice", choice: { ...base, allowPreviouslyAcceptedCodes: draft.allowPreviouslyAcceptedCodes } };
}

export const offersPrinting = (config: PlanningConfig): boolean => config.validationPrintProtocol === DUPLICATE_DM_PROTOCOL;
export const offersReprocessing = (config: PlanningConfig): boolean => config.validationReprocessingProtocol === REPROCESSING_PROTOCOL;

export interface CreateRequestInputs {
  readonly productId: string;
  readonly mode: ShiftMode;
  readonly plannedDate: string;
  readonly productionDate: string | null;
  /** Sent for a validation shift when printing is on or the print settings were applied. */
  readonly validationPrint: ValidationPrintChoice | null;
  readonly boxLabelTemplateId: string | null;
  readonly palletLabelTemplateId: string | null;
}

export type CreateRequest = Record<string, unknown>;

export function buildCreateRequest(i: CreateRequestInputs): CreateRequest {
  const request: CreateRequest = { productId: i.productId, mode: i.mode, plannedDate: i.plannedDate, productionDate: i.productionDate };
  if (i.mode === "validation") {
    if (i.validationPrint !== null) request.validationPrint = i.validationPrint;
    return request;
  }
  request.boxLabelTemplateId = i.boxLabelTemplateId;
  if (i.palletLabelTemplateId !== null) {
    request.palletsEnabled = true;
    request.palletLabelTemplateId = i.palletLabelTemplateId;
  }
  return request;
}

/** The request's digest over its canonical JSON: equal requests, equal digests, whatever the key order. */
export function createRequestDigest(request: CreateRequest): string {
  return canonicalJsonDigest(request);
}

/** Today's date on this station's clock, YYYY-MM-DD. */
export function localDate(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/** Whether the opened shift carries the printing the station asked for. */
export function policyConfirmed(choice: ValidationPrintChoice, opened: { shift: ShiftSummary; validationPrint: unknown }): boolean {
  const given = opened.validationPrint;
  if (choice.mode === "none") {
    if (given === undefined || given === null) return true;
    const policy = ValidationPrintPolicySchema.safeParse(given);
    return policy.success && policy.data.mode === "none";
  }
  const policy = ValidationPrintPolicySchema.safeParse(given);
  if (!policy.success || policy.data.mode !== "duplicate_dm") return false;
  const p = policy.data;
  return (
    p.templateId === choice.templateId.toLowerCase() &&
    p.verification === choice.verification &&
    (p.allowPreviouslyAcceptedCodes ?? false) === (choice.allowPreviouslyAcceptedCodes ?? false) &&
    opened.shift.mode === "validation" &&
    opened.shift.status === "active"
  );
}
