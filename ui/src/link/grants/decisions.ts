// Decisions on new work and productive events against installed grants, the
// cost of each event and the budget arithmetic. The final-decision rule here
// is the reference that the database's own check must agree with.
import type { DeviceGrant, GrantEventType, GrantOwner, TaskGrant } from "./schemas";
import { isSafeCount } from "./trustedTime";

export type GrantDenialReason =
  | "missing_grant"
  | "wrong_owner"
  | "clock_untrusted"
  | "not_yet_valid"
  | "expired"
  | "event_forbidden"
  | "wrong_task"
  | "budget_exhausted";

export type GrantMode = "observe" | "strict";

export interface GrantVerdict {
  allow: boolean;
  reason: GrantDenialReason | null;
}

export interface GrantDecision extends GrantVerdict {
  mode: GrantMode;
}

export type CostMap = Readonly<Record<string, number>>;
export type ConsumptionMap = Readonly<Record<string, number>>;

export interface GrantIntent {
  owner: GrantOwner;
  capability: string;
  taskId?: string;
  snapshotDigest?: string;
  eventId?: string;
  eventType?: string;
  cost?: CostMap;
}

const ALLOWED: GrantVerdict = { allow: true, reason: null };
const deny = (reason: GrantDenialReason): GrantVerdict => ({ allow: false, reason });

function sameOwner(a: GrantOwner, b: GrantOwner): boolean {
  return a.tenantId === b.tenantId && a.deviceId === b.deviceId && a.kind === b.kind && a.credentialEpoch === b.credentialEpoch;
}

function baseDecision(grant: DeviceGrant | TaskGrant | null | undefined, intent: GrantIntent, now: number | null | undefined): GrantVerdict {
  if (!grant) return deny("missing_grant");
  if (!sameOwner(grant, intent.owner)) return deny("wrong_owner");
  if (!isSafeCount(now)) return deny("clock_untrusted");
  if (now < grant.notBefore) return deny("not_yet_valid");
  const end = grant.kindOfGrant === "device" ? grant.startNotAfter : grant.completeNotAfter;
  if (now >= end) return deny("expired");
  return ALLOWED;
}

export function deviceDecision(grant: DeviceGrant | null | undefined, intent: GrantIntent, now: number | null | undefined): GrantVerdict {
  const base = baseDecision(grant, intent, now);
  if (!base.allow) return base;
  return (grant!.capabilities as readonly string[]).includes(intent.capability) ? ALLOWED : deny("event_forbidden");
}

