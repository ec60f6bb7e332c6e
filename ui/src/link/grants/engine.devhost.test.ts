// @vitest-environment node
// The grant engine and task admission on the real database, with grants
// issued by the real test server and the development host's test clock.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { downloadShiftBundle } from "../shiftBundle";
import { createStationApiClient, type StationApiClient } from "../api";
import { createCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock } from "../grantClock";
import { admitTaskWork, OfflineGrantEngine, type CompletionRequest } from "./engine";
import { readShiftExecutionScope, type ExecutionScope } from "./executionScope";
import { ensureTaskGrants, installOfflineGrantConfiguration, type GrantInstallContext } from "./install";
import type { GrantOwner } from "./schemas";
import { en } from "../../foundation/texts/en";
import { offlineGrantDenialText } from "./denialTexts";
import { isOfflineGrantDenied } from "./offlineGrantDenied";
import { runShiftGrantStep } from "./taskEntry";
import { EVIDENCE_RECOVERY_KEY, publishEvidenceRecovery } from "../replacement";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, SHIFT, stationInstallContext, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";

const dir = mkdtempSync(join(tmpdir(), "dorvane-grant-engine-"));
const clockFile = join(dir, "clock.json");
connectedDevhost(["--test-clock", clockFile]);
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const setClock = (value: unknown) => writeFileSync(clockFile, JSON.stringify(value));
const OTHER_BOOT = "0f0e0d0c-0b0a-4908-8706-050403020100";
const HOUR = 3_600_000;

const OPERATOR = "op-1";
const OWNER: GrantOwner = { tenantId: TENANT, deviceId: DEVICE, kind: "station", credentialEpoch: 1 };
const TASK = { taskKind: "shift", taskId: SHIFT } as const;

const TABLES = [
  ...GRANT_INSTALL_TABLES,
  "offline_grant_event_commands",
  "offline_grant_consumption",
  "offline_grant_decisions",
  "operators_mirror",
];

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let ctx: GrantInstallContext;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});

beforeEach(async () => {
  rmSync(clockFile, { force: true });
  await bo.control.reset(grantWorldSeed());
  await db.run("DELETE FROM offline_grant_event_evidence").catch(() => undefined);
  await emptyTables(db, TABLES);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(API_KEY);
  ctx = stationInstallContext(db, client, bo.url, generation);
  await downloadShiftBundle(client, db, SHIFT, generation);
});

const engine = () => new OfflineGrantEngine(db, { sampleClock: () => sampleGrantClock(invoke) });
const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
const policy = (mode: "observe" | "strict") => bo.control.grantIssuer.setPolicy(TENANT, { mode, revision: "policy-1" });

/** Online entry: configuration, then the task's grants. */
async function enterOnline(): Promise<{ resuming: boolean; execution: ExecutionScope }> {
  await installOfflineGrantConfiguration(ctx);
  const { resuming } = await ensureTaskGrants(ctx, TASK);
  return { resuming, execution: await readShiftExecutionScope(db, SHIFT) };
}

const admit = (execution: ExecutionScope | null, resuming: boolean, refreshExecution?: () => Promise<ExecutionScope | null>) =>
  admitTaskWork({
    engine: engine(),
    execution,
    resuming,
    owner: OWNER,
    capability: "shift.start.v1",
    taskId: SHIFT,
    eventType: "shift.scan.v1",
    generation,
    refreshExecution,
  });

