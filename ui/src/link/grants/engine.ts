// The gate between the floor and the grant store. It decides whether new
// work may start and whether a task may be worked under its task grant,
// records task admissions, and writes each productive event as an event
// command whose trigger records the final decision. It keeps no state: every
// operation reads the store afresh. Reads that do not depend on each other
// go out together and are taken in the order the checks need them, so a
// failed read still surfaces where it did when they ran one by one.
import { canonicalJson } from "../../devices/codes/canonical-json";
import { sha256Hex } from "../../devices/codes/digest";
import type { MarkingCode } from "../../devices/codes/marking-code";
import { grantCommandStatement } from "../../store/grantCommands";
import type { AtomicStatementInput, SqlValue, StationDb } from "../../store/station-db";
import { acquireCommitLease, type CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock, type ClockSample } from "../grantClock";
import {
  deviceDecision,
  eventCost,
  taskDecision,
  withMode,
  type EventFacts,
  type GrantDecision,
  type GrantIntent,
  type GrantMode,
  type GrantVerdict,
} from "./decisions";
import { compareExecutionScope, type ExecutionScope } from "./executionScope";
import { stationGrantFences, type GrantFences } from "./install";
import { grantModeOf, grantOwnerOf, installStateOf, type InstallStateRow, type OfflineGrantInstallState } from "./installState";
import { parseGrantPayload, type DeviceGrant, type GrantOwner, type TaskGrant } from "./schemas";
import { startRead } from "./startedRead";
import { trustedTime, type GrantClockState } from "./trustedTime";

export const ENGINE_TEXT = {
  staleCredential: "offline grant stale credential",
  replayMismatch: "offline grant event replay mismatch",
  transactionUnavailable: "offline grant productive transaction unavailable",
  decisionMissing: "offline grant decision persistence failed",
  pairMissing: "offline grant paired decision persistence failed",
} as const;

export interface EngineContext {
  owner: GrantOwner;
  mode: GrantMode;
  now: number | null;
  sample: ClockSample;
  clock: GrantClockState | null;
}

export interface InstalledTaskGrant {
  grantId: string;
  grant: TaskGrant;
}

export interface InstalledGrants {
  devices: DeviceGrant[];
  tasks: InstalledTaskGrant[];
}

export interface CompletionRequest {
  operatorId: string;
  intent: GrantIntent & { taskId: string; snapshotDigest: string; eventId: string; eventType: string };
  execution: ExecutionScope;
  event: unknown;
  facts: EventFacts;
  result: unknown;
  wrapCommand?: (eventCommand: AtomicStatementInput) => AtomicStatementInput;
  ownerStatements?: readonly AtomicStatementInput[];
}

export interface CompletionAnswer {
  decision: GrantDecision;
  result: unknown;
  replay: boolean;
}

const FENCED: GrantDecision = Object.freeze({ allow: false, reason: "missing_grant", mode: "strict" }) as GrantDecision;
const NO_SAMPLE: ClockSample = { bootId: "", monotonicMs: -1, wallMs: -1 };
const NOBODY: GrantOwner = { tenantId: "", deviceId: "", kind: "station", credentialEpoch: 1 };

/** Lower-case SHA-256 of the event's canonical JSON. */
export function eventDigest(event: unknown): string {
  return sha256Hex(canonicalJson(event));
}

export interface GrantCodeIdentity {
  gtin14: string;
  serial: string;
  crypto: Array<{ ai: string; value: string }>;
  normalized: string;
}

export function grantCodeIdentity(code: Pick<MarkingCode, "gtin14" | "serial" | "ais">): GrantCodeIdentity {
  const crypto = ["91", "92", "93"].flatMap((ai) => (typeof code.ais[ai] === "string" ? [{ ai, value: code.ais[ai]! }] : []));
  const normalized = [`(01)${code.gtin14}`, `(21)${code.serial}`, ...crypto.map((c) => `(${c.ai})${c.value}`)].join(" ");
  return { gtin14: code.gtin14, serial: code.serial, crypto, normalized };
}

