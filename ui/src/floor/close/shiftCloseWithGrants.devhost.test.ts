// @vitest-environment node
// The grant-aware shift close on the real database of a development host,
// with grants issued by the real test server and the development host's
// test clock: the allowed close and its repeat, the refusals (each leaving
// the shift and its empty box as they were), and the fallbacks.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { createStationApiClient, type StationApiClient } from "../../link/api";
import { createCredentialGeneration, sealCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { sampleGrantClock } from "../../link/grantClock";
import { admitTaskWork, OfflineGrantEngine } from "../../link/grants/engine";
import { readShiftExecutionScope } from "../../link/grants/executionScope";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, SHIFT, stationInstallContext, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { ensureTaskGrants, installOfflineGrantConfiguration } from "../../link/grants/install";
import { downloadShiftBundle } from "../../link/shiftBundle";
import { applyMigrations } from "../../store/migrations";
import { acceptCode, labelContext, OWNER, policyOf } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { closeShiftWithGrants, closeShiftWithoutGrants, createShiftClosePort, type PlainCloseRequest } from ".";

const dir = mkdtempSync(join(tmpdir(), "dorvane-grant-close-"));
const clockFile = join(dir, "clock.json");
connectedDevhost(["--test-clock", clockFile]);
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const HOUR = 3_600_000;

const OPERATOR = "op-1";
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
let ids = 0;
const NOW = new Date("2026-12-16T10:00:00.000Z");
const options = () => ({ now: () => NOW, newId: () => `close-${++ids}`, engine: { sampleClock: () => sampleGrantClock(invoke) } });
const request: PlainCloseRequest = { shiftId: SHIFT, deviceId: DEVICE, operatorId: OPERATOR, credentialOwnership: "", reasonCode: "equipment_stop" };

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
  ids = 0;
  await bo.control.reset(grantWorldSeed());
  await emptyTables(db, TABLES);
  await db.run("INSERT INTO operators_mirror (operator_id, name, role, pin_hash, active) VALUES (?, 'Op', 'operator', 'h', 1)", [OPERATOR]);
  generation = createCredentialGeneration(API_KEY);
  await downloadShiftBundle(client, db, SHIFT, generation);
  await db.run("INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at) VALUES ('box-empty', ?, ?, ?)", [SHIFT, DEVICE, NOW.toISOString()]);
});

/** The station online under the tenant's policy: configuration, the shift's grants and its admission. */
async function enterUnderGrants(mode: "observe" | "strict"): Promise<void> {
  bo.control.grantIssuer.setPolicy(TENANT, { mode, revision: "policy-1" });
  const ctx = stationInstallContext(db, client, bo.url, generation);
  await installOfflineGrantConfiguration(ctx);
  const { resuming } = await ensureTaskGrants(ctx, { taskKind: "shift", taskId: SHIFT });
  const admission = await admitTaskWork({
    engine: new OfflineGrantEngine(db, { sampleClock: () => sampleGrantClock(invoke) }),
    execution: await readShiftExecutionScope(db, SHIFT),
    resuming,
    owner: { tenantId: TENANT, deviceId: DEVICE, kind: "station", credentialEpoch: 1 },
    capability: "shift.start.v1",
    taskId: SHIFT,
    eventType: "shift.scan.v1",
    generation,
  });
  expect(admission.allow).toBe(true);
}

const records = () => db.all<Record<string, unknown>>("SELECT event_id, shift_id, operator_id, reason_code, state FROM shift_close_outbox");
const status = async () => (await db.all<{ status: string }>("SELECT status FROM shift_mirror WHERE id = ?", [SHIFT]))[0]?.status;
const boxes = async () => (await db.all<{ box_id: string }>("SELECT box_id FROM boxes_mirror ORDER BY box_id")).map((r) => r.box_id);
const decisions = () => db.all<{ event_id: string; decision_json: string }>("SELECT event_id, decision_json FROM offline_grant_decisions WHERE event_id LIKE 'close-%'");

/** The shift, its box and its record exactly as before a refused close. */
async function expectUntouched(): Promise<void> {
  expect(await status()).toBe("active");
  expect(await boxes()).toEqual(["box-empty"]);
  expect(await records()).toEqual([]);
}