describe("admitTaskWork", () => {
  it("admits the seeded shift online under strict grants with one admission", async () => {
    policy("strict");
    const { resuming, execution } = await enterOnline();
    expect(resuming).toBe(false);
    await expect(admit(execution, resuming)).resolves.toEqual({ allow: true, observe: false });
    expect(await count("offline_grant_task_admissions")).toBe(1);
    expect(await count("offline_grant_snapshots")).toBe(1);
  });

  it("lets an observe-mode station work observed when its task grant has expired", async () => {
    policy("observe");
    bo.control.grantIssuer.setWindows({ task: { startOffsetMs: -2 * HOUR, lengthMs: HOUR } });
    const { resuming, execution } = await enterOnline();
    await expect(admit(execution, resuming)).resolves.toEqual({ allow: true, observe: true });
    expect(await count("offline_grant_task_admissions")).toBe(0);
  });

  it.each([
    ["expired", { startOffsetMs: -2 * HOUR, lengthMs: HOUR }],
    ["not_yet_valid", { startOffsetMs: HOUR, lengthMs: HOUR }],
  ])("refuses a strict task grant that is %s", async (reason, window) => {
    policy("strict");
    bo.control.grantIssuer.setWindows({ task: window });
    const { resuming, execution } = await enterOnline();
    await expect(admit(execution, resuming)).resolves.toEqual({ allow: false, reason });
    expect(await count("offline_grant_task_admissions")).toBe(0);
  });

  it.each([
    ["the wall clock set 10 minutes back", { wallOffsetMs: -600_000 }],
    ["a new boot", { bootId: OTHER_BOOT }],
  ])("refuses a rejoin with the server away after %s, and admits it once the refresh anchors again", async (_name, clock) => {
    policy("strict");
    const online = await enterOnline();
    await expect(admit(online.execution, online.resuming)).resolves.toEqual({ allow: true, observe: false });

    setClock(clock);
    const faults = ["keyset", "configuration", "device", "tasks"].map((name) => bo.control.fault({ path: `/station/grants/v1/${name}`, status: 503 }));
    const away = await ensureTaskGrants(ctx, TASK);
    expect(away.resuming).toBe(true);
    await expect(admit(online.execution, true)).resolves.toEqual({ allow: false, reason: "clock_untrusted" });
    expect(await count("offline_grant_task_admissions")).toBe(1);

    faults.forEach((id) => bo.control.removeFault(id));
    await installOfflineGrantConfiguration(ctx);
    const anchor = (await db.all<{ server_ms: number }>("SELECT server_ms FROM offline_grant_clock"))[0]!;
    expect(Math.abs(anchor.server_ms - bo.control.now())).toBeLessThan(HOUR);
    const back = await ensureTaskGrants(ctx, TASK);
    await expect(admit(online.execution, back.resuming)).resolves.toEqual({ allow: true, observe: false });
  });

  it("refreshes a changed scope once, then refuses with execution_mismatch", async () => {
    policy("strict");
    const { resuming, execution } = await enterOnline();
    const changed = { ...execution, scope: { ...(execution.scope as object), templates: [] } };
    let refreshed = 0;
    const answer = await admit(changed, resuming, async () => {
      refreshed += 1;
      return changed;
    });
    expect(answer).toEqual({ allow: false, reason: "execution_mismatch" });
    expect(refreshed).toBe(1);
  });

  it("answers a scope that stays changed after its refresh as observed work in observe mode", async () => {
    policy("observe");
    const { resuming, execution } = await enterOnline();
    const changed = { ...execution, scope: { ...(execution.scope as object), templates: [] } };
    await expect(admit(changed, resuming, async () => changed)).resolves.toEqual({ allow: true, observe: true });
  });

  it("refuses without an execution scope", async () => {
    policy("strict");
    await enterOnline();
    await expect(admit(null, false)).resolves.toEqual({ allow: false, reason: "execution_unavailable" });
  });
});