interface DecisionRow {
  event_digest: string;
  decision_json: string;
  result_json: string;
}

interface SnapshotRow {
  snapshot_digest: string;
  scope_json: string;
}

interface ConsumptionRow {
  tenant_id: string;
  device_id: string;
  snapshot_digest: string;
  budget_line_id: string;
  consumed: number;
}

/** What a decision starts from: the install state, the clock anchor and, for a completion, its event's earlier decision. */
interface DecisionStart {
  state: OfflineGrantInstallState | null;
  clock: GrantClockState | null;
  earlier: DecisionRow | undefined;
}

type StartRow = InstallStateRow & {
  server_ms: number | null;
  monotonic_ms: number | null;
  boot_id: string | null;
  high_water_ms: number | null;
  wall_high_water_ms: number | null;
  event_digest?: string | null;
  decision_json?: string | null;
  result_json?: string | null;
};

// The install state and the clock anchor are rows of one-row tables, read
// in one statement; a completion's earlier decision (one row by its key)
// comes with them.
const START_COLUMNS = `s.tenant_id, s.device_id, s.owner_kind, s.credential_epoch, s.mode,
  k.server_ms, k.monotonic_ms, k.boot_id, k.high_water_ms, k.wall_high_water_ms`;
const START_TABLES = `(SELECT 1) LEFT JOIN offline_grant_install_state s ON s.id = 1 LEFT JOIN offline_grant_clock k ON k.id = 1`;
const READ_START = `SELECT ${START_COLUMNS} FROM ${START_TABLES}`;
const READ_COMPLETION_START = `SELECT ${START_COLUMNS}, d.event_digest, d.decision_json, d.result_json
FROM ${START_TABLES} LEFT JOIN offline_grant_decisions d ON d.event_id = ?`;

function decisionStartOf(row: StartRow | undefined): DecisionStart {
  const clock: GrantClockState | null =
    row && row.server_ms !== null
      ? {
          serverMs: Number(row.server_ms),
          monotonicMs: Number(row.monotonic_ms),
          bootId: String(row.boot_id),
          highWaterMs: Number(row.high_water_ms),
          wallHighWaterMs: Number(row.wall_high_water_ms),
        }
      : null;
  const earlier =
    row && typeof row.event_digest === "string"
      ? { event_digest: row.event_digest, decision_json: String(row.decision_json), result_json: String(row.result_json) }
      : undefined;
  return { state: installStateOf(row), clock, earlier };
}

/** The reads an event command of one task decides on, started together. */
interface EventReads {
  taskKind: string;
  taskId: string;
  context: Promise<EngineContext>;
  grants: Promise<InstalledGrants>;
  /** Every stored snapshot of the task. */
  snapshots: Promise<SnapshotRow[]>;
  /** Every consumption line of the task, of any owner and digest. */
  consumption: Promise<ConsumptionRow[]>;
}

/**
 * Every read a completion decides on, started by `startCompletionReads`
 * before the caller's own checks so that none waits for another; the
 * completion takes each where its steps need it.
 */
export interface CompletionReads extends EventReads {
  installState: Promise<OfflineGrantInstallState | null>;
  earlier: Promise<DecisionRow | undefined>;
  /** Whether a replacement's evidence recovery fences new decisions. */
  fenced: Promise<boolean>;
}

export interface EngineOptions {
  sampleClock?: () => Promise<ClockSample>;
  fences?: GrantFences;
}

export class OfflineGrantEngine {
  private readonly sampleClock: () => Promise<ClockSample>;
  private readonly fences: GrantFences;

  constructor(
    readonly exec: StationDb,
    options: EngineOptions = {},
  ) {
    this.sampleClock = options.sampleClock ?? (() => sampleGrantClock());
    this.fences = options.fences ?? stationGrantFences(exec);
  }

  async context(): Promise<EngineContext> {
    return this.contextOf(startRead(this.readStart()));
  }

