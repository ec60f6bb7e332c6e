import { randomUUID } from "node:crypto";
import { HttpError, type Reply } from "./http.js";
import type { BackofficeState, Device } from "./state.js";

// Device replacement as the back office plans it: one plan per source
// device, whose intent the station drains until the plan is cancelled or
// closed. Each station report is judged and answered once; the same request
// again gets the same answer, and another body under a used request id is a
// conflict.

const PENDING = ["scans", "inventories", "shiftClosures", "productLabels", "boxes", "exceptions"] as const;
const CHANNEL_REASON: Record<string, string> = {
  scans: "pending_scans",
  inventories: "pending_inventories",
  shiftClosures: "pending_shift_closures",
  productLabels: "pending_product_labels",
  boxes: "pending_boxes",
  exceptions: "pending_exceptions",
  conflicts: "conflicts",
  unknownPrints: "unknown_prints",
};
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export interface PlannedIntent {
  intentId: string;
  preparationId: string;
  credentialEpoch: number;
  preparationRevision: number;
  requestedAt: string;
  expiresAt: string;
}

export interface Tombstone {
  version: 1;
  state: "cancelled" | "closed";
  intentId: string;
  preparationId: string;
  credentialEpoch: number;
  preparationRevision: number;
  closedAt: string;
}

interface Plan {
  intent: PlannedIntent;
  tombstone: Tombstone | null;
}

export interface LoggedReport {
  deviceId: string;
  body: Record<string, unknown>;
  response: Record<string, unknown>;
}

export interface LoggedAcknowledgement {
  deviceId: string;
  body: unknown;
}

/** The boundary of a replacement device: no new work before `newWorkAllowedAt`. */
export interface ReplacementBoundary {
  version: 1;
  executionId: string;
  credentialEpoch: number;
  newWorkAllowedAt: number;
}

export interface EvidenceRecoveryPurpose {
  version: 1;
  purpose: "replacement_evidence_recovery";
  operatorRoster: "preserve_sealed";
  executionId: string;
  intentId: string;
  credentialEpoch: number;
  requestedAt: string;
  expiresAt: string;
}

export interface PlanOptions {
  credentialEpoch?: number;
  expiresInMs?: number;
}

export class ReplacementBook {
  private readonly plans = new Map<string, Plan>();
  private readonly answered = new Map<string, { text: string; response: Record<string, unknown> }>();
  private readonly lastSequence = new Map<string, number>();
  /** Every intent planned for a device: a report of an older one is still answered. */
  private readonly seenIntents = new Map<string, Map<string, PlannedIntent>>();
  /** The tombstones of superseded intents, as first answered to a station that still named one. */
  private readonly supersededTombstones = new Map<string, Tombstone>();
  /** Every readiness report judged, with its answer, first to last. */
  readonly reports: LoggedReport[] = [];
  /** Every closure acknowledged, first to last. */
  readonly acknowledgements: LoggedAcknowledgement[] = [];
  /** The `knownIntentId` of every intent request, first to last ("" without one). */
  readonly intentQueries: string[] = [];
  /** The boundary of each replacement device paired with one. */
  private readonly boundaries = new Map<string, ReplacementBoundary>();
  /** The evidence recovery purpose of each replaced device paired again. */
  private readonly recoveries = new Map<string, EvidenceRecoveryPurpose>();
  /** Every evidence recovery report judged, with its answer, first to last. */
  readonly recoveryReports: LoggedReport[] = [];

  constructor(
    private readonly now: () => number,
    private readonly epochOf: (deviceId: string) => number,
  ) {}

  clear(): void {
    this.plans.clear();
    this.answered.clear();
    this.lastSequence.clear();
    this.seenIntents.clear();
    this.supersededTombstones.clear();
    this.reports.length = 0;
    this.acknowledgements.length = 0;
    this.intentQueries.length = 0;
    this.boundaries.clear();
    this.recoveries.clear();
    this.recoveryReports.length = 0;
  }