function own(map: Readonly<Record<string, number>>, key: string): number | undefined {
  return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

function maximaOf(grant: TaskGrant): Map<string, number> {
  return new Map(grant.budget.map((line) => [line.id, line.maximum]));
}

// Does the cost fit what is left of the grant's budget after what was
// consumed? A line consumed beyond its maximum (a grant reinstalled with a
// smaller budget) stops every further event of the task.
export function budgetCovers(grant: TaskGrant, cost: CostMap | null | undefined, consumption: ConsumptionMap): boolean {
  if (!cost || typeof cost !== "object" || !consumption || typeof consumption !== "object") return false;
  const maxima = maximaOf(grant);
  for (const [id, consumed] of Object.entries(consumption)) {
    const maximum = maxima.get(id);
    if (maximum === undefined || !isSafeCount(maximum) || !isSafeCount(consumed) || consumed > maximum) return false;
  }
  for (const [id, amount] of Object.entries(cost)) {
    const maximum = maxima.get(id);
    const used = own(consumption, id) ?? 0;
    if (maximum === undefined || !isSafeCount(maximum) || !isSafeCount(used) || !isSafeCount(amount)) return false;
    if (used > maximum || amount > maximum - used) return false;
  }
  return true;
}

export function taskDecision(
  grant: TaskGrant | null | undefined,
  intent: GrantIntent,
  now: number | null | undefined,
  consumption: ConsumptionMap,
): GrantVerdict {
  const base = baseDecision(grant, intent, now);
  if (!base.allow) return base;
  const task = grant!;
  if (task.taskId !== intent.taskId || task.snapshotDigest !== intent.snapshotDigest || intent.capability !== `${task.taskKind}.start.v1`) {
    return deny("wrong_task");
  }
  if (intent.eventType === undefined || !(task.eventTypes as readonly string[]).includes(intent.eventType)) return deny("event_forbidden");
  return budgetCovers(task, intent.cost, consumption) ? ALLOWED : deny("budget_exhausted");
}

export type CostKind = "events" | "units" | "containers";

export const COST_LINES: Readonly<Record<GrantEventType, readonly CostKind[]>> = {
  "shift.scan.v1": ["events", "units"],
  "shift.box.close.v1": ["events", "containers"],
  "shift.pallet.close.v1": ["events", "containers"],
  "shift.label.prepare.v1": ["events", "units"],
  "shift.close.v1": ["events"],
  "inventory.scan.v1": ["events", "units"],
  "inventory.repack.v1": ["events", "units"],
  "inventory.box.close.v1": ["events", "containers"],
  "inventory.close.v1": ["events"],
  "pickup.complete.v1": ["events", "units", "containers"],
};

export interface EventFacts {
  units?: unknown;
  containers?: unknown;
}

export function budgetLineId(eventType: GrantEventType, kind: CostKind): string {
  return `${eventType}:${kind}`;
}

// The cost of one event by budget-line id, or null when the event type is
// unknown or a fact the cost needs is not a non-negative safe integer.
export function eventCost(eventType: string, facts: EventFacts | null = {}): Record<string, number> | null {
  if (typeof eventType !== "string" || !Object.prototype.hasOwnProperty.call(COST_LINES, eventType)) return null;
  if (!facts || typeof facts !== "object") facts = {};
  const type = eventType as GrantEventType;
  const cost: Record<string, number> = {};
  for (const kind of COST_LINES[type]) {
    const amount = kind === "events" ? 1 : facts[kind];
    if (!isSafeCount(amount)) return null;
    cost[budgetLineId(type, kind)] = amount;
  }
  return cost;
}

// Observe mode records the decision but lets the work go on, keeping the
// denial's reason.
export function withMode(verdict: GrantVerdict, mode: GrantMode): GrantDecision {
  return mode === "observe" ? { allow: true, reason: verdict.reason, mode } : { ...verdict, mode };
}

// The decision recorded with an event, from the pre-decision and the cost,
// with consumption read in the same transaction. Consumption grows and the
// clock's high-water marks rise only when `commits` is true.
export function finalDecision(
  preDecision: GrantVerdict,
  grant: TaskGrant | null | undefined,
  cost: CostMap | null | undefined,
  consumption: ConsumptionMap,
  mode: GrantMode,
): GrantDecision & { commits: boolean } {
  const fits = !!grant && costFitsLines(grant, cost, consumption);
  const reason: GrantDenialReason | null = !preDecision.allow ? (preDecision.reason ?? "missing_grant") : fits ? null : "budget_exhausted";
  const allow = mode === "observe" ? true : preDecision.allow && fits;
  return { allow, reason, mode, commits: preDecision.allow && reason === null };
}

// The store's check: every cost entry a non-negative integer with a budget
// line of the same id and room for it.
function costFitsLines(grant: TaskGrant, cost: CostMap | null | undefined, consumption: ConsumptionMap): boolean {
  if (!cost || typeof cost !== "object" || !consumption || typeof consumption !== "object") return false;
  const maxima = maximaOf(grant);
  for (const [id, amount] of Object.entries(cost)) {
    const maximum = maxima.get(id);
    const consumed = own(consumption, id) ?? 0;
    if (maximum === undefined || !isSafeCount(amount) || !isSafeCount(consumed)) return false;
    if (amount > maximum - consumed) return false;
  }
  return true;
}