  private async readStart(eventId?: string): Promise<DecisionStart> {
    const rows = await (eventId === undefined ? this.exec.all<StartRow>(READ_START) : this.exec.all<StartRow>(READ_COMPLETION_START, [eventId]));
    return decisionStartOf(rows[0]);
  }

  // The context of a start being read: the clock sample is taken meanwhile.
  private async contextOf(start: Promise<DecisionStart>): Promise<EngineContext> {
    const sampled = startRead(this.sampleOrNone());
    const { state, clock } = await start;
    const owner: GrantOwner = state ? grantOwnerOf(state) : NOBODY;
    const mode: GrantMode = state ? grantModeOf(state) : "observe";
    const sample = await sampled;
    const time = sample === NO_SAMPLE ? null : trustedTime(clock, sample);
    return { owner, mode, now: time && time.trusted ? time.now : null, sample, clock };
  }

  private async sampleOrNone(): Promise<ClockSample> {
    try {
      return await this.sampleClock();
    } catch {
      return NO_SAMPLE;
    }
  }

  async grants(): Promise<InstalledGrants> {
    const rows = await this.exec.all<{ grant_id: string; grant_json: string }>(
      "SELECT grant_id, grant_json FROM offline_grant_grants ORDER BY installed_sequence DESC",
    );
    const devices: DeviceGrant[] = [];
    const tasks: InstalledTaskGrant[] = [];
    for (const row of rows) {
      let value: unknown;
      try {
        value = JSON.parse(row.grant_json);
      } catch {
        continue;
      }
      const parsed = parseGrantPayload(value);
      if (!parsed.ok) continue;
      if (parsed.grant.kindOfGrant === "device") devices.push(parsed.grant);
      else tasks.push({ grantId: row.grant_id, grant: parsed.grant });
    }
    return { devices, tasks };
  }

  async installedMode(): Promise<GrantMode> {
    const rows = await this.exec.all<{ mode: string }>("SELECT mode FROM offline_grant_install_state WHERE id = 1");
    return rows[0]?.mode === "strict" ? "strict" : "observe";
  }

  async hasApprovedPolicy(): Promise<boolean> {
    const rows = await this.exec.all<{ p: string | null }>("SELECT policy_revision AS p FROM offline_grant_configuration WHERE id = 1");
    return typeof rows[0]?.p === "string" && rows[0].p !== "";
  }

  private async newWorkDecision(intent: GrantIntent): Promise<{ decision: GrantDecision; context: EngineContext } | null> {
    if (await this.fences.replacementInProgress()) return null;
    const reads = { context: startRead(this.context()), grants: startRead(this.grants()) };
    const context = await reads.context;
    const { devices } = await reads.grants;
    const device = devices.find((g) => g.credentialEpoch === context.owner.credentialEpoch) ?? null;
    return { decision: withMode(deviceDecision(device, intent, context.now), context.mode), context };
  }

  async assessNewWork(intent: GrantIntent): Promise<GrantDecision> {
    return (await this.newWorkDecision(intent))?.decision ?? FENCED;
  }

  private async snapshotScope(taskKind: string, taskId: string, digest: string): Promise<string | null> {
    const rows = await this.exec.all<{ scope_json: string }>(
      "SELECT scope_json FROM offline_grant_snapshots WHERE task_kind = ? AND task_id = ? AND snapshot_digest = ?",
      [taskKind, taskId, digest],
    );
    return rows[0]?.scope_json ?? null;
  }

  private newestTaskGrant(tasks: InstalledTaskGrant[], execution: ExecutionScope): InstalledTaskGrant | undefined {
    return tasks.find((t) => t.grant.taskKind === execution.taskKind && t.grant.taskId === execution.taskId);
  }