  /** A device paired as a replacement: new work is allowed `spanMs` from now. Answers the fence with the server's time. */
  placeBoundary(deviceId: string, spanMs: number, credentialEpoch: number) {
    const now = this.now();
    const boundary: ReplacementBoundary = { version: 1, executionId: randomUUID(), credentialEpoch, newWorkAllowedAt: now + spanMs };
    this.boundaries.set(deviceId, boundary);
    return { ...boundary, serverTime: now };
  }

  /** The device's boundary with the given server time, or undefined when it was not paired as a replacement. */
  boundaryOf(deviceId: string, serverTime: number) {
    const boundary = this.boundaries.get(deviceId);
    return boundary ? { ...boundary, serverTime } : undefined;
  }

  /** A replaced device paired again: the purpose of the recovery of its evidence, for the key of `credentialEpoch`. */
  issueEvidenceRecovery(deviceId: string, credentialEpoch: number): EvidenceRecoveryPurpose {
    const plan = this.plans.get(deviceId);
    const now = this.now();
    const purpose: EvidenceRecoveryPurpose = {
      version: 1,
      purpose: "replacement_evidence_recovery",
      operatorRoster: "preserve_sealed",
      executionId: plan?.intent.preparationId ?? randomUUID(),
      intentId: plan?.intent.intentId ?? randomUUID(),
      credentialEpoch,
      requestedAt: new Date(now).toISOString(),
      expiresAt: new Date(now + 86_400_000).toISOString(),
    };
    this.recoveries.set(deviceId, purpose);
    return purpose;
  }

  /** An evidence recovery report, judged as a readiness report against the device's recovery purpose. */
  recoveryReadinessAnswer(device: Device, body: unknown): Reply {
    const report = readReport(body);
    const text = JSON.stringify(body);
    const key = `recovery|${device.id}|${report.requestId}`;
    const earlier = this.answered.get(key);
    if (earlier) {
      if (earlier.text !== text) throw new HttpError(409, "Another report was sent under this request id", "REPLACEMENT_REQUEST_REUSED");
      return { body: earlier.response };
    }
    const purpose = this.recoveries.get(device.id);
    if (!purpose || purpose.intentId.toLowerCase() !== report.intentId.toLowerCase()) {
      throw new HttpError(404, "No such evidence recovery", "REPLACEMENT_RECOVERY_NOT_FOUND");
    }
    const response = {
      requestId: report.requestId,
      intentId: report.intentId,
      receivedAt: new Date(this.now()).toISOString(),
      ...this.judgeReport(`recovery|${device.id}|${purpose.intentId}`, purpose.credentialEpoch, report.intentId, report),
    };
    this.answered.set(key, { text, response });
    this.recoveryReports.push({ deviceId: device.id, body: body as Record<string, unknown>, response });
    return { body: response };
  }

  /** Plans the replacement of a device, or moves its plan to a newer intent of a new preparation. */
  plan(deviceId: string, options: PlanOptions = {}): PlannedIntent {
    const previous = this.plans.get(deviceId);
    const at = Math.max(this.now(), previous ? Date.parse(previous.tombstone?.closedAt ?? previous.intent.requestedAt) + 1 : 0);
    const intent: PlannedIntent = {
      intentId: randomUUID(),
      preparationId: randomUUID(),
      credentialEpoch: options.credentialEpoch ?? this.epochOf(deviceId),
      preparationRevision: 1,
      requestedAt: new Date(at).toISOString(),
      expiresAt: new Date(at + (options.expiresInMs ?? 86_400_000)).toISOString(),
    };
    this.plans.set(deviceId, { intent, tombstone: null });
    const known = this.seenIntents.get(deviceId) ?? new Map<string, PlannedIntent>();
    known.set(intent.intentId, intent);
    this.seenIntents.set(deviceId, known);
    return intent;
  }

  /** Ends a device's plan with a tombstone one revision above its intent. */
  end(deviceId: string, state: Tombstone["state"]): Tombstone {
    const plan = this.plans.get(deviceId);
    if (!plan) throw new Error(`no replacement planned for ${deviceId}`);
    if (plan.tombstone) throw new Error("the replacement plan has ended already");
    const { intentId, preparationId, credentialEpoch, preparationRevision, requestedAt } = plan.intent;
    plan.tombstone = {
      version: 1,
      state,
      intentId,
      preparationId,
      credentialEpoch,
      preparationRevision: preparationRevision + 1,
      closedAt: new Date(Math.max(this.now(), Date.parse(requestedAt))).toISOString(),
    };
    return plan.tombstone;
  }

