// What this server issues under offline grants: a policy per tenant, a
// credential epoch per device (raised by each recovery pairing), the grant
// windows and budgets a test sets, the task snapshots frozen from the same
// data the station keeps (a shift's bundle, an inventory's manifest as the
// device was given it), and on demand a spoilt answer.
import { createHash } from "node:crypto";
import type { BackofficeState, Device } from "./state.js";
import type { Reply } from "./http.js";
import { GRANT_PROTOCOL, type ForgeOptions, type GrantBook } from "./grants.js";
import { shiftBundle } from "./routes/shifts.js";
import { inventoryBookOf } from "./inventories.js";

export interface GrantPolicy {
  mode: "observe" | "strict";
  revision: string;
}

/** A grant's validity: from `startOffsetMs` after the server's now, for `lengthMs`. */
export interface GrantWindow {
  startOffsetMs: number;
  lengthMs: number;
}

export interface BudgetLine {
  id: string;
  unit: "event" | "unit" | "container";
  maximum: number;
}

/** How the next grant answer is spoilt (used once). */
export interface EnvelopeSpoiler {
  /** A forged token in place of the good ones. */
  forge?: ForgeOptions;
  /** The task snapshots left out. */
  dropSnapshots?: boolean;
  /** The canonical text changed by one character after its digest was taken. */
  alterCanonical?: boolean;
  /** The snapshot (and its task grant) of another task kind. */
  snapshotTaskKind?: string;
}

export interface ReadinessReport {
  deviceId: string;
  body: Record<string, unknown>;
}

const DEFAULT_WINDOW: GrantWindow = { startOffsetMs: 0, lengthMs: 8 * 3600_000 };
const DEFAULT_BUDGET: BudgetLine[] = [
  { id: "shift.scan.v1:events", unit: "event", maximum: 1000 },
  { id: "shift.scan.v1:units", unit: "unit", maximum: 1000 },
  { id: "shift.box.close.v1:events", unit: "event", maximum: 100 },
  { id: "shift.box.close.v1:containers", unit: "container", maximum: 100 },
  { id: "shift.pallet.close.v1:events", unit: "event", maximum: 100 },
  { id: "shift.pallet.close.v1:containers", unit: "container", maximum: 100 },
  { id: "shift.label.prepare.v1:events", unit: "event", maximum: 1000 },
  { id: "shift.label.prepare.v1:units", unit: "unit", maximum: 1000 },
  { id: "shift.close.v1:events", unit: "event", maximum: 1 },
  { id: "inventory.scan.v1:events", unit: "event", maximum: 1000 },
  { id: "inventory.scan.v1:units", unit: "unit", maximum: 1000 },
  { id: "inventory.repack.v1:events", unit: "event", maximum: 1000 },
  { id: "inventory.repack.v1:units", unit: "unit", maximum: 1000 },
  { id: "inventory.box.close.v1:events", unit: "event", maximum: 100 },
  { id: "inventory.box.close.v1:containers", unit: "container", maximum: 100 },
  { id: "inventory.close.v1:events", unit: "event", maximum: 1 },
];
const TASK_EVENTS: Record<string, string[]> = {
  shift: ["shift.scan.v1", "shift.box.close.v1", "shift.pallet.close.v1", "shift.label.prepare.v1", "shift.close.v1"],
  inventory: ["inventory.scan.v1", "inventory.repack.v1", "inventory.box.close.v1", "inventory.close.v1"],
};

const SHIFT_FIELDS = [
  "id", "productId", "mode", "lineId", "counterpartyId", "counterpartyName", "labelTemplateId", "boxLabelTemplateId",
  "palletLabelTemplateId", "validationPrintMode", "allowPreviouslyAcceptedCodes", "validationPrintVerification",
  "validationPrintTemplateId", "validationPrintSnapshot", "validationPrintPolicyRevision", "boxCapacity", "palletsEnabled",
  "palletBoxCapacity", "stationClosePolicy", "stationCloseOwnerDeviceId", "plannedDate", "productionDate",
] as const;

/** Canonical JSON: members sorted by key in code-unit order, no white space. */
export function canonicalText(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalText).join(",")}]`;
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record).filter((k) => record[k] !== undefined).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalText(record[k])}`).join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}

const orNull = (v: unknown) => (v === undefined ? null : v);

/** The frozen scope of a shift, built from its bundle by the station's rules,
 * with the members its display number is made of. */