describe("OfflineGrantEngine", () => {
  async function admitted() {
    policy("strict");
    const entered = await enterOnline();
    await admit(entered.execution, entered.resuming);
    const digest = (await db.all<{ d: string }>("SELECT snapshot_digest AS d FROM offline_grant_snapshots"))[0]!.d;
    return { execution: entered.execution, digest };
  }

  const scan = (execution: ExecutionScope, digest: string, eventId: string, raw = "code-1"): CompletionRequest => ({
    operatorId: OPERATOR,
    intent: { owner: OWNER, capability: "shift.start.v1", taskId: SHIFT, snapshotDigest: digest, eventId, eventType: "shift.scan.v1" },
    execution,
    event: { raw, shiftId: SHIFT },
    facts: { units: 1 },
    result: { stored: true },
  });

  it("answers a repeated completion as a replay and refuses a changed event under the same id", async () => {
    const { execution, digest } = await admitted();
    const first = await engine().commitCompletion(scan(execution, digest, "e-1"));
    expect(first).toEqual({ decision: { allow: true, reason: null, mode: "strict" }, result: { stored: true }, replay: false });
    const again = await engine().commitCompletion(scan(execution, digest, "e-1"));
    expect(again.replay).toBe(true);
    expect(await count("offline_grant_event_commands")).toBe(1);
    await expect(engine().commitCompletion(scan(execution, digest, "e-1", "code-2"))).rejects.toThrow("offline grant event replay mismatch");
  });

  it("denies both events of a pair whose second exceeds the budget and refunds the first", async () => {
    bo.control.grantIssuer.setBudget([
      { id: "shift.scan.v1:events", unit: "event", maximum: 10 },
      { id: "shift.scan.v1:units", unit: "unit", maximum: 1 },
    ]);
    const { execution, digest } = await admitted();
    const pair = await engine().commitCompletionPair({ first: scan(execution, digest, "p-1"), second: scan(execution, digest, "p-2", "code-2") });
    expect(pair.first).toMatchObject({ allow: false, reason: "budget_exhausted" });
    expect(pair.second).toMatchObject({ allow: false, reason: "budget_exhausted" });
    expect(await db.all("SELECT budget_line_id, consumed FROM offline_grant_consumption WHERE consumed > 0")).toEqual([]);
  });

  it("in strict mode lets new work start without a task grant and records no admission", async () => {
    policy("strict");
    await installOfflineGrantConfiguration(ctx);
    await ensureTaskGrants(ctx, TASK);
    await db.run("DELETE FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task'");
    const execution = await readShiftExecutionScope(db, SHIFT);
    const decision = await engine().commitNewWork(
      { intent: { owner: OWNER, capability: "shift.start.v1", taskId: SHIFT, snapshotDigest: "start", eventType: "shift.scan.v1" }, execution },
      generation,
    );
    expect(decision).toEqual({ allow: true, reason: null, mode: "strict" });
    expect(await count("offline_grant_task_admissions")).toBe(0);
  });

  it("in strict mode answers wrong_task for task work that was never admitted", async () => {
    policy("strict");
    const { execution } = await enterOnline();
    await expect(
      engine().assessTaskWork({ owner: OWNER, capability: "shift.start.v1", eventType: "shift.scan.v1", execution }),
    ).resolves.toEqual({ allow: false, reason: "wrong_task", mode: "strict" });
  });

  it("answers a fence as a strict missing_grant without reading grants", async () => {
    policy("strict");
    const { execution } = await enterOnline();
    const seen: string[] = [];
    const watched: StationDb = { ...db, all: (sql, values) => (seen.push(sql), db.all(sql, values)) };
    const fenced = new OfflineGrantEngine(watched, {
      sampleClock: () => sampleGrantClock(invoke),
      fences: { replacementInProgress: async () => true, evidenceRecoveryPending: async () => true },
    });
    const intent = { owner: OWNER, capability: "shift.start.v1" };
    await expect(fenced.assessNewWork(intent)).resolves.toEqual({ allow: false, reason: "missing_grant", mode: "strict" });
    await expect(fenced.commitNewWork({ intent, execution }, generation)).resolves.toEqual({ allow: false, reason: "missing_grant", mode: "strict" });
    await expect(
      fenced.assessTaskWork({ owner: OWNER, capability: "shift.start.v1", eventType: "shift.scan.v1", execution }),
    ).resolves.toEqual({ allow: false, reason: "missing_grant", mode: "strict" });
    expect(seen.filter((sql) => sql.includes("offline_grant_grants"))).toEqual([]);
  });
});