  /**
   * The station's intent answer. A station that names an intent it still
   * drains, which a newer intent of the device has since replaced, hears of
   * that intent when the plan has ended: its own tombstone, ending as the
   * plan ended, so that it can record and acknowledge it. Otherwise it hears
   * the plan as it stands.
   */
  intentAnswer(device: Device, knownIntentId: string | null): Reply {
    this.intentQueries.push(knownIntentId ?? "");
    const plan = this.plans.get(device.id);
    if (!plan) return { body: { version: 1, state: "none" } };
    if (!plan.tombstone) return { body: { version: 1, state: "active", intent: plan.intent } };
    const known = knownIntentId === null ? undefined : this.seenIntents.get(device.id)?.get(knownIntentId.toLowerCase());
    if (known && known.intentId !== plan.intent.intentId) return { body: this.supersededTombstone(device.id, known, plan.tombstone) };
    return { body: plan.tombstone };
  }

  private supersededTombstone(deviceId: string, intent: PlannedIntent, ending: Tombstone): Tombstone {
    const key = `${deviceId}|${intent.intentId}`;
    let tombstone = this.supersededTombstones.get(key);
    if (!tombstone) {
      tombstone = {
        version: 1,
        state: ending.state,
        intentId: intent.intentId,
        preparationId: intent.preparationId,
        credentialEpoch: intent.credentialEpoch,
        preparationRevision: intent.preparationRevision + 1,
        closedAt: ending.closedAt,
      };
      this.supersededTombstones.set(key, tombstone);
    }
    return tombstone;
  }

  readinessAnswer(device: Device, body: unknown): Reply {
    const report = readReport(body);
    const text = JSON.stringify(body);
    const key = `${device.id}|${report.requestId}`;
    const earlier = this.answered.get(key);
    if (earlier) {
      if (earlier.text !== text) throw new HttpError(409, "Another report was sent under this request id", "REPLACEMENT_REQUEST_REUSED");
      return { body: earlier.response };
    }
    const plan = this.plans.get(device.id);
    if (!plan || !this.knownIntent(device.id, report.intentId)) {
      throw new HttpError(404, "No such replacement intent", "REPLACEMENT_INTENT_NOT_FOUND");
    }
    const response = {
      requestId: report.requestId,
      intentId: report.intentId,
      receivedAt: new Date(this.now()).toISOString(),
      ...this.judge(device.id, plan, report),
    };
    this.answered.set(key, { text, response });
    this.reports.push({ deviceId: device.id, body: body as Record<string, unknown>, response });
    return { body: response };
  }

  acknowledge(device: Device, body: unknown): Reply {
    const request = body as { requestId?: unknown; tombstone?: unknown } | undefined;
    if (typeof request !== "object" || request === null || typeof request.requestId !== "string" || !UUID.test(request.requestId)) {
      throw new HttpError(400, "A closure request needs a requestId and a tombstone", "BAD_REQUEST");
    }
    const plan = this.plans.get(device.id);
    const sent = JSON.stringify(request.tombstone);
    const intentId = (request.tombstone as { intentId?: unknown } | null)?.intentId;
    const superseded = typeof intentId === "string" ? this.supersededTombstones.get(`${device.id}|${intentId}`) : undefined;
    const tombstone = plan?.tombstone && sent === JSON.stringify(plan.tombstone) ? plan.tombstone : superseded && sent === JSON.stringify(superseded) ? superseded : null;
    if (!tombstone) throw new HttpError(409, "The tombstone is not this device's", "REPLACEMENT_TOMBSTONE_MISMATCH");
    this.acknowledgements.push({ deviceId: device.id, body });
    return { body: { requestId: request.requestId, tombstone, acknowledgedAt: new Date(this.now()).toISOString() } };
  }

  private knownIntent(deviceId: string, intentId: string): boolean {
    return this.seenIntents.get(deviceId)?.has(intentId) ?? false;
  }

