// @vitest-environment node
// The offline-grant store's commands, admissions and event decisions on the
// real SQLite through the development host, after the schema was applied
// twice (the second run rebuilds what a start rebuilds).
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { finalDecision, type GrantMode, type GrantVerdict } from "../link/grants/decisions";
import type { TaskGrant } from "../link/grants/schemas";
import { grantCommandStatement } from "./grantCommands";
import {
  CLOCK,
  command,
  configurationPayload,
  consumed,
  decisionOf,
  DIGEST,
  deviceGrant,
  EXECUTION_SCOPE,
  eventPayload,
  floorReady,
  grantEntry,
  installed,
  installPayload,
  keyset,
  one,
  OWNER,
  resetGrantStore,
  SHIFT,
  SIGNED_SCOPE_JSON,
  SNAPSHOT,
  taskGrant,
} from "../../test/fixtures/store/grantStoreFixtures";
import { applyMigrations } from "./migrations";
import { createStationDb, type StationDb } from "./station-db";

connectedDevhost();
let db: StationDb;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  await applyMigrations(db);
});
beforeEach(async () => resetGrantStore(db));

const count = async (table: string) => (await one<{ n: number }>(db, `SELECT COUNT(*) AS n FROM ${table}`))!.n;
const installState = () => one(db, "SELECT tenant_id, device_id, owner_kind, credential_epoch, request_sequence, mode FROM offline_grant_install_state");
const clock = () => one(db, "SELECT server_ms, monotonic_ms, boot_id, high_water_ms, wall_high_water_ms FROM offline_grant_clock");
const grantIds = async () => (await db.all<{ grant_id: string }>("SELECT grant_id FROM offline_grant_grants ORDER BY grant_id")).map((r) => r.grant_id);