  async commitNewWork(input: { intent: GrantIntent; execution: ExecutionScope }, generation: CredentialGeneration): Promise<GrantDecision> {
    const first = await this.newWorkDecision(input.intent);
    if (!first) return FENCED;
    const { decision, context } = first;
    if (!decision.allow || context.mode !== "strict" || context.now === null) return decision;
    const task = this.newestTaskGrant((await this.grants()).tasks, input.execution);
    if (!task) return decision;
    const scopeJson = await this.snapshotScope(task.grant.taskKind, task.grant.taskId, task.grant.snapshotDigest);
    if (scopeJson === null) return decision;
    compareExecutionScope({ taskKind: task.grant.taskKind, taskId: task.grant.taskId, scope: JSON.parse(scopeJson) as unknown }, input.execution);
    const verdict = taskDecision(
      task.grant,
      { ...input.intent, taskId: task.grant.taskId, snapshotDigest: task.grant.snapshotDigest, cost: {} },
      context.now,
      {},
    );
    if (!verdict.allow) return { ...verdict, mode: context.mode };
    const lease = acquireCommitLease(generation);
    if (!lease) throw new Error(ENGINE_TEXT.staleCredential);
    try {
      const clock = context.clock;
      await this.exec.atomic([
        grantCommandStatement("admission", crypto.randomUUID(), {
          owner: context.owner,
          mode: context.mode,
          capability: input.intent.capability,
          eventType: input.intent.eventType,
          taskKind: task.grant.taskKind,
          taskId: task.grant.taskId,
          snapshotDigest: task.grant.snapshotDigest,
          signedScopeJson: scopeJson,
          executionScope: input.execution.scope,
          admittedAt: context.now,
          clock,
          sample: context.sample,
        }),
      ]);
    } finally {
      lease.release();
    }
    return decision;
  }

  async assessTaskWork(input: { owner: GrantOwner; capability: string; eventType: string; execution: ExecutionScope }): Promise<GrantDecision> {
    if (await this.fences.evidenceRecoveryPending()) return FENCED;
    const reads = { context: startRead(this.context()), grants: startRead(this.grants()) };
    const context = await reads.context;
    const task = this.newestTaskGrant((await reads.grants).tasks, input.execution);
    if (!task) return withMode({ allow: false, reason: "missing_grant" }, context.mode);
    const scopeJson = await this.snapshotScope(task.grant.taskKind, task.grant.taskId, task.grant.snapshotDigest);
    if (scopeJson === null) return withMode({ allow: false, reason: "wrong_task" }, context.mode);
    compareExecutionScope({ taskKind: task.grant.taskKind, taskId: task.grant.taskId, scope: JSON.parse(scopeJson) as unknown }, input.execution);
    const o = context.owner;
    const admitted = await this.exec.all(
      `SELECT 1 FROM offline_grant_task_admissions WHERE tenant_id = ? AND device_id = ? AND owner_kind = ? AND credential_epoch = ?
       AND task_kind = ? AND task_id = ? AND snapshot_digest = ?`,
      [o.tenantId, o.deviceId, o.kind, o.credentialEpoch, task.grant.taskKind, task.grant.taskId, task.grant.snapshotDigest],
    );
    if (context.mode === "strict" && admitted.length === 0) return withMode({ allow: false, reason: "wrong_task" }, context.mode);
    const verdict = taskDecision(
      task.grant,
      { owner: input.owner, capability: input.capability, taskId: task.grant.taskId, snapshotDigest: task.grant.snapshotDigest, eventId: "entry", eventType: input.eventType, cost: {} },
      context.now,
      {},
    );
    return withMode(verdict, context.mode);
  }

  private async readDecision(eventId: string): Promise<DecisionRow | undefined> {
    return (
      await this.exec.all<DecisionRow>("SELECT event_digest, decision_json, result_json FROM offline_grant_decisions WHERE event_id = ?", [eventId])
    )[0];
  }

  private async taskSnapshots(taskKind: string, taskId: string): Promise<SnapshotRow[]> {
    return this.exec.all<SnapshotRow>("SELECT snapshot_digest, scope_json FROM offline_grant_snapshots WHERE task_kind = ? AND task_id = ?", [
      taskKind,
      taskId,
    ]);
  }