  private judge(deviceId: string, plan: Plan, report: Report) {
    return this.judgeReport(`${deviceId}|${report.intentId}`, plan.intent.credentialEpoch, plan.intent.intentId, report);
  }

  private judgeReport(sequenceKey: string, credentialEpoch: number, currentIntentId: string, report: Report) {
    const reasons: string[] = [];
    const unsupported: string[] = [];
    const counts: Record<string, unknown> = { ...report.pending, conflicts: report.conflicts, unknownPrints: report.unknownPrints };
    for (const [channel, reason] of Object.entries(CHANNEL_REASON)) {
      if (counts[channel] === "unsupported") unsupported.push(channel);
      else if (counts[channel] !== 0) reasons.push(reason);
    }
    if (report.activeTasks.length > 0) reasons.push("active_tasks");
    if (report.installedGrants.length > 0) reasons.push("installed_grants");
    if (unsupported.length > 0) reasons.push("client_upgrade_required");
    if (report.credentialEpoch !== credentialEpoch) reasons.push("credential_epoch_mismatch");
    if (report.intentId !== currentIntentId) reasons.push("facts_changed");
    const last = this.lastSequence.get(sequenceKey);
    if (last !== undefined && report.reportSequence <= last) reasons.push("report_stale");
    else this.lastSequence.set(sequenceKey, report.reportSequence);
    return {
      unsupportedChannels: unsupported,
      eligibility: reasons.length === 0 ? { status: "eligible", reasons: [] } : { status: "blocked", reasons },
    };
  }

  /** The control API under "/__control/replacement…". */
  http(op: string, body: { deviceId?: unknown; credentialEpoch?: unknown }): Reply | null {
    const deviceId = typeof body.deviceId === "string" ? body.deviceId : "";
    switch (op) {
      case "POST /replacement/plan":
        return { body: this.plan(deviceId, typeof body.credentialEpoch === "number" ? { credentialEpoch: body.credentialEpoch } : {}) };
      case "POST /replacement/cancel":
        return { body: this.end(deviceId, "cancelled") };
      case "POST /replacement/close":
        return { body: this.end(deviceId, "closed") };
      case "GET /replacement/reports":
        return { body: { items: this.reports } };
      case "GET /replacement/recovery-reports":
        return { body: { items: this.recoveryReports } };
      case "GET /replacement/acknowledgements":
        return { body: { items: this.acknowledgements } };
      default:
        return null;
    }
  }
}

interface Report {
  requestId: string;
  intentId: string;
  credentialEpoch: number;
  reportSequence: number;
  pending: Record<string, unknown>;
  conflicts: unknown;
  unknownPrints: unknown;
  activeTasks: unknown[];
  installedGrants: unknown[];
}

const isCount = (v: unknown) => v === "unsupported" || (Number.isSafeInteger(v) && (v as number) >= 0);

function readReport(body: unknown): Report {
  const bad = () => new HttpError(400, "A readiness report is malformed", "BAD_REQUEST");
  if (typeof body !== "object" || body === null || Array.isArray(body)) throw bad();
  const r = body as Record<string, unknown>;
  if (typeof r.requestId !== "string" || !UUID.test(r.requestId) || typeof r.intentId !== "string" || !UUID.test(r.intentId)) throw bad();
  if (!Number.isSafeInteger(r.credentialEpoch) || !Number.isSafeInteger(r.reportSequence)) throw bad();
  const pending = r.pending as Record<string, unknown> | null;
  if (typeof pending !== "object" || pending === null || !PENDING.every((c) => isCount(pending[c]))) throw bad();
  if (!isCount(r.conflicts) || !isCount(r.unknownPrints)) throw bad();
  if (!Array.isArray(r.activeTasks) || !Array.isArray(r.installedGrants)) throw bad();
  return r as unknown as Report;
}

const books = new WeakMap<BackofficeState, ReplacementBook>();

export function replacementBookOf(state: BackofficeState, now?: () => number, epochOf?: (deviceId: string) => number): ReplacementBook {
  let book = books.get(state);
  if (!book) {
    if (!now || !epochOf) throw new Error("the replacement book is made by the control");
    book = new ReplacementBook(now, epochOf);
    books.set(state, book);
  }
  return book;
}