describe("keyset, configuration and install commands", () => {
  it("refuses a keyset command older than the newest one and applies a newer one", async () => {
    await command(db, "keyset", 7, keyset("r-7"));
    await expect(command(db, "keyset", 5, keyset("r-5"))).rejects.toThrow("OFFLINE_GRANT_STALE_KEYSET");
    await command(db, "keyset", 8, keyset("r-8"));
    expect(await db.all("SELECT origin, revision FROM offline_grant_keysets")).toEqual([{ origin: "https://mes.example", revision: "r-8" }]);
    expect(await count("offline_grant_keyset_commands")).toBe(2);
  });

  it("stores a revision holding a lone surrogate escape and reads it back", async () => {
    await command(db, "keyset", 1, keyset("r-\ud800"));
    const row = await one<{ revision: string }>(db, "SELECT revision FROM offline_grant_keysets");
    expect(typeof row!.revision).toBe("string");
    expect(row!.revision.startsWith("r-")).toBe(true);
  });

  it("refuses an install at the installed sequence and one for a lower epoch", async () => {
    await installed(db);
    await expect(command(db, "install", 2, installPayload())).rejects.toThrow(/UNIQUE constraint failed: offline_grant_install_commands/);
    await command(db, "configuration", 3, configurationPayload());
    await expect(command(db, "install", 3, installPayload())).rejects.toThrow("OFFLINE_GRANT_STALE_INSTALL");
    await expect(command(db, "install", 4, installPayload({ owner: { ...OWNER, credentialEpoch: 4 } }))).rejects.toThrow(
      "OFFLINE_GRANT_STALE_EPOCH",
    );
    expect(await installState()).toMatchObject({ credential_epoch: 5, request_sequence: 3 });
  });

  it("applies another owner's install at a lower epoch, and still refuses the same owner's", async () => {
    await installed(db);
    const other = { tenantId: "t-2", deviceId: "d-9", kind: "station", credentialEpoch: 1 };
    await command(db, "install", 3, installPayload({ owner: other, mode: "observe" }));
    expect(await installState()).toEqual({ tenant_id: "t-2", device_id: "d-9", owner_kind: "station", credential_epoch: 1, request_sequence: 3, mode: "observe" });
    // The same tenant and device as another kind is another owner too.
    await command(db, "install", 4, installPayload({ owner: { ...OWNER, kind: "kiosk", credentialEpoch: 1 } }));
    expect(await installState()).toMatchObject({ tenant_id: "t-1", owner_kind: "kiosk", credential_epoch: 1, request_sequence: 4 });
    await expect(command(db, "install", 5, installPayload({ owner: { ...OWNER, kind: "kiosk", credentialEpoch: 0 } }))).rejects.toThrow(
      "OFFLINE_GRANT_STALE_INSTALL",
    );
    await command(db, "install", 6, installPayload({ owner: { ...OWNER, kind: "kiosk", credentialEpoch: 3 } }));
    await expect(command(db, "install", 7, installPayload({ owner: { ...OWNER, kind: "kiosk", credentialEpoch: 2 } }))).rejects.toThrow(
      "OFFLINE_GRANT_STALE_EPOCH",
    );
    expect(await installState()).toMatchObject({ owner_kind: "kiosk", credential_epoch: 3, request_sequence: 6 });
  });

  it("refuses a stored grant id with other token text and leaves nothing of the install", async () => {
    await installed(db);
    const before = await db.all("SELECT * FROM offline_grant_grants ORDER BY grant_id");
    const colliding = installPayload({
      keyset: keyset("r-2"),
      grants: [grantEntry(taskGrant({ grantId: "task-2" })), grantEntry(deviceGrant(), "k1", "compact.other")],
      snapshots: [{ ...SNAPSHOT, snapshotDigest: "sd-2" }],
      clock: { ...CLOCK, serverMs: 20_000 },
    });
    await expect(command(db, "install", 3, colliding)).rejects.toThrow("OFFLINE_GRANT_ID_COLLISION");
    expect(await db.all("SELECT * FROM offline_grant_grants ORDER BY grant_id")).toEqual(before);
    expect(await installState()).toMatchObject({ request_sequence: 2 });
    expect(await one(db, "SELECT revision FROM offline_grant_keysets")).toEqual({ revision: "r-1" });
    expect(await count("offline_grant_snapshots")).toBe(1);
    expect(await clock()).toMatchObject({ server_ms: 10_000 });
    expect(await count("offline_grant_install_commands")).toBe(1);
  });

  it("keeps a reinstalled grant with the same text and refuses a snapshot key with another canonical text", async () => {
    await installed(db);
    await command(db, "install", 3, installPayload());
    expect(await one(db, "SELECT installed_sequence FROM offline_grant_grants WHERE grant_id = 'task-1'")).toEqual({ installed_sequence: 2 });
    await expect(command(db, "install", 4, installPayload({ snapshots: [{ ...SNAPSHOT, canonical: "other" }] }))).rejects.toThrow(
      "OFFLINE_GRANT_SNAPSHOT_COLLISION",
    );
  });

  it("deletes the grants of a retired key at once, also those installed earlier, and installs none signed with it", async () => {
    await installed(db, "strict", { grants: [grantEntry(deviceGrant(), "k2"), grantEntry(taskGrant())] });
    expect(await grantIds()).toEqual(["device-1", "task-1"]);
    await command(db, "keyset", 1, keyset("r-2", ["k1"]));
    expect(await grantIds()).toEqual(["device-1"]);
    expect(await one(db, "SELECT kid, retired_sequence FROM offline_grant_retired_kids")).toEqual({ kid: "k1", retired_sequence: 1 });
    await command(db, "install", 3, installPayload({ keyset: keyset("r-3", ["k1"]) }));
    expect(await grantIds()).toEqual(["device-1"]);
  });

  it("keeps the stored mode while the policy revision is null", async () => {
    await command(db, "configuration", 1, configurationPayload({ mode: "observe", policyRevision: null }));
    expect(await one(db, "SELECT mode, policy_revision FROM offline_grant_configuration")).toEqual({ mode: "observe", policy_revision: null });
    await command(db, "configuration", 2, configurationPayload({ mode: "strict", policyRevision: "p-1" }));
    await command(db, "configuration", 3, configurationPayload({ mode: "observe", policyRevision: null }));
    expect(await one(db, "SELECT mode, request_sequence FROM offline_grant_configuration")).toEqual({ mode: "strict", request_sequence: 3 });
    expect(await installState()).toMatchObject({ mode: "strict", request_sequence: 3 });
    await expect(command(db, "configuration", 2, configurationPayload())).rejects.toThrow(/UNIQUE constraint failed/);
    await command(db, "configuration", 5, configurationPayload());
    await expect(command(db, "configuration", 4, configurationPayload())).rejects.toThrow("OFFLINE_GRANT_STALE_CONFIGURATION");
  });

  it("anchors the clock from a configuration of the installed owner, with the high-water mark never going down", async () => {
    await installed(db);
    expect(await clock()).toEqual({ server_ms: 10_000, monotonic_ms: 500, boot_id: "boot-1", high_water_ms: 10_000, wall_high_water_ms: 50_000 });
    await command(db, "configuration", 3, configurationPayload({ serverTime: 30_000, clock: { monotonicMs: 10, bootId: "boot-2", wallMs: 60_000 } }));
    expect(await clock()).toEqual({ server_ms: 30_000, monotonic_ms: 10, boot_id: "boot-2", high_water_ms: 30_000, wall_high_water_ms: 60_000 });
    await command(db, "install", 4, installPayload({ clock: { ...CLOCK, serverMs: 9_000 } }));
    expect(await clock()).toMatchObject({ server_ms: 9_000, high_water_ms: 30_000 });
  });

  it("applies another owner's configuration at a lower epoch, and refuses the same owner's", async () => {
    await command(db, "configuration", 1, configurationPayload());
    await expect(command(db, "configuration", 2, configurationPayload({ owner: { ...OWNER, credentialEpoch: 4 } }))).rejects.toThrow(
      "OFFLINE_GRANT_STALE_EPOCH",
    );
    const other = { tenantId: "t-2", deviceId: "d-9", kind: "station", credentialEpoch: 1 };
    await command(db, "configuration", 3, configurationPayload({ owner: other, mode: "observe" }));
    expect(await one(db, "SELECT tenant_id, device_id, credential_epoch, mode, request_sequence FROM offline_grant_configuration")).toEqual({
      tenant_id: "t-2",
      device_id: "d-9",
      credential_epoch: 1,
      mode: "observe",
      request_sequence: 3,
    });
    // The install state of the earlier owner is not taken over by a configuration.
    expect(await installState()).toMatchObject({ tenant_id: "t-1", credential_epoch: 5 });
  });

  it.each<[string, "keyset" | "configuration" | "install", unknown, RegExp]>([
    ["text that is not JSON", "install", "{", /CHECK constraint failed/],
    ["JSON nested past the parser's depth", "install", "[".repeat(50_000) + "]".repeat(50_000), /CHECK constraint failed/],
    ["an epoch given as text", "install", installPayload({ owner: { ...OWNER, credentialEpoch: "5" } }), /OFFLINE_GRANT_STALE_INSTALL/],
    ["grants that are not a list", "install", installPayload({ grants: { a: 1 } }), /OFFLINE_GRANT_STALE_INSTALL/],
    ["a grant whose payload is not JSON", "install", installPayload({ grants: [{ ...grantEntry(taskGrant()), json: "{" }] }), /OFFLINE_GRANT_STALE_INSTALL/],
    ["a clock time given as text", "install", installPayload({ clock: { ...CLOCK, serverMs: "10000" } }), /OFFLINE_GRANT_STALE_INSTALL/],
    ["a JSON array", "install", [], /OFFLINE_GRANT_STALE_INSTALL/],
    ["retired kids that are numbers", "keyset", { ...keyset("r"), retiredKids: [1] }, /OFFLINE_GRANT_STALE_KEYSET/],
    ["a keyset that is not JSON text", "keyset", { ...keyset("r"), json: "{" }, /OFFLINE_GRANT_STALE_KEYSET/],
    ["a mode outside the two", "configuration", configurationPayload({ mode: "open" }), /OFFLINE_GRANT_STALE_CONFIGURATION/],
    ["a policy revision that is a number", "configuration", configurationPayload({ policyRevision: 3 }), /OFFLINE_GRANT_STALE_CONFIGURATION/],
    ["an owner without tenant", "configuration", configurationPayload({ owner: { ...OWNER, tenantId: null } }), /OFFLINE_GRANT_STALE_CONFIGURATION/],
  ])("refuses a command with %s and keeps nothing of it", async (_, kind, payload, expected) => {
    await expect(command(db, kind, 9, payload)).rejects.toThrow(expected);
    for (const table of ["offline_grant_install_state", "offline_grant_configuration", "offline_grant_keysets", "offline_grant_grants"]) {
      expect(await count(table), table).toBe(0);
    }
  });
});