  private async taskConsumption(taskKind: string, taskId: string): Promise<ConsumptionRow[]> {
    return this.exec.all<ConsumptionRow>(
      "SELECT tenant_id, device_id, snapshot_digest, budget_line_id, consumed FROM offline_grant_consumption WHERE task_kind = ? AND task_id = ?",
      [taskKind, taskId],
    );
  }

  private startEventReads(taskKind: string, taskId: string, start = startRead(this.readStart())): EventReads {
    return {
      taskKind,
      taskId,
      context: startRead(this.contextOf(start)),
      grants: startRead(this.grants()),
      snapshots: startRead(this.taskSnapshots(taskKind, taskId)),
      consumption: startRead(this.taskConsumption(taskKind, taskId)),
    };
  }

  /**
   * Starts every read a completion of `eventId` on the task decides on; the
   * install state among them is there for the caller's own checks, so the
   * row is read once. Start them only once nothing the caller writes before
   * the completion could change what they read.
   */
  startCompletionReads(eventId: string, task: { taskKind: string; taskId: string }): CompletionReads {
    const start = startRead(this.readStart(eventId));
    return {
      installState: startRead(start.then((s) => s.state)),
      earlier: startRead(start.then((s) => s.earlier)),
      fenced: startRead(this.fences.evidenceRecoveryPending()),
      ...this.startEventReads(task.taskKind, task.taskId, start),
    };
  }

  /** The event command of one completion and its cost (none when it cannot be computed). */
  private async eventCommand(request: CompletionRequest, started?: EventReads): Promise<{ statement: AtomicStatementInput; cost: Record<string, number> }> {
    const { intent, execution } = request;
    const digest = eventDigest(request.event);
    const reads =
      started && started.taskKind === execution.taskKind && started.taskId === intent.taskId ? started : this.startEventReads(execution.taskKind, intent.taskId);
    const context = await reads.context;
    const { tasks } = await reads.grants;
    const task = tasks.find((t) => t.grant.taskId === intent.taskId && t.grant.snapshotDigest === intent.snapshotDigest);
    const scopeJson = (await reads.snapshots).find((row) => row.snapshot_digest === intent.snapshotDigest)?.scope_json ?? null;
    if (task && scopeJson !== null) {
      compareExecutionScope({ taskKind: task.grant.taskKind, taskId: task.grant.taskId, scope: JSON.parse(scopeJson) as unknown }, execution);
    }
    const consumption: Record<string, number> = {};
    for (const row of await reads.consumption) {
      if (row.tenant_id === intent.owner.tenantId && row.device_id === intent.owner.deviceId && row.snapshot_digest === intent.snapshotDigest) {
        consumption[row.budget_line_id] = Number(row.consumed);
      }
    }
    const cost = eventCost(intent.eventType, request.facts);
    let preDecision: GrantVerdict;
    if (task && scopeJson === null) preDecision = { allow: false, reason: "wrong_task" };
    else if (cost === null) preDecision = { allow: false, reason: "budget_exhausted" };
    else preDecision = taskDecision(task?.grant ?? null, { ...intent, cost }, context.now, consumption);
    const statement = grantCommandStatement("event", intent.eventId, {
      owner: intent.owner,
      operatorId: request.operatorId,
      mode: context.mode,
      grantId: task?.grantId ?? "missing",
      taskKind: execution.taskKind,
      executionScope: execution.scope,
      taskId: intent.taskId,
      snapshotDigest: intent.snapshotDigest,
      eventDigest: digest,
      preDecision,
      cost: cost ?? {},
      clockHighWater: context.now ?? 0,
      wallHighWater: context.sample.wallMs >= 0 ? context.sample.wallMs : 0,
      resultJson: JSON.stringify(request.result ?? null),
    });
    return { statement, cost: cost ?? {} };
  }

