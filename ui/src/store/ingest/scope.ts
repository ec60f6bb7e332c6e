// The execution scope frozen into a mirrored shift: the facts of the shift,
// its product and its label templates that an offline grant was issued for.
// It is later compared with the grant's copy as canonical JSON, so it must
// come out the same for the same bundle on every machine.
import type { BundleLabelTemplate, ShiftBundle } from "./bundle";
import { has } from "./bundle";

export interface ScopeTemplate {
  readonly id: string;
  readonly spec: unknown;
}

export interface ShiftExecutionScope {
  readonly shift: Readonly<Record<string, unknown>>;
  readonly product: Readonly<Record<string, unknown>>;
  readonly templates: readonly ScopeTemplate[];
}

const orNull = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

// Code-unit order: a locale-aware comparison could order the same ids
// differently on another machine or after a language change.
const byId = (a: ScopeTemplate, b: ScopeTemplate) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/** True when the bundle carries every member the scope needs; an older
 * server that leaves one out gets no scope at all. */
export function bundleHasScopeFields(bundle: ShiftBundle): boolean {
  const shift = bundle.shift;
  if (shift.number === undefined || shift.number === null) return false;
  const needed = ["validationPrint", "ssccIssuerCounterpartyId", "boxLabelTemplateId", "palletLabelTemplateId", "createdFrom"];
  return needed.every((key) => has(shift, key)) && has(bundle, "palletLabelTemplate");
}

export function buildShiftExecutionScope(bundle: ShiftBundle): ShiftExecutionScope | null {
  if (!bundleHasScopeFields(bundle)) return null;
  const { shift, product } = bundle;
  const policy = shift.validationPrint ?? null;
  const printMode = policy && typeof policy.mode === "string" ? policy.mode : null;
  const duplicate = printMode === "duplicate_dm";
  const closeKind = shift.stationCloseAccess?.kind ?? "single_device";
  const palletsEnabled = shift.palletsEnabled === true;
  const policyText = (key: string): string | null => {
    const value = policy?.[key];
    return typeof value === "string" ? value : null;
  };

  const templates: ScopeTemplate[] = [];
  const add = (template: BundleLabelTemplate | null | undefined) => {
    if (template) templates.push({ id: template.id, spec: template.spec });
  };
  add(bundle.labelTemplate);
  add(bundle.boxLabelTemplate);
  add(bundle.palletLabelTemplate);
  if (duplicate) {
    const snapshot = policy?.snapshot;
    if (typeof snapshot === "object" && snapshot !== null && typeof (snapshot as { id?: unknown }).id === "string") {
      const { id, spec } = snapshot as { id: string; spec?: unknown };
      templates.push({ id, spec: orNull(spec) });
    }
  }
  templates.sort(byId);
  const unique = templates.filter((t, i) => i === 0 || t.id !== templates[i - 1]!.id);

  return {
    shift: {
      id: shift.id,
      productId: shift.productId,
      mode: shift.mode,
      lineId: orNull(shift.lineId),
      counterpartyId: orNull(shift.counterpartyId),
      counterpartyName: orNull(shift.counterpartyName),
      labelTemplateId: orNull(shift.labelTemplateId),
      boxLabelTemplateId: orNull(shift.boxLabelTemplateId),
      palletLabelTemplateId: orNull(shift.palletLabelTemplateId),
      validationPrintMode: printMode,
      allowPreviouslyAcceptedCodes: duplicate && policy?.allowPreviouslyAcceptedCodes === true,
      validationPrintVerification: policyText("verification"),
      validationPrintTemplateId: policyText("templateId"),
      validationPrintSnapshot: orNull(policy?.snapshot),
      validationPrintPolicyRevision: policyText("policyRevision"),
      boxCapacity: orNull(shift.boxCapacity),
      palletsEnabled,
      palletBoxCapacity: palletsEnabled ? orNull(shift.palletBoxCapacity) : null,
      stationClosePolicy: closeKind,
      stationCloseOwnerDeviceId: closeKind === "single_device" ? orNull(shift.stationCloseAccess?.ownerDeviceId) : null,
      plannedDate: orNull(shift.plannedDate),
      productionDate: orNull(shift.productionDate),
      number: shift.number,
    },
    product: {
      id: product.id,
      gtin14: product.gtin14,
      name: product.name,
      printName: orNull(product.printName),
      egaisCode: orNull(product.egaisCode),
      shelfLifeDays: orNull(product.shelfLifeDays),
    },
    templates: unique,
  };
}
