// @vitest-environment node
// A shift closed under offline grants while the server is away, delivered
// by the sync engine once it is back: as offline evidence, once, the same
// envelope again after a lost answer, and a conflict kept on the record.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { readEvidencePin } from "../../link/evidence";
import { sampleGrantClock } from "../../link/grantClock";
import { admitTaskWork, OfflineGrantEngine } from "../../link/grants/engine";
import { readShiftExecutionScope } from "../../link/grants/executionScope";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, SHIFT, stationInstallContext, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { ensureTaskGrants, installOfflineGrantConfiguration } from "../../link/grants/install";
import { createSyncEngine, SHIFT_CLOSURE_EVIDENCE_PATH, shiftClosureEvidenceKey } from "../../link/sync";
import { downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { closeShiftWithGrants } from ".";

connectedDevhost();

const OPERATOR = "op-1";
const MACHINE = "m-1";
const EVENT = "5e0c1a2b-3d4e-4f50-8a61-b2c3d4e5f607";
const TABLES = [
  ...GRANT_INSTALL_TABLES,
  "offline_grant_event_commands",
  "offline_grant_consumption",
  "offline_grant_decisions",
  "operators_mirror",
  "shift_close_outbox",
  "boxes_mirror",
  "codes_mirror",
];

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: MACHINE, apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});

beforeEach(async () => {
  await bo.control.reset(grantWorldSeed());
  await emptyTables(db, TABLES);
  await db.run("DELETE FROM station_meta WHERE key LIKE 'offline_grant_evidence_%'");
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(API_KEY);
  await downloadShiftBundle(client, db, SHIFT, generation);
  bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
  const ctx = stationInstallContext(db, client, bo.url, generation);
  await installOfflineGrantConfiguration(ctx);
  const { resuming } = await ensureTaskGrants(ctx, { taskKind: "shift", taskId: SHIFT });
  await admitTaskWork({
    engine: new OfflineGrantEngine(db, { sampleClock: () => sampleGrantClock(invoke) }),
    execution: await readShiftExecutionScope(db, SHIFT),
    resuming,
    owner: { tenantId: TENANT, deviceId: DEVICE, kind: "station", credentialEpoch: 1 },
    capability: "shift.start.v1",
    taskId: SHIFT,
    eventType: "shift.scan.v1",
    generation,
  });
});

/** One run of a sync engine of this generation, until it is idle; then it stops. */
async function syncOnce(): Promise<void> {
  const engine = createSyncEngine({ exec: db, client, machineId: MACHINE, onState: () => undefined, credentialGeneration: generation });
  try {
    engine.nudge();
    await engine.idle();
  } finally {
    engine.stop();
    await engine.idle();
  }
}

const closeHere = () =>
  closeShiftWithGrants(
    db,
    { shiftId: SHIFT, deviceId: DEVICE, operatorId: OPERATOR, credentialOwnership: "", reasonCode: "equipment_stop" },
    generation,
    { newId: () => EVENT, engine: { sampleClock: () => sampleGrantClock(invoke) } },
  );
const records = () => db.all<Record<string, unknown>>("SELECT event_id, state, conflict_code FROM shift_close_outbox");
const evidencePosts = () => bo.control.requests({ method: "POST", path: SHIFT_CLOSURE_EVIDENCE_PATH });
const serverShifts = async () =>
  ((await client.get("/shifts?status=active")) as { items: Array<{ id: string }> }).items.map((s) => s.id);

describe("a closure decided under a grant", () => {
  it("is recorded with the server away, then delivered once as evidence, the same envelope again after a lost answer", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      const away = bo.control.fault({ path: SHIFT_CLOSURE_EVIDENCE_PATH, drop: "before" });
      await closeHere();
      expect(await records()).toEqual([{ event_id: EVENT, state: "pending", conflict_code: null }]);
      await syncOnce();
      // Pinned before it was posted, and still pending.
      const pin = await readEvidencePin(db, generation, shiftClosureEvidenceKey(EVENT));
      expect(pin).toMatchObject({ path: SHIFT_CLOSURE_EVIDENCE_PATH, envelope: { batchId: EVENT, payload: { eventId: EVENT, shiftId: SHIFT } } });
      expect(Object.keys(pin!.envelope.eventGrants)).toEqual(["/#shift.close.v1"]);
      expect(await records()).toHaveLength(1);

      bo.control.removeFault(away);
      bo.control.fault({ path: SHIFT_CLOSURE_EVIDENCE_PATH, drop: "after", times: 1 });
      await syncOnce();
      expect(await records()).toHaveLength(1);
      await syncOnce();
    } finally {
      quiet.mockRestore();
    }

    expect(await records()).toEqual([]);
    expect(await db.all("SELECT status FROM shift_mirror WHERE id = ?", [SHIFT])).toEqual([{ status: "closed" }]);
    const bodies = evidencePosts().map((r) => r.body);
    expect(bodies).toHaveLength(3);
    expect(new Set(bodies).size).toBe(1);
    expect(JSON.parse(bodies[0]!).payload).toMatchObject({ eventId: EVENT, shiftId: SHIFT, operatorId: OPERATOR, reasonCode: "equipment_stop" });
    // Applied once; nothing went the plain way; the shift left the server's list.
    expect(bo.control.sync.closures()).toHaveLength(1);
    expect(bo.control.requests({ method: "POST", path: "/station/shift-closures" })).toEqual([]);
    expect(await serverShifts()).not.toContain(SHIFT);

    // A later run sends nothing more.
    await syncOnce();
    expect(evidencePosts()).toHaveLength(3);
  });

  it("is kept as a conflict with multiple_devices when the server answers conflict", async () => {
    bo.control.sync.script({ route: "shift-closures", extra: { outcome: "conflict" } });
    await closeHere();
    await syncOnce();
    expect(await records()).toEqual([{ event_id: EVENT, state: "conflict", conflict_code: "multiple_devices" }]);
    await syncOnce();
    expect(evidencePosts()).toHaveLength(1);
  });

  it.each([
    ["a result that is no closure answer", { outcome: 12 }],
    ["a result nested deep", JSON.parse("[".repeat(500) + "]".repeat(500))],
    ["a text result", "accepted"],
  ])("keeps the closure pending when the receipt carries %s", async (_name, result) => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      bo.control.fault({
        path: SHIFT_CLOSURE_EVIDENCE_PATH,
        status: 200,
        body: {
          protocol: "offline-grants-v1",
          batchId: EVENT,
          outcome: "accepted",
          reason: null,
          receiptId: "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
          reconciliation: { status: "applied", statusCode: 200, result },
        },
      });
      await closeHere();
      await syncOnce();
      expect(await records()).toEqual([{ event_id: EVENT, state: "pending", conflict_code: null }]);
      expect(await db.all("SELECT status FROM shift_mirror WHERE id = ?", [SHIFT])).toEqual([{ status: "closed" }]);
      expect(quiet).toHaveBeenCalledWith("station: sync drain failed", expect.any(Error));
    } finally {
      quiet.mockRestore();
    }
  });
});
