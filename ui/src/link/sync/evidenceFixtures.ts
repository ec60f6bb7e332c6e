// The grant world of the evidence sync tests: a strict shift entered online
// with the test server's grants, scans written under those grants as the
// floor writes them (one scan command whose trigger records the decision
// and queues the scan), and plain scans beside them.
import { invoke } from "../../bridge";
import { grantCommandStatement } from "../../store/grantCommands";
import { downloadShiftBundle } from "../../store/ingest";
import { migrationStatements } from "../../store/schema/statement-list";
import type { StationDb } from "../../store/station-db";
import type { StationApiClient } from "../api";
import type { CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock } from "../grantClock";
import { admitTaskWork, OfflineGrantEngine } from "../grants/engine";
import { readShiftExecutionScope, type ExecutionScope } from "../grants/executionScope";
import { ensureTaskGrants, installOfflineGrantConfiguration } from "../grants/install";
import type { GrantOwner } from "../grants/schemas";
import { DEVICE, GRANT_INSTALL_TABLES, SHIFT, stationInstallContext, TENANT } from "../grants/grantWorld.fixture";
import type { Backoffice } from "../../../../backoffice/src/index";
import { SYNC_TABLES } from "./syncFixtures";

export const OPERATOR = "op-1";
export const OWNER: GrantOwner = { tenantId: TENANT, deviceId: DEVICE, kind: "station", credentialEpoch: 1 };
export const GTIN = "04601234567893";

const TABLES = [
  ...new Set([
    ...GRANT_INSTALL_TABLES,
    ...SYNC_TABLES,
    "offline_grant_event_commands",
    "offline_grant_consumption",
    "offline_grant_decisions",
    "offline_grant_scan_commands",
    "offline_grant_box_close_commands",
    "offline_grant_pallet_close_commands",
    "offline_grant_event_evidence",
    "offline_grant_evidence_commit_guards",
    "station_device_recovery",
    "station_device_owners",
    "operators_mirror",
  ]),
];

const EVIDENCE_NO_DELETE = migrationStatements.find((s) => s.object === "offline_grant_event_evidence_no_delete")!.sql!;

/** Empties every table the tests touch; the evidence table's delete guard is lifted for it and put back. */
export async function wipeGrantSync(db: StationDb): Promise<void> {
  await db.run(["DROP TRIGGER IF EXISTS offline_grant_event_evidence_no_delete", ...TABLES.map((t) => `DELETE FROM ${t}`), EVIDENCE_NO_DELETE].join(";\n"));
}

export interface GrantShift {
  execution: ExecutionScope;
  digest: string;
  grantId: string;
  engine: OfflineGrantEngine;
}

/** The shift entered online under strict grants: bundle, configuration, task grant, admission. */
export async function enterStrictShift(bo: Backoffice, db: StationDb, client: StationApiClient, generation: CredentialGeneration): Promise<GrantShift> {
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  await downloadShiftBundle(client, db, SHIFT, generation);
  const ctx = stationInstallContext(db, client, bo.url, generation);
  await installOfflineGrantConfiguration(ctx);
  const { resuming } = await ensureTaskGrants(ctx, { taskKind: "shift", taskId: SHIFT });
  const execution = await readShiftExecutionScope(db, SHIFT);
  const engine = new OfflineGrantEngine(db, { sampleClock: () => sampleGrantClock(invoke) });
  const admission = await admitTaskWork({
    engine,
    execution,
    resuming,
    owner: OWNER,
    capability: "shift.start.v1",
    taskId: SHIFT,
    eventType: "shift.scan.v1",
    generation,
  });
  if (!admission.allow) throw new Error(`shift not admitted: ${admission.reason}`);
  const task = (await db.all<{ grant_id: string; snapshot_digest: string }>(
    "SELECT grant_id, json_extract(grant_json, '$.snapshotDigest') AS snapshot_digest FROM offline_grant_grants WHERE json_extract(grant_json, '$.kindOfGrant') = 'task'",
  ))[0]!;
  return { execution: execution!, digest: task.snapshot_digest, grantId: task.grant_id, engine };
}

export const scanRaw = (n: number) => `01${GTIN}21G${String(n).padStart(6, "0")}`;
export const scannedAt = (n: number) => new Date(Date.parse("2026-12-16T08:00:00.000Z") + n * 1000).toISOString();

/** One scan of a new code under the shift's grants; answers its decision. */
export async function guardedScan(shift: GrantShift, n: number): Promise<{ allow: boolean }> {
  const eventId = crypto.randomUUID();
  const event = { shiftId: SHIFT, terminalId: "term-1", raw: scanRaw(n), verdict: "accepted", scannedAt: scannedAt(n), operatorId: OPERATOR };
  const code = { codeHash: n.toString(16).padStart(64, "a"), gtin14: GTIN, serial: `G${String(n).padStart(6, "0")}`, boxId: null };
  const answer = await shift.engine.commitCompletion({
    operatorId: OPERATOR,
    intent: { owner: OWNER, capability: "shift.start.v1", taskId: SHIFT, snapshotDigest: shift.digest, eventId, eventType: "shift.scan.v1" },
    execution: shift.execution,
    event: { event, code },
    facts: { units: 1 },
    result: null,
    wrapCommand: (command) => grantCommandStatement("scan", eventId, { grantCommand: JSON.parse(String(command.values![1])), event, code }),
  });
  return answer.decision;
}

/** One scan written straight to the journal and the outbox, as without grants. */
export async function plainScan(db: StationDb, n: number): Promise<void> {
  await db.run(
    "INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at, code_hash, gtin14, serial, operator_id) VALUES (?, 'term-1', ?, 'accepted', ?, ?, ?, ?, ?)",
    [SHIFT, scanRaw(n), scannedAt(n), n.toString(16).padStart(64, "b"), GTIN, `P${n}`, OPERATOR],
  );
}
