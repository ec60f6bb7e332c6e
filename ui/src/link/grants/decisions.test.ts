import { describe, expect, it } from "vitest";
import type { ClockSample } from "../grantClock";
import { trustedTime, type GrantClockState } from "./trustedTime";
import {
  deviceDecision,
  eventCost,
  finalDecision,
  taskDecision,
  withMode,
  type ConsumptionMap,
  type GrantIntent,
  type GrantVerdict,
} from "./decisions";
import { OfflineGrantDeniedError, isOfflineGrantDenied } from "./offlineGrantDenied";
import type { DeviceGrant, TaskGrant } from "./schemas";

const MAX = Number.MAX_SAFE_INTEGER;
const anchor: GrantClockState = { serverMs: 1_000, monotonicMs: 500, bootId: "linux:a", highWaterMs: 1_000, wallHighWaterMs: 10_000 };
const sample: ClockSample = { bootId: "linux:a", monotonicMs: 1_700, wallMs: 10_000 };

describe("trusted time", () => {
  it("is the anchor's server time plus the monotonic time elapsed since", () => {
    expect(trustedTime(anchor, sample)).toEqual({ trusted: true, now: 2_200 });
    expect(trustedTime({ ...anchor, highWaterMs: 2_200 }, sample)).toEqual({ trusted: true, now: 2_200 });
    expect(trustedTime({ ...anchor, serverMs: MAX - 1_200, highWaterMs: MAX - 1_200 }, sample)).toEqual({ trusted: true, now: MAX });
  });

  it.each<[string, Partial<GrantClockState> | null, Partial<ClockSample> | null]>([
    ["a high-water mark above now", { highWaterMs: 2_500 }, {}],
    ["a sample of another boot", {}, { bootId: "linux:b" }],
    ["a state without a boot id", { bootId: null }, {}],
    ["a state with an empty boot id", { bootId: "" }, {}],
    ["a wall clock 1 ms below its high-water mark", {}, { wallMs: 9_999 }],
    ["a monotonic clock behind the anchor", {}, { monotonicMs: 499 }],
    ["a high-water mark below the server time", { highWaterMs: 999 }, {}],
    ["a fractional server time", { serverMs: 1_000.5 }, {}],
    ["a negative monotonic anchor", { monotonicMs: -1 }, {}],
    ["a fractional sample", {}, { monotonicMs: 1_700.25 }],
    ["a negative wall reading", {}, { wallMs: -1 }],
    ["an unsafe high-water mark", { highWaterMs: 2 ** 53 }, {}],
    ["a wall high-water mark that is not a number", { wallHighWaterMs: "10000" as unknown as number }, {}],
    ["an infinite sample", {}, { monotonicMs: Infinity }],
    ["NaN", { serverMs: NaN }, {}],
    ["elapsed above 2^53 - 1 - serverMs", { monotonicMs: 0, serverMs: 1_000, highWaterMs: 1_000 }, { monotonicMs: MAX - 999 }],
    ["no state", null, {}],
    ["no sample", {}, null],
  ])("is untrusted with %s", (_name, state, s) => {
    const st = state === null ? null : { ...anchor, ...state };
    const sm = s === null ? null : { ...sample, ...s };
    expect(trustedTime(st, sm)).toEqual({ trusted: false, reason: "clock_untrusted" });
  });

  it("just fits elapsed of exactly 2^53 - 1 - serverMs", () => {
    expect(trustedTime({ ...anchor, monotonicMs: 0 }, { ...sample, monotonicMs: MAX - 1_000 })).toEqual({ trusted: true, now: MAX });
  });
});

