// Small fixtures of the offline-grant store tests: one owner, its keyset, a
// device and a task grant for shift "shift-1", the task's frozen snapshot,
// the commands that install them, and a reset of every table they touch.
import { migrationStatements } from "./schema/statement-list";
import { grantCommandStatement, type GrantCommandKind } from "./grantCommands";
import type { StationDb } from "./station-db";

export const OWNER = { tenantId: "t-1", deviceId: "d-1", kind: "station", credentialEpoch: 5 } as const;
export type Owner = { tenantId: string; deviceId: string; kind: string; credentialEpoch: number };
export const ORIGIN = "https://mes.example";
export const SHIFT = "shift-1";
export const DIGEST = "sd-1";
export const OPERATOR = "op-1";

export const EXECUTION_SCOPE = { shiftId: SHIFT, productId: "p-1", lineId: "l-1" };
export const SIGNED_SCOPE_JSON = JSON.stringify({ taskId: SHIFT, productId: "p-1" });

const JWK = { kty: "EC", crv: "P-256", x: "A".repeat(43), y: "B".repeat(43) };

export function keyset(revision: string, retiredKids: string[] = []) {
  const json = JSON.stringify({ protocol: "offline-grants-v1", origin: ORIGIN, revision, keys: [{ kid: "k1", jwk: JWK }, { kid: "k2", jwk: JWK }], retiredKids });
  return { origin: ORIGIN, revision, json, retiredKids };
}

const common = (grantId: string, owner: Owner) => ({
  version: 1,
  issuer: "mes",
  grantId,
  entitlementRevision: "e-1",
  policyRevision: "p-1",
  ...owner,
  issuedAt: 1_000,
  notBefore: 1_000,
});

export function deviceGrant(change: Record<string, unknown> = {}, owner: Owner = OWNER) {
  return { ...common("device-1", owner), kindOfGrant: "device", startNotAfter: 100_000, capabilities: ["shift.start.v1"], ...change };
}

export const BUDGET = [
  { id: "shift.scan.v1:events", unit: "event", maximum: 100 },
  { id: "shift.scan.v1:units", unit: "unit", maximum: 10 },
  { id: "shift.box.close.v1:events", unit: "event", maximum: 100 },
  { id: "shift.box.close.v1:containers", unit: "container", maximum: 100 },
  { id: "shift.pallet.close.v1:events", unit: "event", maximum: 100 },
  { id: "shift.pallet.close.v1:containers", unit: "container", maximum: 100 },
];

export function taskGrant(change: Record<string, unknown> = {}, owner: Owner = OWNER) {
  return {
    ...common("task-1", owner),
    kindOfGrant: "task",
    taskKind: "shift",
    taskId: SHIFT,
    snapshotDigest: DIGEST,
    completeNotAfter: 200_000,
    eventTypes: ["shift.scan.v1", "shift.box.close.v1", "shift.pallet.close.v1"],
    budget: BUDGET,
    ...change,
  };
}

type Grant = { grantId: string; credentialEpoch: number } & Record<string, unknown>;

export function grantEntry(grant: Grant, kid = "k1", compact = `compact.${grant.grantId}`) {
  return { grantId: grant.grantId, kid, compact, json: JSON.stringify(grant), credentialEpoch: grant.credentialEpoch };
}

export const SNAPSHOT = {
  taskKind: "shift",
  taskId: SHIFT,
  snapshotDigest: DIGEST,
  canonical: "canonical-1",
  scope: JSON.parse(SIGNED_SCOPE_JSON) as unknown,
  scopeJson: SIGNED_SCOPE_JSON,
};

// The anchor: server time 10 000 at monotonic 500 in boot "boot-1".
export const CLOCK = { serverMs: 10_000, monotonicMs: 500, bootId: "boot-1", wallMs: 50_000 };

export function installPayload(change: Record<string, unknown> = {}) {
  return {
    owner: OWNER,
    mode: "strict",
    keyset: keyset("r-1"),
    grants: [grantEntry(deviceGrant()), grantEntry(taskGrant())],
    snapshots: [SNAPSHOT],
    clock: CLOCK,
    ...change,
  };
}

export function configurationPayload(change: Record<string, unknown> = {}) {
  return { owner: OWNER, mode: "strict", policyRevision: "p-1", serverTime: CLOCK.serverMs, keyset: null, clock: null, ...change };
}