  /** `reads`: the reads `startCompletionReads` started for this event. */
  async commitCompletion(request: CompletionRequest, reads?: CompletionReads): Promise<CompletionAnswer> {
    const digest = eventDigest(request.event);
    const earlier = await (reads?.earlier ?? this.readDecision(request.intent.eventId));
    if (earlier) {
      if (earlier.event_digest !== digest) throw new Error(ENGINE_TEXT.replayMismatch);
      return { decision: JSON.parse(earlier.decision_json) as GrantDecision, result: JSON.parse(earlier.result_json) as unknown, replay: true };
    }
    if (await (reads?.fenced ?? this.fences.evidenceRecoveryPending())) return { decision: FENCED, result: null, replay: false };
    const { statement } = await this.eventCommand(request, reads);
    if (request.wrapCommand) {
      const wrapped = request.wrapCommand(statement);
      await this.exec.run(wrapped.sql, wrapped.values);
    } else if (request.ownerStatements) {
      if (typeof this.exec.atomic !== "function") throw new Error(ENGINE_TEXT.transactionUnavailable);
      await this.exec.atomic([statement, ...request.ownerStatements]);
    } else {
      await this.exec.run(statement.sql, statement.values);
    }
    const row = await this.readDecision(request.intent.eventId);
    if (!row) throw new Error(ENGINE_TEXT.decisionMissing);
    return { decision: JSON.parse(row.decision_json) as GrantDecision, result: JSON.parse(row.result_json) as unknown, replay: false };
  }

  /**
   * Two completions and the owner's statements as one batch. `reads`: the
   * reads `startCompletionReads` started for the pair's task, which both
   * decisions share. Answers both decisions and the changes of each owner
   * statement (none when fenced).
   */
  async commitCompletionPair(input: {
    first: CompletionRequest;
    second: CompletionRequest;
    ownerStatements?: readonly AtomicStatementInput[];
    reads?: CompletionReads;
  }): Promise<{ first: GrantDecision; second: GrantDecision; result: unknown; ownerChanges: number[] }> {
    if (await (input.reads?.fenced ?? this.fences.evidenceRecoveryPending())) return { first: FENCED, second: FENCED, result: null, ownerChanges: [] };
    if (typeof this.exec.atomic !== "function") throw new Error(ENGINE_TEXT.transactionUnavailable);
    const a = await this.eventCommand(input.first, input.reads);
    const b = await this.eventCommand(input.second, input.reads);
    const ids = [input.first.intent.eventId, input.second.intent.eventId];
    const owner = input.first.intent.owner;
    const where: SqlValue[] = [owner.tenantId, owner.deviceId, input.first.execution.taskKind, input.first.intent.taskId, input.first.intent.snapshotDigest];
    const oneDenies = "EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id IN (?, ?) AND json_extract(d.decision_json, '$.allow') IS NOT 1)";
    const refund = (eventId: string, cost: Record<string, number>, preAllowed: boolean): AtomicStatementInput => ({
      sql: `UPDATE offline_grant_consumption
        SET consumed = consumed - (SELECT e.value FROM json_each(?) e WHERE e.key = offline_grant_consumption.budget_line_id)
        WHERE tenant_id = ? AND device_id = ? AND task_kind = ? AND task_id = ? AND snapshot_digest = ?
          AND budget_line_id IN (SELECT key FROM json_each(?))
          AND ? = 1 AND ${oneDenies}
          AND EXISTS (SELECT 1 FROM offline_grant_decisions d WHERE d.event_id = ? AND json_type(d.decision_json, '$.reason') = 'null')`,
      values: [JSON.stringify(cost), ...where, JSON.stringify(cost), preAllowed ? 1 : 0, ...ids, eventId],
    });
    const preAllowed = (statement: AtomicStatementInput) => (JSON.parse(String(statement.values![1])) as { preDecision: GrantVerdict }).preDecision.allow;
    const statements: AtomicStatementInput[] = [
      a.statement,
      b.statement,
      refund(ids[0]!, a.cost, preAllowed(a.statement)),
      refund(ids[1]!, b.cost, preAllowed(b.statement)),
      {
        sql: `DELETE FROM offline_grant_consumption
          WHERE tenant_id = ? AND device_id = ? AND task_kind = ? AND task_id = ? AND snapshot_digest = ? AND consumed = 0 AND ${oneDenies}`,
        values: [...where, ...ids],
      },
      {
        sql: `UPDATE offline_grant_decisions SET decision_json = json_object(
            'allow', json('false'),
            'reason', COALESCE((SELECT json_extract(d.decision_json, '$.reason') FROM offline_grant_decisions d
              WHERE d.event_id IN (?, ?) AND json_extract(d.decision_json, '$.allow') IS NOT 1 AND json_type(d.decision_json, '$.reason') = 'text'
              ORDER BY d.event_id = ? DESC LIMIT 1), 'budget_exhausted'),
            'mode', json_extract(decision_json, '$.mode'))
          WHERE event_id IN (?, ?) AND ${oneDenies}`,
        values: [...ids, ids[0]!, ...ids, ...ids],
      },
      ...(input.ownerStatements ?? []),
    ];
    const changes = await this.exec.atomic(statements);
    const [first, second] = await Promise.all([this.readDecision(ids[0]!), this.readDecision(ids[1]!)]);
    if (!first || !second) throw new Error(ENGINE_TEXT.pairMissing);
    return {
      first: JSON.parse(first.decision_json) as GrantDecision,
      second: JSON.parse(second.decision_json) as GrantDecision,
      result: input.first.result,
      ownerChanges: changes.slice(statements.length - (input.ownerStatements?.length ?? 0)),
    };
  }
}