describe("task admission", () => {
  // Sample 2 000 ms after the anchor: the trusted time is 12 000.
  const SAMPLE = { bootId: "boot-1", monotonicMs: 2_500, wallMs: 50_010 };
  const READ_CLOCK = { serverMs: 10_000, monotonicMs: 500, bootId: "boot-1", highWaterMs: 10_000, wallHighWaterMs: 50_000 };
  const admission = (change: Record<string, unknown> = {}) => ({
    owner: OWNER,
    mode: "strict",
    capability: "shift.start.v1",
    eventType: "shift.scan.v1",
    taskKind: "shift",
    taskId: SHIFT,
    snapshotDigest: DIGEST,
    signedScopeJson: SIGNED_SCOPE_JSON,
    executionScope: EXECUTION_SCOPE,
    admittedAt: 12_000,
    clock: READ_CLOCK,
    sample: SAMPLE,
    ...change,
  });

  interface Case {
    payload?: Record<string, unknown>;
    grants?: unknown[];
    mode?: "strict" | "observe";
    setup?: string;
  }
  const grants = (device: Record<string, unknown> | null, task: Record<string, unknown> = {}) => [
    ...(device ? [grantEntry(deviceGrant(device))] : []),
    grantEntry(taskGrant(task)),
  ];
  const STALE_OWNER = "OFFLINE_GRANT_STALE_OWNER";
  const STALE_TASK = "OFFLINE_GRANT_STALE_TASK";
  const CHANGED = "OFFLINE_GRANT_EXECUTION_CHANGED";
  const CLOCK_CHANGED = "OFFLINE_GRANT_CLOCK_CHANGED";
  const DENIED = "OFFLINE_GRANT_NEW_WORK_DENIED";

  it.each<[string, Case, string | null]>([
    ["everything in order", {}, null],
    ["observe mode", { mode: "observe" }, STALE_OWNER],
    ["another epoch", { payload: { owner: { ...OWNER, credentialEpoch: 6 } } }, STALE_OWNER],
    ["an epoch given as text", { payload: { owner: { ...OWNER, credentialEpoch: "5" } } }, STALE_OWNER],
    ["a mode that is not the installed one", { payload: { mode: "observe" } }, STALE_OWNER],
    ["another scope text", { payload: { signedScopeJson: SIGNED_SCOPE_JSON + " " } }, STALE_TASK],
    ["another snapshot digest", { payload: { snapshotDigest: "sd-9" } }, STALE_TASK],
    ["an event type the grant lacks", { payload: { eventType: "shift.close.v1" } }, STALE_TASK],
    ["another task's capability", { payload: { capability: "inventory.start.v1" } }, STALE_TASK],
    ["the task window opening at that time", { grants: grants({}, { notBefore: 12_000 }) }, null],
    ["the task window opening 1 ms later", { grants: grants({}, { notBefore: 12_001 }) }, STALE_TASK],
    ["the task window closing at that time", { grants: grants({}, { completeNotAfter: 12_000 }) }, STALE_TASK],
    ["a time given as text", { payload: { admittedAt: "12000" } }, STALE_TASK],
    ["a shift that is not active", { setup: `UPDATE shift_mirror SET status = 'closed'` }, CHANGED],
    ["a changed execution scope", { payload: { executionScope: { ...EXECUTION_SCOPE, lineId: "l-2" } } }, CHANGED],
    ["a read server time off by 1", { payload: { clock: { ...READ_CLOCK, serverMs: 10_001 } } }, CLOCK_CHANGED],
    ["a read monotonic anchor off by 1", { payload: { clock: { ...READ_CLOCK, monotonicMs: 501 } } }, CLOCK_CHANGED],
    ["a read boot id of another boot", { payload: { clock: { ...READ_CLOCK, bootId: "boot-2" } } }, CLOCK_CHANGED],
    ["a read high-water mark off by 1", { payload: { clock: { ...READ_CLOCK, highWaterMs: 10_001 } } }, CLOCK_CHANGED],
    ["a read wall mark off by 1", { payload: { clock: { ...READ_CLOCK, wallHighWaterMs: 49_999 } } }, CLOCK_CHANGED],
    ["no clock read", { payload: { clock: null } }, CLOCK_CHANGED],
    ["a sample from another boot", { payload: { sample: { ...SAMPLE, bootId: "boot-2" } } }, CLOCK_CHANGED],
    ["a monotonic clock gone back", { payload: { sample: { ...SAMPLE, monotonicMs: 499 }, admittedAt: 9_999 } }, CLOCK_CHANGED],
    ["a wall clock gone back by 1 ms", { payload: { sample: { ...SAMPLE, wallMs: 49_999 } } }, CLOCK_CHANGED],
    ["an admission time 1 ms late", { payload: { admittedAt: 12_001 } }, CLOCK_CHANGED],
    ["an admission time 1 ms early", { payload: { admittedAt: 11_999 } }, CLOCK_CHANGED],
    [
      "an admission time below the high-water mark",
      { setup: "UPDATE offline_grant_clock SET high_water_ms = 12001", payload: { clock: { ...READ_CLOCK, highWaterMs: 12_001 } } },
      CLOCK_CHANGED,
    ],
    ["no device grant", { grants: grants(null) }, DENIED],
    ["a device grant without the capability", { grants: grants({ capabilities: ["inventory.start.v1"] }) }, DENIED],
    ["a device grant of another epoch", { grants: [grantEntry(deviceGrant({}, { ...OWNER, credentialEpoch: 4 })), grantEntry(taskGrant())] }, DENIED],
    ["a device window opening at that time", { grants: grants({ notBefore: 12_000 }) }, null],
    ["a device window closing at that time", { grants: grants({ startNotAfter: 12_000 }) }, DENIED],
  ])("%s", async (_, c, refusal) => {
    await floorReady(db);
    await installed(db, c.mode ?? "strict", c.grants ? { grants: c.grants } : {});
    if (c.setup) await db.run(c.setup);
    const attempt = command(db, "admission", "a-1", admission(c.payload));
    if (refusal) {
      await expect(attempt).rejects.toThrow(refusal);
      expect(await count("offline_grant_task_admissions")).toBe(0);
      return;
    }
    await attempt;
    expect(await db.all("SELECT task_kind, task_id, snapshot_digest, admitted_at FROM offline_grant_task_admissions")).toEqual([
      { task_kind: "shift", task_id: SHIFT, snapshot_digest: DIGEST, admitted_at: 12_000 },
    ]);
  });

  it("raises both marks of the clock with one admission, and keeps the first admission", async () => {
    await floorReady(db);
    await installed(db);
    await command(db, "admission", "a-1", admission());
    expect(await clock()).toMatchObject({ high_water_ms: 12_000, wall_high_water_ms: 50_010 });
    const later = { sample: { ...SAMPLE, monotonicMs: 3_500, wallMs: 50_020 }, admittedAt: 13_000, clock: { ...READ_CLOCK, highWaterMs: 12_000, wallHighWaterMs: 50_010 } };
    await command(db, "admission", "a-2", admission(later));
    expect(await one(db, "SELECT admitted_at FROM offline_grant_task_admissions")).toEqual({ admitted_at: 12_000 });
    expect(await clock()).toMatchObject({ high_water_ms: 13_000, wall_high_water_ms: 50_020 });
  });
});