export function shiftTaskScope(state: BackofficeState, shiftId: string): Record<string, unknown> | null {
  const record = state.shifts.get(shiftId);
  if (!record) return null;
  const bundle = shiftBundle(state, record) as any;
  const shift = bundle.shift;
  const policy = shift.validationPrint ?? null;
  const printMode = policy && typeof policy.mode === "string" ? policy.mode : null;
  const duplicate = printMode === "duplicate_dm";
  const closeKind = shift.stationCloseAccess?.kind ?? "single_device";
  const policyText = (key: string) => (typeof policy?.[key] === "string" ? policy[key] : null);
  const templates: Array<{ id: string; spec: unknown }> = [];
  for (const t of [bundle.labelTemplate, bundle.boxLabelTemplate, bundle.palletLabelTemplate]) if (t) templates.push({ id: t.id, spec: t.spec });
  if (duplicate && policy?.snapshot && typeof policy.snapshot.id === "string") templates.push({ id: policy.snapshot.id, spec: orNull(policy.snapshot.spec) });
  templates.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const unique = templates.filter((t, i) => i === 0 || t.id !== templates[i - 1]!.id);
  const fields: Record<string, unknown> = {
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
    palletsEnabled: shift.palletsEnabled === true,
    palletBoxCapacity: shift.palletsEnabled === true ? orNull(shift.palletBoxCapacity) : null,
    stationClosePolicy: closeKind,
    stationCloseOwnerDeviceId: closeKind === "single_device" ? orNull(shift.stationCloseAccess?.ownerDeviceId) : null,
    plannedDate: orNull(shift.plannedDate),
    productionDate: orNull(shift.productionDate),
  };
  const frozenShift: Record<string, unknown> = {};
  for (const f of SHIFT_FIELDS) frozenShift[f] = fields[f];
  frozenShift.createdFrom = record.createdFrom;
  frozenShift.numberMonthKey = record.numberMonthKey;
  frozenShift.numberSeq = record.numberSeq;
  const p = bundle.product;
  return {
    shift: frozenShift,
    product: {
      id: p.id,
      gtin14: p.gtin14,
      name: p.name,
      printName: orNull(p.printName),
      egaisCode: orNull(p.egaisCode),
      shelfLifeDays: orNull(p.shelfLifeDays),
    },
    templates: unique,
  };
}

const sha256 = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

export class GrantIssuer {
  private readonly epochs = new Map<string, number>();
  private readonly policies = new Map<string, GrantPolicy>();
  /** Every token ever issued, by grant id: a grant id never names two tokens. */
  private readonly compacts = new Map<string, string>();
  deviceWindow: GrantWindow = { ...DEFAULT_WINDOW };
  taskWindow: GrantWindow = { ...DEFAULT_WINDOW };
  budget: BudgetLine[] = DEFAULT_BUDGET.map((l) => ({ ...l }));
  private settingsRevision = 1;
  private spoiler: EnvelopeSpoiler | null = null;
  readonly readiness: ReadinessReport[] = [];
  /** Answers of the readiness route the test scripted, used first to last. */
  private readinessStatuses: number[] = [];

  constructor(
    private readonly state: BackofficeState,
    private readonly book: GrantBook,
    private readonly now: () => number,
  ) {}

  /** The token issued under a grant id, if this server issued one. */
  issuedToken(grantId: string): string | undefined {
    return this.compacts.get(grantId);
  }

  reset(): void {
    this.epochs.clear();
    this.policies.clear();
    this.deviceWindow = { ...DEFAULT_WINDOW };
    this.taskWindow = { ...DEFAULT_WINDOW };
    this.budget = DEFAULT_BUDGET.map((l) => ({ ...l }));
    this.settingsRevision++;
    this.spoiler = null;
    this.readiness.length = 0;
    this.readinessStatuses = [];
  }

  epochOf(deviceId: string): number {
    return this.epochs.get(deviceId) ?? 1;
  }

  raiseEpoch(deviceId: string): number {
    const next = this.epochOf(deviceId) + 1;
    this.epochs.set(deviceId, next);
    return next;
  }

  setPolicy(tenantId: string, policy: GrantPolicy | null): void {
    if (policy === null) this.policies.delete(tenantId);
    else {
      if (policy.mode !== "observe" && policy.mode !== "strict") throw new Error("policy mode is observe or strict");
      if (typeof policy.revision !== "string" || policy.revision === "") throw new Error("policy revision is a non-empty text");
      this.policies.set(tenantId, { mode: policy.mode, revision: policy.revision });
    }
    this.settingsRevision++;
  }

  setWindows(windows: { device?: GrantWindow; task?: GrantWindow }): void {
    if (windows.device) this.deviceWindow = checkedWindow(windows.device);
    if (windows.task) this.taskWindow = checkedWindow(windows.task);
    this.settingsRevision++;
  }

