// @vitest-environment node
// Product-label events decided under offline grants travel as evidence:
// a code accepted with its label job through the grant engine's completion
// pair (its scan and its label's first prepared event decided together),
// against the real test server's strict grants and the real database.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { syncRunEnds } from "../../../test/sync-runs";
import type { AtomicStatementInput, StationDb } from "../../store/station-db";
import { applyMigrations } from "../../store/migrations";
import { acceptCode, completeJob, labelContext, policyOf, type Job } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb } from "../../store/station-db";
import { createStationApiClient, type StationApiClient } from "../api";
import { createCredentialGeneration, generationOwnership, type CredentialGeneration } from "../credentialGeneration";
import type { CompletionRequest } from "../grants/engine";
import { API_KEY, grantWorldSeed, SHIFT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { createSyncEngine, type SyncEngine } from ".";
import { EVIDENCE_SCANS_PATH } from "./evidenceBatch";
import { enterStrictShift, OPERATOR, OWNER, wipeGrantSync, type GrantShift } from "../../../test/fixtures/link/sync/evidenceFixtures";

connectedDevhost();
const MACHINE = "m-1";
const LABEL_TABLES = ["product_label_accept_commands", "validation_occurrences", "validation_code_history", "printer_destinations"];

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let shift: GrantShift;
let owner: string;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: grantWorldSeed(), pinIterations: 10_000 });
});
afterAll(async () => {
  await bo?.close();
});
beforeEach(async () => {
  await bo.control.reset(grantWorldSeed());
  await db.run(LABEL_TABLES.map((t) => `DELETE FROM ${t}`).join("; "));
  await wipeGrantSync(db);
  generation = createCredentialGeneration(API_KEY);
  owner = (await generationOwnership(generation))!;
  client = createStationApiClient({ machineId: MACHINE, apiKey: API_KEY, serverUrl: bo.url }, { credentialBoundary: { machineId: MACHINE, generation } });
  shift = await enterStrictShift(bo, db, client, generation);
  // The entered shift prints duplicates, here and on the server.
  await db.run("UPDATE shift_mirror SET mode = 'validation', validation_print_context = ? WHERE id = ?", [JSON.stringify({ policy: policyOf(), labelContext }), SHIFT]);
  const served = bo.control.state.shifts.get(SHIFT)!;
  served.mode = "validation";
  served.validationPrint = policyOf();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
});

const evidencePosts = () => bo.control.requests({ method: "POST", path: EVIDENCE_SCANS_PATH });
const plainPosts = () => bo.control.requests({ method: "POST", path: "/station/scans" });
const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
const drain = (engine: SyncEngine) =>
  syncRunEnds(bo, () => engine.nudge(), () => engine.idle(), async () => `${await count("product_label_outbox")} label event(s), ${evidencePosts().length} evidence post(s)`);

/** Accepts a code under the shift's grants: its scan and its label's first prepared event are one completion pair. */
async function acceptUnderGrants(serial: string): Promise<{ job: Job; preparedId: string }> {
  let statement: AtomicStatementInput | null = null;
  const capture = { run: async (sql: string, values?: readonly unknown[]) => void (statement = { sql, values: values as AtomicStatementInput["values"] }) };
  const job = await acceptCode(capture as unknown as StationDb, serial, { owner, shiftId: SHIFT });
  const accept = statement as unknown as AtomicStatementInput;
  const preparedId = (JSON.parse(String(accept.values![9])) as { preparedEvent: { eventId: string } }).preparedEvent.eventId;
  const request = (eventId: string, eventType: string, result: unknown): CompletionRequest => ({
    operatorId: OPERATOR,
    intent: { owner: OWNER, capability: "shift.start.v1", taskId: SHIFT, snapshotDigest: shift.digest, eventId, eventType },
    execution: shift.execution,
    event: { eventId },
    facts: { units: 1 },
    result,
  });
  const decided = await shift.engine.commitCompletionPair({
    first: request(`${preparedId}#shift.scan.v1`, "shift.scan.v1", { scanOutbox: 1 }),
    second: request(preparedId, "shift.label.prepare.v1", null),
    ownerStatements: [accept],
  });
  expect([decided.first.allow, decided.second.allow]).toEqual([true, true]);
  return { job, preparedId };
}