describe("event decisions", () => {
  beforeEach(async () => {
    await floorReady(db);
  });

  it.each<[string, string, Record<string, unknown>, string]>([
    ["an inactive operator", "UPDATE operators_mirror SET active = 0", {}, "OFFLINE_GRANT_OPERATOR_UNAUTHORIZED"],
    ["an operator only in the hidden roster slot", "INSERT INTO operators_mirror_b SELECT * FROM operators_mirror; DELETE FROM operators_mirror", {}, "OFFLINE_GRANT_OPERATOR_UNAUTHORIZED"],
    ["a blocked roster", "INSERT INTO station_meta (key, value) VALUES ('operators_blocked', '1')", {}, "OFFLINE_GRANT_OPERATOR_UNAUTHORIZED"],
    ["an operator id that is a number", "SELECT 1", { operatorId: 1 }, "OFFLINE_GRANT_OPERATOR_UNAUTHORIZED"],
    ["a changed execution scope", "SELECT 1", { executionScope: { ...EXECUTION_SCOPE, productId: "p-2" } }, "OFFLINE_GRANT_EXECUTION_CHANGED"],
    ["a closed shift", "UPDATE shift_mirror SET status = 'closed'", {}, "OFFLINE_GRANT_EXECUTION_CHANGED"],
    ["an inventory that is not here", "SELECT 1", { taskKind: "inventory" }, "OFFLINE_GRANT_EXECUTION_CHANGED"],
    ["another owner", "SELECT 1", { owner: { ...OWNER, deviceId: "d-2" } }, "OFFLINE_GRANT_STALE_OWNER"],
    ["another mode", "SELECT 1", { mode: "observe" }, "OFFLINE_GRANT_STALE_OWNER"],
    ["a result that is not JSON text", "SELECT 1", { resultJson: "{" }, "OFFLINE_GRANT_STALE_OWNER"],
    ["no event digest", "SELECT 1", { eventDigest: undefined }, "OFFLINE_GRANT_STALE_OWNER"],
  ])("refuses an event with %s and records nothing", async (_, setup, change, refusal) => {
    await installed(db);
    await db.run(setup);
    await expect(command(db, "event", "e-1", eventPayload(change))).rejects.toThrow(refusal);
    expect(await count("offline_grant_decisions")).toBe(0);
    expect(await count("offline_grant_event_evidence")).toBe(0);
  });

  it("decides against an inventory's active snapshot", async () => {
    await installed(db);
    const scope = { snapshotId: "snap-1", combinedDigest: "cd", contentDigest: "ct", manifest: { a: [1, 2] } };
    await db.run(
      `INSERT INTO inventory_task_mirror (inventory_id, inventory_number, active_snapshot_id, active_combined_digest, active_content_digest, active_manifest_json)
       VALUES ('inv-1', 'N1', 'snap-1', 'cd', 'ct', '{ "a": [1, 2] }')`,
    );
    const inventory = { taskKind: "inventory", taskId: "inv-1", executionScope: scope, cost: {} };
    await command(db, "event", "e-1", eventPayload(inventory));
    await expect(command(db, "event", "e-2", eventPayload({ ...inventory, executionScope: { ...scope, contentDigest: "x" } }))).rejects.toThrow(
      "OFFLINE_GRANT_EXECUTION_CHANGED",
    );
  });

  it("refuses one event id twice: by its key, and by its decision when the command row is gone", async () => {
    await installed(db);
    await command(db, "event", "e-1", eventPayload());
    await expect(command(db, "event", "e-1", eventPayload())).rejects.toThrow(/UNIQUE constraint failed: offline_grant_event_commands\.event_id/);
    await db.run("DELETE FROM offline_grant_event_commands");
    await expect(command(db, "event", "e-1", eventPayload())).rejects.toThrow("OFFLINE_GRANT_EVENT_REPLAY");
    expect(await consumed(db, "shift.scan.v1:events")).toBe(1);
  });

  const UNITS = "shift.scan.v1:units";
  const spend = (amount: number) =>
    db.run(
      `INSERT INTO offline_grant_consumption (tenant_id, device_id, credential_epoch, task_kind, task_id, snapshot_digest, budget_line_id, consumed)
       VALUES ('t-1', 'd-1', 5, 'shift', ?, ?, ?, ?)`,
      [SHIFT, DIGEST, UNITS, amount],
    );

  it("consumes the last unit of a budget once, and records the next event as exhausted without consuming", async () => {
    await installed(db);
    await spend(9);
    await command(db, "event", "e-1", eventPayload({ cost: { [UNITS]: 1 } }));
    expect(await decisionOf(db, "e-1")).toEqual({ allow: true, reason: null, mode: "strict" });
    expect(await consumed(db, UNITS)).toBe(10);
    expect(await clock()).toMatchObject({ high_water_ms: 12_000, wall_high_water_ms: 50_010 });
    await command(db, "event", "e-2", eventPayload({ cost: { [UNITS]: 1 }, clockHighWater: 13_000 }));
    expect(await decisionOf(db, "e-2")).toEqual({ allow: false, reason: "budget_exhausted", mode: "strict" });
    expect(await consumed(db, UNITS)).toBe(10);
    expect(await clock()).toMatchObject({ high_water_ms: 12_000 });
  });

  it("records an exhausted budget in observe mode as allowed with its reason", async () => {
    await installed(db, "observe");
    await spend(10);
    await command(db, "event", "e-1", eventPayload({ mode: "observe", cost: { [UNITS]: 1 } }));
    expect(await decisionOf(db, "e-1")).toEqual({ allow: true, reason: "budget_exhausted", mode: "observe" });
    expect(await consumed(db, UNITS)).toBe(10);
  });

  it("orders two events racing for the last unit on two connections: one consumes it", async () => {
    await installed(db);
    await spend(9);
    const first = grantCommandStatement("event", "e-1", eventPayload({ cost: { [UNITS]: 1 } }));
    const second = grantCommandStatement("event", "e-2", eventPayload({ cost: { [UNITS]: 1 } }));
    await Promise.all([db.run(first.sql, first.values), db.atomic([second])]);
    const decisions = [await decisionOf(db, "e-1"), await decisionOf(db, "e-2")];
    expect(decisions.filter((d) => d?.allow).length).toBe(1);
    expect(decisions.filter((d) => d?.reason === "budget_exhausted").length).toBe(1);
    expect(await consumed(db, UNITS)).toBe(10);
  });

  // The store's decision must be the reference rule's, for the same
  // pre-decision, cost, consumption and mode.
  const reference = taskGrant() as unknown as TaskGrant;
  interface Agreement {
    pre: GrantVerdict;
    cost: unknown;
    used?: number;
    mode?: GrantMode;
    grantId?: string;
  }
  it.each<[string, Agreement]>([
    ["an allowed event with room", { pre: { allow: true, reason: null }, cost: { [UNITS]: 1 }, used: 9 }],
    ["a cost of 2 with room for 1", { pre: { allow: true, reason: null }, cost: { [UNITS]: 2 }, used: 9 }],
    ["a cost equal to the whole budget", { pre: { allow: true, reason: null }, cost: { [UNITS]: 10 } }],
    ["a consumed line already over its maximum", { pre: { allow: true, reason: null }, cost: { [UNITS]: 0 }, used: 11 }],
    ["a cost line the budget lacks", { pre: { allow: true, reason: null }, cost: { "shift.close.v1:events": 1 } }],
    ["a negative cost", { pre: { allow: true, reason: null }, cost: { [UNITS]: -1 } }],
    ["a fractional cost", { pre: { allow: true, reason: null }, cost: { [UNITS]: 0.5 } }],
    ["a cost given as text", { pre: { allow: true, reason: null }, cost: { [UNITS]: "1" } }],
    ["a cost that is not an object", { pre: { allow: true, reason: null }, cost: 1 }],
    ["an empty cost", { pre: { allow: true, reason: null }, cost: {} }],
    ["a denied pre-decision", { pre: { allow: false, reason: "expired" }, cost: { [UNITS]: 1 } }],
    ["a denied pre-decision without reason", { pre: { allow: false, reason: null }, cost: { [UNITS]: 1 } }],
    ["a missing grant", { pre: { allow: true, reason: null }, cost: { [UNITS]: 1 }, grantId: "missing" }],
    ["a grant id that is not stored", { pre: { allow: true, reason: null }, cost: { [UNITS]: 1 }, grantId: "task-9" }],
    ["observe mode with room", { pre: { allow: true, reason: null }, cost: { [UNITS]: 1 }, mode: "observe" }],
    ["observe mode without room", { pre: { allow: true, reason: null }, cost: { [UNITS]: 2 }, used: 9, mode: "observe" }],
    ["observe mode with a denial", { pre: { allow: false, reason: "missing_grant" }, cost: {}, mode: "observe" }],
  ])("agrees with the reference rule: %s", async (_, c) => {
    const mode = c.mode ?? "strict";
    await installed(db, mode);
    if (c.used !== undefined) await spend(c.used);
    await command(db, "event", "e-1", eventPayload({ mode, preDecision: c.pre, cost: c.cost, grantId: c.grantId ?? "task-1" }));
    const grant = (c.grantId ?? "task-1") === "task-1" ? reference : null;
    const expected = finalDecision(c.pre, grant, c.cost as never, c.used !== undefined ? { [UNITS]: c.used } : {}, mode);
    expect(await decisionOf(db, "e-1")).toEqual({ allow: expected.allow, reason: expected.reason, mode });
    const charged = expected.commits ? ((c.cost as Record<string, number>)[UNITS] ?? 0) : 0;
    expect(await consumed(db, UNITS)).toBe(c.used === undefined && charged === 0 ? undefined : (c.used ?? 0) + charged);
  });

  it("counts a cost that names one line twice as exhausted, so it cannot slip past the budget", async () => {
    await installed(db);
    await spend(9);
    const text = JSON.stringify(eventPayload({ cost: { [UNITS]: 1 } })).replace(`"${UNITS}":1`, `"${UNITS}":1,"${UNITS}":1`);
    await command(db, "event", "e-1", text);
    expect(await decisionOf(db, "e-1")).toEqual({ allow: false, reason: "budget_exhausted", mode: "strict" });
    expect(await consumed(db, UNITS)).toBe(9);
  });

  it("keeps a task's consumption across a new credential epoch", async () => {
    await installed(db);
    await command(db, "event", "e-1", eventPayload({ cost: { [UNITS]: 4 } }));
    const next = { ...OWNER, credentialEpoch: 6 };
    await command(db, "configuration", 3, configurationPayload({ owner: next }));
    await command(db, "install", 4, installPayload({ owner: next, grants: [grantEntry(taskGrant({ grantId: "task-6" }, next))] }));
    await command(db, "event", "e-2", eventPayload({ owner: next, grantId: "task-6", cost: { [UNITS]: 7 } }));
    expect(await decisionOf(db, "e-2")).toEqual({ allow: false, reason: "budget_exhausted", mode: "strict" });
    await command(db, "event", "e-3", eventPayload({ owner: next, grantId: "task-6", cost: { [UNITS]: 6 } }));
    expect(await one(db, "SELECT credential_epoch, consumed FROM offline_grant_consumption WHERE budget_line_id = ?", [UNITS])).toEqual({
      credential_epoch: 6,
      consumed: 10,
    });
  });
});