const owner = { tenantId: "t", deviceId: "d", kind: "station" as const, credentialEpoch: 3 };
const common = { ...owner, version: 1 as const, issuer: "http://o", grantId: "g", entitlementRevision: "e", policyRevision: "p", issuedAt: 100, notBefore: 1_000 };
const device: DeviceGrant = { ...common, kindOfGrant: "device", startNotAfter: 2_000, capabilities: ["shift.start.v1"] };
const task: TaskGrant = {
  ...common,
  kindOfGrant: "task",
  taskKind: "shift",
  taskId: "task-1",
  snapshotDigest: "dig",
  completeNotAfter: 2_000,
  eventTypes: ["shift.scan.v1", "shift.close.v1"],
  budget: [
    { id: "shift.scan.v1:events", unit: "event", maximum: 10 },
    { id: "shift.scan.v1:units", unit: "unit", maximum: 10 },
    { id: "shift.close.v1:events", unit: "event", maximum: 1 },
  ],
};
const startIntent: GrantIntent = { owner, capability: "shift.start.v1" };
const scanIntent = (cost: Record<string, number> | null = { "shift.scan.v1:events": 1, "shift.scan.v1:units": 1 }): GrantIntent => ({
  owner,
  capability: "shift.start.v1",
  taskId: "task-1",
  snapshotDigest: "dig",
  eventId: "e-1",
  eventType: "shift.scan.v1",
  cost: cost as Record<string, number>,
});
const allowed: GrantVerdict = { allow: true, reason: null };
const denied = (reason: GrantVerdict["reason"]): GrantVerdict => ({ allow: false, reason });

describe("device decisions", () => {
  it.each<[string, DeviceGrant | null, GrantIntent, number | null, GrantVerdict]>([
    ["no grant", null, startIntent, 1_500, denied("missing_grant")],
    ["another tenant", device, { ...startIntent, owner: { ...owner, tenantId: "t2" } }, 1_500, denied("wrong_owner")],
    ["another device", device, { ...startIntent, owner: { ...owner, deviceId: "d2" } }, 1_500, denied("wrong_owner")],
    ["another kind", device, { ...startIntent, owner: { ...owner, kind: "handheld" } }, 1_500, denied("wrong_owner")],
    ["another credential epoch", device, { ...startIntent, owner: { ...owner, credentialEpoch: 4 } }, 1_500, denied("wrong_owner")],
    ["another owner and no trusted time", device, { ...startIntent, owner: { ...owner, deviceId: "d2" } }, null, denied("wrong_owner")],
    ["no trusted time", device, startIntent, null, denied("clock_untrusted")],
    ["a fractional now", device, startIntent, 1_500.5, denied("clock_untrusted")],
    ["a negative now", device, startIntent, -1, denied("clock_untrusted")],
    ["now before notBefore", device, startIntent, 999, denied("not_yet_valid")],
    ["now at notBefore", device, startIntent, 1_000, allowed],
    ["now just before the end", device, startIntent, 1_999, allowed],
    ["now at startNotAfter", device, startIntent, 2_000, denied("expired")],
    ["now before notBefore and a missing capability", device, { ...startIntent, capability: "inventory.start.v1" }, 999, denied("not_yet_valid")],
    ["a capability the grant lacks", device, { ...startIntent, capability: "inventory.start.v1" }, 1_500, denied("event_forbidden")],
  ])("%s", (_name, grant, intent, now, verdict) => {
    expect(deviceDecision(grant, intent, now)).toEqual(verdict);
  });
});