describe("the grant-aware shift close", () => {
  it("under strict grants records the closure with its decision, deletes the empty box, and answers the same closure again", async () => {
    await enterUnderGrants("strict");
    const first = await closeShiftWithGrants(db, request, generation, options());
    expect(first).toMatchObject({ eventId: "close-1", shiftId: SHIFT, actualQty: 0, closedBoxCount: 0, reasonCode: "equipment_stop", closedAt: NOW.toISOString() });
    expect(await records()).toEqual([{ event_id: "close-1", shift_id: SHIFT, operator_id: OPERATOR, reason_code: "equipment_stop", state: "pending" }]);
    expect(await status()).toBe("closed");
    expect(await boxes()).toEqual([]);
    const [decision] = await decisions();
    expect(JSON.parse(decision!.decision_json)).toEqual({ allow: true, reason: null, mode: "strict" });
    // The close is linked to the grant that allowed it, for its evidence.
    const evidence = await db.all<{ grant_id: string | null }>("SELECT grant_id FROM offline_grant_event_evidence WHERE event_id = 'close-1'");
    expect(evidence).toHaveLength(1);
    expect(evidence[0]!.grant_id).not.toBeNull();

    const again = await closeShiftWithGrants(db, request, generation, options());
    expect(again).toEqual(first);
    expect(await records()).toHaveLength(1);
    expect(await decisions()).toHaveLength(1);
  });

  it("of a shift that prints product labels needs the credential that owns its label jobs", async () => {
    await enterUnderGrants("strict");
    await db.run("DELETE FROM product_label_accept_commands; DELETE FROM validation_occurrences");
    const context = JSON.stringify({ policy: policyOf(), labelContext });
    await db.run("UPDATE shift_mirror SET mode = 'validation', validation_print_context = ? WHERE id = ?", [context, SHIFT]);
    await expect(closeShiftWithGrants(db, request, generation, options())).rejects.toThrow("PRODUCT_LABEL_CREDENTIAL_REQUIRED");
    await acceptCode(db, "G1", { shiftId: SHIFT, owner: OWNER });
    await expect(closeShiftWithGrants(db, { ...request, credentialOwnership: "b".repeat(64) }, generation, options())).rejects.toThrow(
      "PRODUCT_LABEL_CREDENTIAL_MISMATCH",
    );
    await expectUntouched();
    await db.run("DELETE FROM product_label_accept_commands; DELETE FROM validation_occurrences; DELETE FROM codes_mirror");
  });

  it("with the test clock past the task grant's end refuses as expired and leaves the shift and its empty box", async () => {
    await enterUnderGrants("strict");
    writeFileSync(clockFile, JSON.stringify({ sinceBootOffsetMs: 9 * HOUR }));
    await expect(closeShiftWithGrants(db, request, generation, options())).rejects.toThrow(/^offline grant denied: expired$/);
    await expectUntouched();
    // The refusal itself is recorded as the decision of that close.
    expect((await decisions()).map((d) => JSON.parse(d.decision_json))).toEqual([{ allow: false, reason: "expired", mode: "strict" }]);
  });

  it("in observe mode closes with a denial kept as its reason", async () => {
    await enterUnderGrants("observe");
    writeFileSync(clockFile, JSON.stringify({ sinceBootOffsetMs: 9 * HOUR }));
    await closeShiftWithGrants(db, request, generation, options());
    expect(await status()).toBe("closed");
    expect((await decisions()).map((d) => JSON.parse(d.decision_json))).toEqual([{ allow: true, reason: "expired", mode: "observe" }]);
  });

  it("answers a closed shift with 'Shift is not available offline', where the plain close says it is already closed", async () => {
    await db.run("UPDATE shift_mirror SET status = 'closed' WHERE id = ?", [SHIFT]);
    await expect(closeShiftWithoutGrants(db, request, options())).rejects.toThrow(/^Shift is already closed$/);
    await db.run("UPDATE shift_mirror SET status = 'active' WHERE id = ?", [SHIFT]);
    await enterUnderGrants("strict");
    await db.run("UPDATE shift_mirror SET status = 'closed' WHERE id = ?", [SHIFT]);
    await expect(closeShiftWithGrants(db, request, generation, options())).rejects.toThrow(/^Shift is not available offline$/);
    await expect(closeShiftWithoutGrants(db, request, options())).rejects.toThrow(/^offline grant-aware shift close owner required$/);
    expect(await records()).toEqual([]);
  });

  it.each([
    ["an operator not in the roster", { operatorId: "op-gone" }, /^offline grant operator unauthorized$/],
    ["an open box holding a code", { box: true }, /^Close the open box before closing the shift$/],
    ["a missed plan without a reason", { reasonCode: undefined }, /^A close reason is required$/],
    ["an unknown reason on a missed plan", { reasonCode: "tired" }, /^A close reason is required$/],
  ])("refuses %s and writes nothing", async (_name, change, message) => {
    await enterUnderGrants("strict");
    if ("box" in change) {
      await db.run("INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at) VALUES ('box-one', ?, ?, ?)", [SHIFT, DEVICE, NOW.toISOString()]);
      await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, ?, '04601234567893', 'S1', ?, 'box-one')", [
        "a".repeat(64),
        SHIFT,
        NOW.toISOString(),
      ]);
    }
    const changed: PlainCloseRequest = {
      ...request,
      ...("operatorId" in change ? { operatorId: change.operatorId } : {}),
      ...("reasonCode" in change ? { reasonCode: change.reasonCode } : {}),
    };
    await expect(closeShiftWithGrants(db, changed, generation, options())).rejects.toThrow(message);
    expect(await status()).toBe("active");
    expect(await records()).toEqual([]);
    expect(await decisions()).toEqual([]);
    expect(await boxes()).toContain("box-empty");
  });

  it("refuses a sealed credential generation before it reads anything", async () => {
    await enterUnderGrants("strict");
    await sealCredentialGeneration(generation);
    await expect(closeShiftWithGrants(db, request, generation, options())).rejects.toThrow(/^offline grant stale credential$/);
    await expectUntouched();
  });

  it("closes the plain way while no grants are installed, and the port picks the path by the generation", async () => {
    await createShiftClosePort(db, options()).close(request, true, generation);
    expect(await records()).toMatchObject([{ event_id: "close-1", state: "pending" }]);
    expect(await decisions()).toEqual([]);
    expect(await boxes()).toEqual([]);
  });

  it("goes the grant way through the port under installed grants and refuses the plain way there", async () => {
    await enterUnderGrants("strict");
    await expect(createShiftClosePort(db, options()).close(request, false, null)).rejects.toThrow(/^offline grant-aware shift close owner required$/);
    await expectUntouched();
    await createShiftClosePort(db, options()).close(request, true, generation);
    expect(await status()).toBe("closed");
    expect(await decisions()).toHaveLength(1);
  });
});