  setBudget(lines: BudgetLine[]): void {
    if (!Array.isArray(lines) || lines.length === 0) throw new Error("a budget has at least one line");
    this.budget = lines.map((l) => ({ id: String(l.id), unit: l.unit, maximum: Number(l.maximum) }));
    this.settingsRevision++;
  }

  spoilNextAnswer(spoiler: EnvelopeSpoiler | null): void {
    this.spoiler = spoiler;
  }

  failNextReadiness(statuses: number[]): void {
    this.readinessStatuses = [...statuses];
  }

  private owner(device: Device) {
    return { tenantId: device.tenantId, deviceId: device.id, kind: "station" as const, credentialEpoch: this.epochOf(device.id) };
  }

  configuration(device: Device) {
    const policy = this.policies.get(device.tenantId) ?? null;
    return {
      protocol: GRANT_PROTOCOL,
      owner: this.owner(device),
      serverTime: this.now(),
      mode: policy?.mode ?? "observe",
      policyRevision: policy?.revision ?? null,
      keyset: this.book.keyset(),
    };
  }

  // The same grant for the same owner, policy, task and settings: its id
  // is derived from them and its token is kept, so a repeated request is
  // answered with the very token issued before.
  private token(key: string, payload: () => Record<string, unknown>, kind: "device" | "task"): string {
    const grantId = uuidFrom(`${key}|${this.settingsRevision}|${this.book.currentKid}`);
    const known = this.compacts.get(grantId);
    if (known) return known;
    const compact = this.book.sign(kind, { ...payload(), grantId });
    this.compacts.set(grantId, compact);
    return compact;
  }

  private window(w: GrantWindow) {
    const now = this.now();
    return { issuedAt: now, notBefore: now + w.startOffsetMs, end: now + w.startOffsetMs + w.lengthMs };
  }

  deviceAnswer(device: Device): unknown {
    const policy = this.policies.get(device.tenantId);
    if (!policy) return { status: "denied", reason: "policy_not_configured" };
    const owner = this.owner(device);
    const compact = this.token(
      `device|${device.id}|${owner.credentialEpoch}|${policy.revision}`,
      () => {
        const w = this.window(this.deviceWindow);
        return {
          ...owner,
          policyRevision: policy.revision,
          issuedAt: Math.min(w.issuedAt, w.notBefore),
          notBefore: w.notBefore,
          startNotAfter: w.end,
          capabilities: ["shift.start.v1", "inventory.start.v1"],
        };
      },
      "device",
    );
    return this.envelope(device, policy, [compact], []);
  }

  taskAnswer(device: Device, taskKind: unknown, taskId: unknown): unknown {
    const policy = this.policies.get(device.tenantId);
    if (!policy) return { status: "denied", reason: "policy_not_configured" };
    if ((taskKind !== "shift" && taskKind !== "inventory") || typeof taskId !== "string") return { status: "denied", reason: "task_not_frozen" };
    const scope = taskKind === "shift" ? this.stateShift(taskId, device) : inventoryBookOf(this.state).taskScope(device, taskId);
    if (!scope) return { status: "denied", reason: "task_not_frozen" };
    const kind = this.spoiler?.snapshotTaskKind ?? taskKind;
    const canonical = canonicalText({ taskKind: kind, taskId, scope });
    const snapshotDigest = sha256(canonical);
    const owner = this.owner(device);
    const compact = this.token(
      `task|${device.id}|${owner.credentialEpoch}|${policy.revision}|${kind}|${taskId}|${snapshotDigest}`,
      () => {
        const w = this.window(this.taskWindow);
        return {
          ...owner,
          policyRevision: policy.revision,
          issuedAt: Math.min(w.issuedAt, w.notBefore),
          notBefore: w.notBefore,
          completeNotAfter: w.end,
          taskKind: kind,
          taskId,
          snapshotDigest,
          eventTypes: TASK_EVENTS[kind] ?? [`${kind}.complete.v1`],
          budget: this.budgetOf(kind),
        };
      },
      "task",
    );
    return this.envelope(device, policy, [compact], [{ taskKind: kind, taskId, snapshotDigest, canonical }]);
  }

  // A task grant carries the budget lines of its own kind's events; a
  // budget set without any of them is carried whole, so that the grant
  // stays well formed and every event of the task is over budget.
  private budgetOf(kind: string): BudgetLine[] {
    const own = this.budget.filter((l) => l.id.startsWith(`${kind}.`));
    return (own.length > 0 ? own : this.budget).map((l) => ({ ...l }));
  }