describe("task decisions", () => {
  const none: ConsumptionMap = {};
  it.each<[string, TaskGrant | null, GrantIntent, number | null, ConsumptionMap, GrantVerdict]>([
    ["no grant", null, scanIntent(), 1_500, none, denied("missing_grant")],
    ["another credential epoch", task, { ...scanIntent(), owner: { ...owner, credentialEpoch: 1 } }, 1_500, none, denied("wrong_owner")],
    ["no trusted time", task, scanIntent(), null, none, denied("clock_untrusted")],
    ["now before notBefore", task, scanIntent(), 999, none, denied("not_yet_valid")],
    ["now at notBefore", task, scanIntent(), 1_000, none, allowed],
    ["now at completeNotAfter", task, scanIntent(), 2_000, none, denied("expired")],
    ["expired and another task", task, { ...scanIntent(), taskId: "task-2" }, 2_000, none, denied("expired")],
    ["another task id", task, { ...scanIntent(), taskId: "task-2" }, 1_500, none, denied("wrong_task")],
    ["another snapshot digest", task, { ...scanIntent(), snapshotDigest: "other" }, 1_500, none, denied("wrong_task")],
    ["a capability of another task kind", task, { ...scanIntent(), capability: "inventory.start.v1" }, 1_500, none, denied("wrong_task")],
    ["another task and a forbidden event", task, { ...scanIntent(), taskId: "task-2", eventType: "shift.box.close.v1" }, 1_500, none, denied("wrong_task")],
    ["an event type the grant lacks", task, { ...scanIntent(), eventType: "shift.box.close.v1" }, 1_500, none, denied("event_forbidden")],
    ["no event type", task, { ...scanIntent(), eventType: undefined }, 1_500, none, denied("event_forbidden")],
    ["a forbidden event over budget", task, { ...scanIntent({ "shift.box.close.v1:events": 99 }), eventType: "shift.box.close.v1" }, 1_500, none, denied("event_forbidden")],
    ["maximum 10, consumed 9, cost 1", task, scanIntent({ "shift.scan.v1:units": 1 }), 1_500, { "shift.scan.v1:units": 9 }, allowed],
    ["maximum 10, consumed 9, cost 2", task, scanIntent({ "shift.scan.v1:units": 2 }), 1_500, { "shift.scan.v1:units": 9 }, denied("budget_exhausted")],
    ["maximum 10, nothing consumed, cost 10", task, scanIntent({ "shift.scan.v1:units": 10 }), 1_500, none, allowed],
    ["a cost line not in the budget", task, scanIntent({ "shift.scan.v1:containers": 1 }), 1_500, none, denied("budget_exhausted")],
    ["a consumed line not in the budget", task, scanIntent(), 1_500, { "other:events": 0 }, denied("budget_exhausted")],
    ["a consumed line above its maximum", task, scanIntent({ "shift.scan.v1:units": 0 }), 1_500, { "shift.scan.v1:events": 11 }, denied("budget_exhausted")],
    ["a fractional cost", task, scanIntent({ "shift.scan.v1:units": 0.5 }), 1_500, none, denied("budget_exhausted")],
    ["a negative cost", task, scanIntent({ "shift.scan.v1:units": -1 }), 1_500, none, denied("budget_exhausted")],
    ["a cost that is not a number", task, scanIntent({ "shift.scan.v1:units": "1" as unknown as number }), 1_500, none, denied("budget_exhausted")],
    ["a fractional consumption", task, scanIntent(), 1_500, { "shift.scan.v1:units": 1.5 }, denied("budget_exhausted")],
    ["no cost at all", task, scanIntent(null), 1_500, none, denied("budget_exhausted")],
    ["an empty cost", task, scanIntent({}), 1_500, none, allowed],
  ])("%s", (_name, grant, intent, now, consumption, verdict) => {
    expect(taskDecision(grant, intent, now, consumption)).toEqual(verdict);
  });

  it("denies on the budget when the consumption is not a map", () => {
    expect(taskDecision(task, scanIntent(), 1_500, null as unknown as ConsumptionMap)).toEqual(denied("budget_exhausted"));
  });

  it("does not take an inherited member of the consumption for a consumed line", () => {
    const grant: TaskGrant = { ...task, budget: [{ id: "toString", unit: "event", maximum: 1 }] };
    expect(taskDecision(grant, scanIntent({ toString: 1 }), 1_500, {})).toEqual(allowed);
  });
});