export function eventPayload(change: Record<string, unknown> = {}) {
  return {
    owner: OWNER,
    operatorId: OPERATOR,
    mode: "strict",
    grantId: "task-1",
    taskKind: "shift",
    executionScope: EXECUTION_SCOPE,
    taskId: SHIFT,
    snapshotDigest: DIGEST,
    eventDigest: "digest-1",
    preDecision: { allow: true, reason: null },
    cost: { "shift.scan.v1:events": 1 },
    clockHighWater: 12_000,
    wallHighWater: 50_010,
    resultJson: "{}",
    ...change,
  };
}

export type CommandDb = Pick<StationDb, "run" | "all" | "atomic">;

export async function command(db: CommandDb, kind: GrantCommandKind, key: string | number, payload: unknown): Promise<void> {
  const { sql, values } = grantCommandStatement(kind, key, payload);
  await db.run(sql, values);
}

// Every table the store and its commands touch. The evidence table refuses
// deletes, so its guard is taken away for the reset and put back after.
const TABLES = [
  "offline_grant_install_state",
  "offline_grant_configuration",
  "offline_grant_keysets",
  "offline_grant_retired_kids",
  "offline_grant_grants",
  "offline_grant_snapshots",
  "offline_grant_clock",
  "offline_grant_consumption",
  "offline_grant_decisions",
  "offline_grant_install_commands",
  "offline_grant_keyset_commands",
  "offline_grant_configuration_commands",
  "offline_grant_task_admissions",
  "offline_grant_task_admission_commands",
  "offline_grant_event_commands",
  "offline_grant_scan_commands",
  "offline_grant_box_close_commands",
  "offline_grant_pallet_close_commands",
  "offline_grant_event_evidence",
  "offline_grant_readiness_outbox",
  "station_device_recovery",
  "station_device_owners",
  "shift_mirror",
  "inventory_task_mirror",
  "operators_mirror",
  "operators_mirror_b",
  "station_meta",
  "codes_mirror",
  "scan_events_mirror",
  "outbox",
  "boxes_mirror",
  "pallets_mirror",
  "sscc_pool",
];

const EVIDENCE_NO_DELETE = migrationStatements.find((s) => s.object === "offline_grant_event_evidence_no_delete")!.sql!;

export async function resetGrantStore(db: CommandDb): Promise<void> {
  await db.run(
    ["DROP TRIGGER offline_grant_event_evidence_no_delete", ...TABLES.map((t) => `DELETE FROM ${t}`), EVIDENCE_NO_DELETE].join(";\n"),
  );
}

/** An active shift with the fixtures' scope and an active operator in the visible roster. */
export async function floorReady(db: CommandDb): Promise<void> {
  await db.run(
    "INSERT INTO shift_mirror (id, status, mode, product_id, execution_scope_json) VALUES (?, 'active', 'production', 'p-1', ?)",
    [SHIFT, JSON.stringify(EXECUTION_SCOPE)],
  );
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
}

/** Configuration (sequence 1) and installation (sequence 2) of the fixtures' grants. */
export async function installed(db: CommandDb, mode: "strict" | "observe" = "strict", install: Record<string, unknown> = {}): Promise<void> {
  await command(db, "configuration", 1, configurationPayload({ mode }));
  await command(db, "install", 2, installPayload({ mode, ...install }));
}

export async function one<Row = Record<string, unknown>>(db: CommandDb, sql: string, values: (string | number | null)[] = []): Promise<Row | undefined> {
  return (await db.all<Row>(sql, values))[0];
}

export async function decisionOf(db: CommandDb, eventId: string): Promise<{ allow: boolean; reason: string | null; mode: string } | undefined> {
  const row = await one<{ decision_json: string }>(db, "SELECT decision_json FROM offline_grant_decisions WHERE event_id = ?", [eventId]);
  return row ? (JSON.parse(row.decision_json) as { allow: boolean; reason: string | null; mode: string }) : undefined;
}

export async function consumed(db: CommandDb, line: string): Promise<number | undefined> {
  const row = await one<{ consumed: number }>(
    db,
    "SELECT consumed FROM offline_grant_consumption WHERE task_id = ? AND snapshot_digest = ? AND budget_line_id = ?",
    [SHIFT, DIGEST, line],
  );
  return row?.consumed;
}