describe("execution scope readers", () => {
  it("reads a closed shift as stale even when its column holds a scope", async () => {
    await expect(readShiftExecutionScope(db, SHIFT)).resolves.toMatchObject({ taskKind: "shift", taskId: SHIFT });
    await db.run("UPDATE shift_mirror SET status = 'closed' WHERE id = ?", [SHIFT]);
    await expect(readShiftExecutionScope(db, SHIFT)).rejects.toThrow("offline grant active shift requires a fresh bundle");
  });

  it("reads a scope with one unknown member as stale", async () => {
    await db.run("UPDATE shift_mirror SET execution_scope_json = json_set(execution_scope_json, '$.shift.extra', 1) WHERE id = ?", [SHIFT]);
    await expect(readShiftExecutionScope(db, SHIFT)).rejects.toThrow("offline grant active shift requires a fresh bundle");
  });

  it("reads an inventory with an active snapshot but no manifest as stale", async () => {
    await db.run("DELETE FROM inventory_task_mirror WHERE inventory_id = 'inv-1'");
    await db.run(
      "INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id, active_combined_digest, active_content_digest) VALUES ('inv-1', 'I-1', 's', 'c', 'd')",
    );
    const { readInventoryExecutionScope } = await import("./executionScope");
    await expect(readInventoryExecutionScope(db, "inv-1")).rejects.toThrow("offline grant active inventory requires a fresh bundle");
    await db.run("DELETE FROM inventory_task_mirror WHERE inventory_id = 'inv-1'");
  });
});

describe("the grant step of entering a shift", () => {
  const text = (key: string) => key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown>)[part], en);
  const step = () =>
    runShiftGrantStep(
      { db, client, generation, tenantId: TENANT, deviceId: DEVICE, serverUrl: bo.url, isCurrent: () => true, sampleClock: () => sampleGrantClock(invoke) },
      SHIFT,
    );
  const refusalText = async () => {
    const error = await step().then(
      () => null,
      (err: unknown) => err,
    );
    if (!isOfflineGrantDenied(error)) throw new Error(`expected a grant refusal, got ${String(error)}`);
    return text(offlineGrantDenialText(error.reason));
  };

  it("online under strict grants installs the task grant and snapshot, records one admission and shows no notice", async () => {
    policy("strict");
    await expect(step()).resolves.toEqual({ notice: null });
    expect(await count("offline_grant_task_admissions")).toBe(1);
    expect(await count("offline_grant_snapshots")).toBe(1);
  });

  it("in observe mode with an unusable task grant shows the observation notice", async () => {
    policy("observe");
    bo.control.grantIssuer.setWindows({ task: { startOffsetMs: -2 * HOUR, lengthMs: HOUR } });
    const answer = await step();
    expect(text(answer!.notice!)).toBe("Offline permission could not be confirmed. Work continues in observation mode; connect and refresh when possible.");
  });

  it.each([
    ["expired", { startOffsetMs: -2 * HOUR, lengthMs: HOUR }],
    ["not yet valid", { startOffsetMs: HOUR, lengthMs: HOUR }],
  ])("refuses a strict task grant that is %s with the permission text", async (_name, window) => {
    policy("strict");
    bo.control.grantIssuer.setWindows({ task: window });
    await expect(refusalText()).resolves.toBe(
      "Offline permission for new production work is unavailable. Refresh the task while connected or open equipment setup for recovery.",
    );
    expect(await count("offline_grant_task_admissions")).toBe(0);
  });

  it("refuses a rejoin after a clock rollback with the server away with the clock text, and rejoins once the server is back", async () => {
    policy("strict");
    await step();
    setClock({ wallOffsetMs: -600_000 });
    const faults = ["keyset", "configuration", "device", "tasks"].map((name) => bo.control.fault({ path: `/station/grants/v1/${name}`, status: 503 }));
    await expect(refusalText()).resolves.toBe(
      "Offline time cannot be trusted after a restart or clock rollback. Connect and refresh before starting new production work.",
    );
    expect(await count("offline_grant_task_admissions")).toBe(1);
    faults.forEach((id) => bo.control.removeFault(id));
    await expect(step()).resolves.toEqual({ notice: null });
  });
});