export type TaskAdmission = { allow: true; observe: boolean } | { allow: false; reason: string };

export interface AdmitTaskWorkInput {
  engine: OfflineGrantEngine;
  execution: ExecutionScope | null;
  resuming: boolean;
  owner: GrantOwner;
  capability: string;
  taskId: string;
  eventType: string;
  generation: CredentialGeneration;
  refreshExecution?: () => Promise<ExecutionScope | null>;
}

/** May the operator enter this task: the device grant for new work, then the task grant with its admission. */
export async function admitTaskWork(input: AdmitTaskWorkInput): Promise<TaskAdmission> {
  const { engine } = input;
  const observed = async (): Promise<TaskAdmission> => ({ allow: true, observe: await engine.hasApprovedPolicy() });
  const refusal = async (reason: string): Promise<TaskAdmission> =>
    (await engine.installedMode()) === "strict" ? { allow: false, reason } : observed();
  if (!input.execution) return refusal("execution_unavailable");

  const attempt = async (execution: ExecutionScope): Promise<TaskAdmission> => {
    let observedDenial = false;
    if (!input.resuming) {
      const started = await engine.commitNewWork(
        {
          intent: { owner: input.owner, capability: input.capability, taskId: input.taskId, snapshotDigest: "start", eventId: crypto.randomUUID(), eventType: input.eventType },
          execution,
        },
        input.generation,
      );
      if (!started.allow) return { allow: false, reason: started.reason ?? "denied" };
      observedDenial = started.reason !== null;
    }
    const task = await engine.assessTaskWork({ owner: input.owner, capability: input.capability, eventType: input.eventType, execution });
    if (!task.allow) return { allow: false, reason: task.reason ?? "denied" };
    if (observedDenial || task.reason !== null) return observed();
    return { allow: true, observe: false };
  };

  try {
    return await attempt(input.execution);
  } catch {
    let fresh: ExecutionScope | null = null;
    try {
      fresh = input.refreshExecution ? await input.refreshExecution() : null;
    } catch {
      fresh = null;
    }
    if (!fresh) return refusal("execution_mismatch");
    try {
      return await attempt(fresh);
    } catch {
      return refusal("execution_mismatch");
    }
  }
}