describe("costs", () => {
  it.each<[string, { units?: unknown; containers?: unknown }, Record<string, number> | null]>([
    ["shift.scan.v1", { units: 1 }, { "shift.scan.v1:events": 1, "shift.scan.v1:units": 1 }],
    ["shift.box.close.v1", { containers: 1, units: 40 }, { "shift.box.close.v1:events": 1, "shift.box.close.v1:containers": 1 }],
    ["shift.pallet.close.v1", { containers: 2 }, { "shift.pallet.close.v1:events": 1, "shift.pallet.close.v1:containers": 2 }],
    ["shift.label.prepare.v1", { units: 3 }, { "shift.label.prepare.v1:events": 1, "shift.label.prepare.v1:units": 3 }],
    ["shift.close.v1", {}, { "shift.close.v1:events": 1 }],
    ["shift.close.v1", { units: -5, containers: 0.5 }, { "shift.close.v1:events": 1 }],
    ["inventory.scan.v1", { units: 0 }, { "inventory.scan.v1:events": 1, "inventory.scan.v1:units": 0 }],
    ["inventory.repack.v1", { units: 2 }, { "inventory.repack.v1:events": 1, "inventory.repack.v1:units": 2 }],
    ["inventory.box.close.v1", { containers: 1 }, { "inventory.box.close.v1:events": 1, "inventory.box.close.v1:containers": 1 }],
    ["inventory.close.v1", {}, { "inventory.close.v1:events": 1 }],
    ["pickup.complete.v1", { units: 5, containers: 1 }, { "pickup.complete.v1:events": 1, "pickup.complete.v1:units": 5, "pickup.complete.v1:containers": 1 }],
    ["shift.scan.v1", {}, null],
    ["shift.scan.v1", { units: 1.5 }, null],
    ["shift.scan.v1", { units: -1 }, null],
    ["shift.scan.v1", { units: "1" }, null],
    ["shift.scan.v1", { units: 2 ** 53 }, null],
    ["pickup.complete.v1", { units: 1 }, null],
    ["shift.dance.v1", { units: 1 }, null],
    ["toString", {}, null],
    ["shift.close.v1", null as unknown as object, { "shift.close.v1:events": 1 }],
    ["shift.scan.v1", null as unknown as object, null],
  ])("%s with %j", (type, facts, cost) => {
    expect(eventCost(type, facts)).toEqual(cost);
  });
});

describe("modes and the recorded decision", () => {
  it("observe lets a denied decision through with its reason; strict keeps it", () => {
    expect(withMode(deviceDecision(null, startIntent, 1_500), "observe")).toEqual({ allow: true, reason: "missing_grant", mode: "observe" });
    expect(withMode(deviceDecision(null, startIntent, 1_500), "strict")).toEqual({ allow: false, reason: "missing_grant", mode: "strict" });
    expect(withMode(allowed, "observe")).toEqual({ allow: true, reason: null, mode: "observe" });
  });

  const cost = { "shift.scan.v1:units": 1 };
  it.each<[string, GrantVerdict, TaskGrant | null, Record<string, number> | null, ConsumptionMap, "observe" | "strict", object]>([
    ["an allowed pre-decision that fits", allowed, task, cost, {}, "strict", { allow: true, reason: null, mode: "strict", commits: true }],
    ["a denied pre-decision", denied("expired"), task, cost, {}, "strict", { allow: false, reason: "expired", mode: "strict", commits: false }],
    ["a denied pre-decision in observe mode", denied("expired"), task, cost, {}, "observe", { allow: true, reason: "expired", mode: "observe", commits: false }],
    ["a budget spent meanwhile", allowed, task, cost, { "shift.scan.v1:units": 10 }, "strict", { allow: false, reason: "budget_exhausted", mode: "strict", commits: false }],
    ["a budget spent meanwhile in observe mode", allowed, task, cost, { "shift.scan.v1:units": 10 }, "observe", { allow: true, reason: "budget_exhausted", mode: "observe", commits: false }],
    ["a cost line the grant lacks", allowed, task, { "x:events": 0 }, {}, "strict", { allow: false, reason: "budget_exhausted", mode: "strict", commits: false }],
    ["a fractional cost", allowed, task, { "shift.scan.v1:units": 0.5 }, {}, "strict", { allow: false, reason: "budget_exhausted", mode: "strict", commits: false }],
    ["no grant named by the command", allowed, null, cost, {}, "strict", { allow: false, reason: "budget_exhausted", mode: "strict", commits: false }],
    ["observe mode with room", allowed, task, cost, { "shift.scan.v1:units": 9 }, "observe", { allow: true, reason: null, mode: "observe", commits: true }],
  ])("%s", (_name, pre, grant, c, consumption, mode, expected) => {
    expect(finalDecision(pre, grant, c, consumption, mode)).toEqual(expected);
  });
});

describe("the denial error", () => {
  it("carries its reason and the message callers show", () => {
    const error = new OfflineGrantDeniedError("budget_exhausted");
    expect(error.message).toBe("offline grant denied: budget_exhausted");
    expect(error.reason).toBe("budget_exhausted");
    expect(isOfflineGrantDenied(error, "budget_exhausted")).toBe(true);
    expect(isOfflineGrantDenied(error, "expired")).toBe(false);
    expect(isOfflineGrantDenied(new Error("offline grant denied: expired"))).toBe(false);
  });
});