describe("a pending evidence recovery", () => {
  const MARK = "fenced-owner-write";
  beforeEach(async () => {
    await db.run("DELETE FROM station_meta WHERE key IN (?, ?)", [EVIDENCE_RECOVERY_KEY, MARK]);
  });
  afterAll(async () => {
    await db.run("DELETE FROM station_meta WHERE key IN (?, ?)", [EVIDENCE_RECOVERY_KEY, MARK]);
  });

  // Strict grants installed and the shift admitted, then the device learns
  // it is being recovered: from here no decision may be written.
  async function recovering() {
    policy("strict");
    const entered = await enterOnline();
    await expect(admit(entered.execution, entered.resuming)).resolves.toEqual({ allow: true, observe: false });
    const digest = (await db.all<{ d: string }>("SELECT snapshot_digest AS d FROM offline_grant_snapshots"))[0]!.d;
    const recovery = bo.control.replacement.issueEvidenceRecovery(DEVICE, 1);
    await publishEvidenceRecovery(db, {
      deviceId: DEVICE, deviceName: "Station", tenantId: TENANT, organizationName: "Dairy", apiKey: API_KEY, serverUrl: bo.url, operators: [operator(OPERATOR)], recovery,
    });
    return { execution: entered.execution, digest };
  }

  const INVENTORY: ExecutionScope = { taskKind: "inventory", taskId: "inv-1", scope: {} };
  const ownerWrite = { sql: "INSERT INTO station_meta (key, value) VALUES (?, 'written')", values: [MARK] };
  const request = (execution: ExecutionScope, digest: string, eventId: string, eventType: string, capability: string): CompletionRequest => ({
    operatorId: OPERATOR,
    intent: { owner: OWNER, capability, taskId: execution.taskId, snapshotDigest: digest, eventId, eventType },
    execution,
    event: { eventId, eventType },
    facts: { units: 1 },
    result: { stored: true },
  });
  const shiftEvent = (s: { execution: ExecutionScope; digest: string }, id: string, type: string) => request(s.execution, s.digest, id, type, "shift.start.v1");
  const inventoryEvent = (id: string, type: string) => request(INVENTORY, "missing", id, type, "inventory.start.v1");
  const FENCED = { allow: false, reason: "missing_grant", mode: "strict" };

  it.each<[string, (s: { execution: ExecutionScope; digest: string }) => Promise<unknown[]>]>([
    ["a scan", async (s) => [(await engine().commitCompletion({ ...shiftEvent(s, "f-1", "shift.scan.v1"), ownerStatements: [ownerWrite] })).decision]],
    [
      "a scan whose reads were started before the caller's checks",
      async (s) => {
        const e = engine();
        const reads = e.startCompletionReads("f-2", TASK);
        return [(await e.commitCompletion({ ...shiftEvent(s, "f-2", "shift.scan.v1"), ownerStatements: [ownerWrite] }, reads)).decision];
      },
    ],
    ["an inventory's leave", async () => [(await engine().commitCompletion({ ...inventoryEvent("f-3#inventory.close.v1", "inventory.close.v1"), ownerStatements: [ownerWrite] })).decision]],
    [
      "a label's accept: its scan and its label",
      async (s) => {
        const pair = await engine().commitCompletionPair({
          first: shiftEvent(s, "f-4#shift.scan.v1", "shift.scan.v1"),
          second: shiftEvent(s, "f-4", "shift.label.prepare.v1"),
          ownerStatements: [ownerWrite],
        });
        expect(pair.result).toBeNull();
        return [pair.first, pair.second];
      },
    ],
    [
      "a repack's add and close",
      async () => {
        const pair = await engine().commitCompletionPair({
          first: inventoryEvent("f-5", "inventory.repack.v1"),
          second: inventoryEvent("f-5#inventory.box.close.v1", "inventory.box.close.v1"),
          ownerStatements: [ownerWrite],
        });
        expect(pair.result).toBeNull();
        return [pair.first, pair.second];
      },
    ],
  ])("answers %s as fenced and writes no decision nor the work", async (_what, complete) => {
    const s = await recovering();
    const decisions = await complete(s);
    expect(decisions).toEqual(decisions.map(() => FENCED));
    expect(await count("offline_grant_decisions")).toBe(0);
    expect(await count("offline_grant_event_commands")).toBe(0);
    expect(await count("offline_grant_consumption")).toBe(0);
    expect(await db.all("SELECT value FROM station_meta WHERE key = ?", [MARK])).toEqual([]);
  });
});