describe("label events decided under grants", () => {
  it("go on the evidence route with their scan and the grant of their decided event, never beside plain ones", async () => {
    const { job, preparedId } = await acceptUnderGrants("G1");
    await completeJob(db, job);
    await acceptCode(db, "P1", { owner, shiftId: SHIFT });
    const engine = createSyncEngine({ exec: db, client, machineId: MACHINE, onState: () => undefined, credentialGeneration: generation });
    await drain(engine);

    expect(evidencePosts()).toHaveLength(1);
    const envelope = JSON.parse(evidencePosts()[0]!.body);
    const payload = envelope.payload;
    expect(Object.keys(payload)).toEqual(["batchId", "items", "boxes", "exceptions", "productLabelEvents", "serialsLeft"]);
    expect(payload.productLabelEvents.map((e: any) => [e.jobId, e.kind])).toEqual([
      [job.jobId, "prepared"],
      [job.jobId, "sending"],
      [job.jobId, "sent"],
    ]);
    expect(payload.productLabelEvents[0].eventId).toBe(preparedId);
    expect(payload.items).toHaveLength(1);
    expect(envelope.eventGrants).toEqual({
      "/items/0#shift.scan.v1": shift.grantId,
      "/productLabelEvents/0#shift.label.prepare.v1": shift.grantId,
    });
    const plain = plainPosts().map((p) => JSON.parse(p.body));
    expect(plain).toHaveLength(1);
    expect(plain[0].productLabelEvents.map((e: any) => e.kind)).toEqual(["prepared"]);
    expect(plain[0].productLabelEvents[0].jobId).not.toBe(job.jobId);
    expect(plain[0].items).toHaveLength(1);

    expect(bo.control.evidence.events().map((e) => e.pointer)).toEqual(["/items/0#shift.scan.v1", "/productLabelEvents/0#shift.label.prepare.v1"]);
    expect(bo.control.sync.labelEvents().map((e) => e.outcome)).toEqual(["accepted", "accepted", "accepted", "accepted"]);
    expect((await db.all<{ outcome: string }>("SELECT outcome FROM product_label_receipts")).map((r) => r.outcome)).toEqual(["accepted", "accepted", "accepted", "accepted"]);
    expect(await count("product_label_outbox")).toBe(0);
    expect(await db.all("SELECT key FROM station_meta WHERE key LIKE 'sync_pending_%'")).toEqual([]);
  });

  it("is sent again from its pinned envelope after a failure, with the label request it pinned", async () => {
    const { job } = await acceptUnderGrants("G1");
    bo.control.fault({ path: EVIDENCE_SCANS_PATH, status: 500, times: 1 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const engine = createSyncEngine({ exec: db, client, machineId: MACHINE, onState: () => undefined, credentialGeneration: generation });
      await drain(engine);
      await completeJob(db, job);
      await syncRunEnds(bo, () => vi.advanceTimersByTimeAsync(2_000), () => engine.idle());
      const sent = evidencePosts().map((p) => p.body);
      expect(sent[1]).toBe(sent[0]);
      expect(JSON.parse(sent[0]!).payload.productLabelEvents.map((e: any) => e.kind)).toEqual(["prepared"]);
      // The job's later events follow in evidence batches of their own.
      expect(evidencePosts().slice(2).map((p) => JSON.parse(p.body).payload.productLabelEvents.map((e: any) => e.kind))).toEqual([["sending", "sent"]]);
      expect(plainPosts()).toEqual([]);
      expect(await count("product_label_receipts")).toBe(3);
      engine.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