  private stateShift(shiftId: string, device: Device): Record<string, unknown> | null {
    const shift = this.state.shifts.get(shiftId);
    if (!shift || shift.tenantId !== device.tenantId || shift.status !== "active") return null;
    return shiftTaskScope(this.state, shiftId);
  }

  private envelope(device: Device, policy: GrantPolicy, grants: string[], snapshots: Array<Record<string, unknown> & { canonical: string }>) {
    const spoiler = this.spoiler;
    this.spoiler = null;
    let tokens = grants;
    let taskSnapshots = snapshots;
    if (spoiler?.forge) tokens = [this.book.forge({ ...spoiler.forge, payload: { ...this.owner(device), ...spoiler.forge.payload } })];
    if (spoiler?.dropSnapshots) taskSnapshots = [];
    if (spoiler?.alterCanonical) {
      taskSnapshots = taskSnapshots.map((s) => ({ ...s, canonical: s.canonical.replace(/.$/s, (c) => (c === "}" ? " " : "}")) }));
    }
    return {
      status: "issued",
      envelope: { protocol: GRANT_PROTOCOL, serverTime: this.now(), owner: this.owner(device), mode: policy.mode, grants: tokens, taskSnapshots },
    };
  }

  readinessAnswer(device: Device, body: unknown): Reply {
    const report = body as Record<string, unknown> | undefined;
    const requestId = report?.requestId;
    if (
      typeof report !== "object" ||
      report === null ||
      report.protocol !== GRANT_PROTOCOL ||
      report.capability !== "offline-grants-readiness-v1" ||
      typeof requestId !== "string" ||
      typeof report.installed !== "object" ||
      report.installed === null
    ) {
      return { status: 400, body: { message: "Readiness report is not valid", code: "BAD_REQUEST" } };
    }
    this.readiness.push({ deviceId: device.id, body: report });
    const scripted = this.readinessStatuses.shift();
    if (scripted !== undefined) return { status: scripted, body: { message: "Readiness is unavailable", code: "UNAVAILABLE" } };
    const installed = report.installed as Record<string, unknown>;
    const policy = this.policies.get(device.tenantId);
    return {
      body: {
        protocol: GRANT_PROTOCOL,
        requestId,
        receivedAt: new Date(this.now()).toISOString(),
        accepted: true,
        matchesCurrentConfiguration: (policy?.revision ?? null) === installed.policyRevision && (policy?.mode ?? "observe") === installed.mode,
        verifiedGrantMatched: typeof installed.verifiedGrantId === "string",
      },
    };
  }

  /** The control API under "/__control/grants/…" beyond the keyset's. */
  http(op: string, body: any): Reply | undefined {
    switch (op) {
      case "POST /grants/policy":
        this.setPolicy(String(body.tenantId), body.policy ?? null);
        return { body: { ok: true } };
      case "POST /grants/windows":
        this.setWindows(body ?? {});
        return { body: { ok: true } };
      case "POST /grants/budget":
        this.setBudget(body.lines);
        return { body: { ok: true } };
      case "POST /grants/spoil":
        this.spoilNextAnswer(body ?? null);
        return { body: { ok: true } };
      case "POST /grants/readiness-failures":
        this.failNextReadiness(Array.isArray(body.statuses) ? body.statuses.map(Number) : []);
        return { body: { ok: true } };
      case "GET /grants/readiness":
        return { body: { reports: this.readiness } };
      default:
        return undefined;
    }
  }
}

function checkedWindow(w: GrantWindow): GrantWindow {
  if (!Number.isSafeInteger(w.startOffsetMs) || !Number.isSafeInteger(w.lengthMs) || w.lengthMs <= 0) {
    throw new Error("a grant window is a whole start offset and a positive length");
  }
  return { startOffsetMs: w.startOffsetMs, lengthMs: w.lengthMs };
}

function uuidFrom(text: string): string {
  const h = createHash("sha256").update(text).digest("hex");
  const variant = ((parseInt(h[16]!, 16) & 0x3) | 0x8).toString(16);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-${variant}${h.slice(17, 20)}-${h.slice(20, 32)}`;
}


const issuers = new WeakMap<BackofficeState, GrantIssuer>();

export function attachGrantIssuer(state: BackofficeState, issuer: GrantIssuer): void {
  issuers.set(state, issuer);
}

export function grantIssuerOf(state: BackofficeState): GrantIssuer {
  const issuer = issuers.get(state);
  if (!issuer) throw new Error("no grant issuer for this server");
  return issuer;
}