describe("device recovery", () => {
  it("deletes the install state and the clock anchor when sealing starts, and cancels pending readiness reports", async () => {
    await installed(db);
    await db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, 'm', '{\"o\":1}', 'active', 'h1')");
    const report = "INSERT INTO offline_grant_readiness_outbox (request_id, state_key, body_json, credential_ownership, acknowledged_at) VALUES (?, ?, '{}', 'h1', ?)";
    await db.run(report, ["r-1", "s-1", null]);
    await db.run(report, ["r-2", "s-2", "2030-01-01T00:00:00Z"]);
    await db.run("UPDATE station_device_recovery SET phase = 'restoring'");
    expect(await count("offline_grant_install_state")).toBe(1);
    await db.run("UPDATE station_device_recovery SET phase = 'sealing'");
    expect(await count("offline_grant_install_state")).toBe(0);
    expect(await count("offline_grant_clock")).toBe(0);
    expect(await count("offline_grant_configuration")).toBe(1);
    const rows = await db.all<{ request_id: string; cancelled_at: string | null }>(
      "SELECT request_id, cancelled_at FROM offline_grant_readiness_outbox ORDER BY request_id",
    );
    expect(rows[0]!.cancelled_at).not.toBeNull();
    expect(rows[1]!.cancelled_at).toBeNull();
    expect(await db.all("SELECT credential_hash FROM station_device_owners")).toEqual([{ credential_hash: "h1" }]);
  });
});
