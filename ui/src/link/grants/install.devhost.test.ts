// @vitest-environment node
// Grant installation against the real test server and the real database,
// with the development host's test clock standing in for reboots.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { runOfflineGrantRefresh } from "../../host/root/offlineGrantRefresh";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import { downloadShiftBundle } from "../shiftBundle";
import { createStationApiClient, type StationApiClient } from "../api";
import { createCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { sampleGrantClock } from "../grantClock";
import {
  ensureTaskGrants,
  installGrantEnvelope,
  installOfflineGrantConfiguration,
  nextGrantRequestSequence,
  readInstalledDeviceGrant,
  requestOfflineGrants,
  type GrantInstallContext,
} from "./install";
import { trustedTime } from "./trustedTime";
import { buildReadinessIntent, sendOfflineGrantReadiness } from "./readiness";
import { offlineGrantRefreshSteps } from "./refreshSteps";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, LINE, SHIFT, stationInstallContext, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";

const dir = mkdtempSync(join(tmpdir(), "dorvane-grant-install-"));
const clockFile = join(dir, "clock.json");
connectedDevhost(["--test-clock", clockFile]);
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const setClock = (value: unknown) => writeFileSync(clockFile, JSON.stringify(value));
const OTHER_BOOT = "0f0e0d0c-0b0a-4908-8706-050403020100";


const seed = () => grantWorldSeed([{ id: "d-2", tenantId: TENANT, name: "Other", lineId: LINE, apiKey: "key-of-another" }]);

const TABLES = GRANT_INSTALL_TABLES;

let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;
let ctx: GrantInstallContext;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  client = createStationApiClient({ machineId: "m-1", apiKey: API_KEY, serverUrl: bo.url });
});
afterAll(async () => {
  await bo?.close();
});

beforeEach(async () => {
  rmSync(clockFile, { force: true });
  await bo.control.reset(seed());
  await emptyTables(db, TABLES);
  generation = createCredentialGeneration(API_KEY);
  ctx = stationInstallContext(db, client, bo.url, generation);
});

const strict = () => bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
const count = async (table: string) => Number((await db.all<{ n: number }>(`SELECT COUNT(*) AS n FROM ${table}`))[0]!.n);
const grantRequests = (path: string) => bo.control.requests({ path }).filter((r) => r.method !== "OPTIONS");
const refresh = (version = "1.2.3") =>
  runOfflineGrantRefresh(offlineGrantRefreshSteps(), {
    db,
    client,
    generation,
    tenantId: TENANT,
    deviceId: DEVICE,
    serverUrl: bo.url,
    readVersion: async () => version,
    isRunning: () => true,
  });

describe("the refresh cycle", () => {
  it("after pairing installs the configuration, one device grant and the anchor, and reports readiness once", async () => {
    strict();
    const before = await sampleGrantClock(invoke);
    await refresh();
    expect(grantRequests("/station/grants/v1/configuration")).toHaveLength(1);
    expect(grantRequests("/station/grants/v1/keyset")).toHaveLength(1);
    expect(grantRequests("/station/grants/v1/device")).toHaveLength(1);
    const state = await db.all("SELECT mode, credential_epoch FROM offline_grant_install_state");
    expect(state).toEqual([{ mode: "strict", credential_epoch: 1 }]);
    const grants = await db.all<{ grant_json: string; grant_id: string }>("SELECT grant_id, grant_json FROM offline_grant_grants");
    expect(grants).toHaveLength(1);
    expect(JSON.parse(grants[0]!.grant_json).kindOfGrant).toBe("device");
    const clock = (await db.all<Record<string, number | string>>("SELECT * FROM offline_grant_clock"))[0]!;
    expect(clock.boot_id).toBe(before.bootId);
    // The anchor's monotonic reading precedes the request.
    expect(Number(clock.monotonic_ms)).toBeGreaterThanOrEqual(before.monotonicMs);
    const reports = bo.control.grantIssuer.readiness;
    expect(reports).toHaveLength(1);
    expect(reports[0]!.body).toMatchObject({
      clientBuild: "station:1.2.3",
      storageRevision: 1,
      installed: { mode: "strict", policyRevision: "policy-1", verifiedGrantId: grants[0]!.grant_id },
    });
    const outbox = await db.all<{ acknowledged_at: string | null }>("SELECT acknowledged_at FROM offline_grant_readiness_outbox");
    expect(outbox).toHaveLength(1);
    expect(outbox[0]!.acknowledged_at).not.toBeNull();
  });

  it("keeps a readiness answered 500 pending and resends its request id in the next cycle", async () => {
    strict();
    bo.control.grantIssuer.failNextReadiness([500]);
    await refresh();
    await refresh();
    const reports = bo.control.grantIssuer.readiness;
    expect(reports.length).toBeGreaterThanOrEqual(2);
    expect(reports[1]!.body.requestId).toBe(reports[0]!.body.requestId);
    const first = await db.all<{ acknowledged_at: string | null }>("SELECT acknowledged_at FROM offline_grant_readiness_outbox WHERE request_id = ?", [
      String(reports[0]!.body.requestId),
    ]);
    expect(first[0]!.acknowledged_at).not.toBeNull();
  });

  it("resends every pending readiness row, oldest first, each under its own request id", async () => {
    strict();
    // The first cycle's report meets a server error and stays pending.
    bo.control.grantIssuer.failNextReadiness([500]);
    await refresh("1.2.2");
    const [older] = bo.control.grantIssuer.readiness.map((r) => String(r.body.requestId));
    // A report of a later installed state is stored but its cycle ends before it is sent.
    const newer = await buildReadinessIntent({ ...ctx, clientBuild: "station:1.2.3" });
    expect(newer).not.toBeNull();
    expect(await count("offline_grant_readiness_outbox")).toBe(2);

    await refresh("1.2.3");
    // Both pending rows go first, in order; the cycle's own report of the state it installed follows.
    const sent = bo.control.grantIssuer.readiness.map((r) => String(r.body.requestId));
    expect(sent.slice(0, 3)).toEqual([older, older, newer!.requestId]);
    expect(sent.slice(3)).toHaveLength(1);
    const rows = await db.all<{ acknowledged_at: string | null }>("SELECT acknowledged_at FROM offline_grant_readiness_outbox");
    expect(rows).toHaveLength(3);
    expect(rows.every((r) => r.acknowledged_at !== null)).toBe(true);
  });

  it("stops at a pending report that fails again and leaves the later ones for the next cycle", async () => {
    strict();
    bo.control.grantIssuer.failNextReadiness([500]);
    await refresh("1.2.2");
    const [older] = bo.control.grantIssuer.readiness.map((r) => String(r.body.requestId));
    const newer = (await buildReadinessIntent({ ...ctx, clientBuild: "station:1.2.3" }))!;

    bo.control.grantIssuer.failNextReadiness([503]);
    await refresh("1.2.3");
    expect(bo.control.grantIssuer.readiness.map((r) => String(r.body.requestId))).toEqual([older, older]);
    await refresh("1.2.3");
    expect(bo.control.grantIssuer.readiness.map((r) => String(r.body.requestId)).slice(0, 4)).toEqual([older, older, older, newer.requestId]);
  });

  it("stores only the keyset when the tenant has no policy", async () => {
    await refresh();
    expect(await count("offline_grant_grants")).toBe(0);
    expect(await count("offline_grant_keysets")).toBe(1);
    expect(await count("offline_grant_keyset_commands")).toBe(1);
    expect(bo.control.grantIssuer.readiness).toHaveLength(0);
  });
});

describe("refused device answers write nothing", () => {
  const cases: Array<[string, Parameters<Backoffice["control"]["grantIssuer"]["spoilNextAnswer"]>[0], string]> = [
    ["a flipped signature bit", { forge: { signature: "flip-bit" } }, "offline grant verification failed: bad_signature"],
    ["a stranger's key", { forge: { signer: "stranger" } }, "offline grant verification failed: bad_signature"],
    ["an unknown key id", { forge: { kid: "k-nobody" } }, "offline grant verification failed: unknown_key"],
    ["a fourth part", { forge: { extraPart: true } }, "offline grant verification failed: malformed"],
    ["another issuer", { forge: { payload: { issuer: "https://elsewhere.example" } } }, "offline grant verification failed: wrong_origin"],
    ["another device's grant", { forge: { payload: { deviceId: "d-2" } } }, "offline grant owner mismatch"],
  ];
  it.each(cases)("%s", async (_name, spoiler, text) => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    bo.control.grantIssuer.spoilNextAnswer(spoiler);
    await expect(requestOfflineGrants(ctx)).rejects.toThrow(text);
    expect(await count("offline_grant_install_commands")).toBe(0);
    expect(await count("offline_grant_grants")).toBe(0);
  });

  it("fails when the boot changes while the server delays its answer, and the next request succeeds", async () => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    const fault = bo.control.fault({ path: "/station/grants/v1/device", delayMs: 300, times: 1 });
    const request = requestOfflineGrants(ctx);
    await bo.control.waitForRequest({ path: "/station/grants/v1/device" });
    setClock({ bootId: OTHER_BOOT });
    await expect(request).rejects.toThrow("offline grant clock boot changed during request");
    expect(await count("offline_grant_grants")).toBe(0);
    bo.control.removeFault(fault);
    await expect(requestOfflineGrants(ctx)).resolves.toEqual({ status: "issued", installed: true });
  });
});

describe("task grants", () => {
  beforeEach(async () => {
    await downloadShiftBundle(client, db, SHIFT, generation);
    strict();
    await installOfflineGrantConfiguration(ctx);
  });

  it("installs the task grant with its snapshot, whose scope matches the local one", async () => {
    await expect(ensureTaskGrants(ctx, { taskKind: "shift", taskId: SHIFT })).resolves.toEqual({ resuming: false });
    expect(await count("offline_grant_snapshots")).toBe(1);
    const kinds = await db.all<{ k: string }>("SELECT json_extract(grant_json, '$.kindOfGrant') AS k FROM offline_grant_grants ORDER BY k");
    expect(kinds.map((r) => r.k)).toEqual(["device", "task"]);
  });

  const refusals: Array<[string, Parameters<Backoffice["control"]["grantIssuer"]["spoilNextAnswer"]>[0], string]> = [
    ["a canonical text off by one character", { alterCanonical: true }, "offline grant canonical digest mismatch"],
    ["a task grant without its snapshot", { dropSnapshots: true }, "offline grant task snapshot set mismatch"],
    ["a pickup snapshot", { snapshotTaskKind: "pickup" }, "offline grant task kind is not supported by Station"],
  ];
  it.each(refusals)("refuses %s and stores nothing", async (_name, spoiler, text) => {
    bo.control.grantIssuer.spoilNextAnswer(spoiler);
    await expect(requestOfflineGrants(ctx, { taskKind: "shift", taskId: SHIFT })).rejects.toThrow(text);
    expect(await count("offline_grant_snapshots")).toBe(0);
    expect(await count("offline_grant_install_commands")).toBe(0);
  });

  it("answers the same token for the same grant id when asked again", async () => {
    await requestOfflineGrants(ctx, { taskKind: "shift", taskId: SHIFT });
    const first = await db.all("SELECT grant_id, compact FROM offline_grant_grants");
    await requestOfflineGrants(ctx, { taskKind: "shift", taskId: SHIFT });
    expect(await db.all("SELECT grant_id, compact FROM offline_grant_grants")).toEqual(first);
  });
});

describe("readiness", () => {
  it("reuses one outbox row and request id for one installed state", async () => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    await requestOfflineGrants(ctx);
    const readinessCtx = { ...ctx, clientBuild: "station:1.2.3" };
    const a = await buildReadinessIntent(readinessCtx);
    const b = await buildReadinessIntent(readinessCtx);
    expect(a?.requestId).toBe(b?.requestId);
    await expect(sendOfflineGrantReadiness(readinessCtx, a)).resolves.toBe(true);
    await expect(buildReadinessIntent(readinessCtx)).resolves.toBeNull();
    expect(await readInstalledDeviceGrant(ctx)).not.toBeNull();
  });

  it("does not send a report cancelled by a recovery again, and makes a new row for a changed install state", async () => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    await requestOfflineGrants(ctx);
    const readinessCtx = { ...ctx, clientBuild: "station:1.2.3" };
    const first = await buildReadinessIntent(readinessCtx);
    await db.run("UPDATE offline_grant_readiness_outbox SET cancelled_at = CURRENT_TIMESTAMP");
    await expect(buildReadinessIntent(readinessCtx)).resolves.toBeNull();
    await expect(sendOfflineGrantReadiness(readinessCtx, first)).resolves.toBe(false);
    expect(bo.control.grantIssuer.readiness).toHaveLength(0);
    await installOfflineGrantConfiguration(ctx);
    const next = await buildReadinessIntent(readinessCtx);
    expect(next?.requestId).not.toBe(first?.requestId);
    expect(await count("offline_grant_readiness_outbox")).toBe(2);
  });
});

describe("the anchor and stale installs", () => {
  it("anchors the server's time to a monotonic reading taken before the request, so trusted time never runs behind the server", async () => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    await requestOfflineGrants(ctx);
    const row = (await db.all<Record<string, number | string>>("SELECT * FROM offline_grant_clock"))[0]!;
    const serverNow = bo.control.now();
    const sample = await sampleGrantClock(invoke);
    const time = trustedTime(
      { serverMs: Number(row.server_ms), monotonicMs: Number(row.monotonic_ms), bootId: String(row.boot_id), highWaterMs: Number(row.high_water_ms), wallHighWaterMs: Number(row.wall_high_water_ms) },
      sample,
    );
    expect(time).toEqual({ trusted: true, now: Number(row.server_ms) + sample.monotonicMs - Number(row.monotonic_ms) });
    expect(time.trusted && time.now).toBeGreaterThanOrEqual(serverNow);
  });

  it("answers false and writes nothing for an envelope older than the installed one", async () => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    const stale = await nextGrantRequestSequence(db);
    await requestOfflineGrants(ctx);
    const before = await db.all("SELECT grant_id FROM offline_grant_grants");
    bo.control.grantIssuer.setWindows({ device: { startOffsetMs: 0, lengthMs: 60_000 } });
    const answer = (await client.post("/station/grants/v1/device", { protocol: "offline-grants-v1", capability: "offline-grants-v1", requestId: crypto.randomUUID() })) as {
      envelope: { serverTime: number };
    };
    const keyset = (await client.get("/station/grants/v1/keyset")) as never;
    const sample = await sampleGrantClock(invoke);
    const clock = { serverMs: answer.envelope.serverTime, monotonicMs: sample.monotonicMs, bootId: sample.bootId, wallMs: sample.wallMs };
    await expect(installGrantEnvelope(ctx, { envelope: answer.envelope, keyset, sequence: stale, clock })).resolves.toBe(false);
    expect(await db.all("SELECT grant_id FROM offline_grant_grants")).toEqual(before);
    await expect(installGrantEnvelope(ctx, { envelope: answer.envelope, keyset, sequence: stale + 10, clock: { ...clock, serverMs: 1 } })).rejects.toThrow(
      "offline grant clock anchor mismatch",
    );
  });

  it("answers false and writes nothing while an evidence recovery is pending", async () => {
    strict();
    await installOfflineGrantConfiguration(ctx);
    const fenced = { ...ctx, fences: { replacementInProgress: async () => false, evidenceRecoveryPending: async () => true } };
    await expect(requestOfflineGrants(fenced)).resolves.toEqual({ status: "issued", installed: false });
    expect(await count("offline_grant_install_commands")).toBe(0);
  });

  it("fails a configuration for another device and installs nothing", async () => {
    const other = { ...ctx, expectedDevice: { ...ctx.expectedDevice, deviceId: "d-2" } };
    await expect(installOfflineGrantConfiguration(other)).rejects.toThrow("offline grant configuration owner mismatch");
    await expect(installOfflineGrantConfiguration({ ...ctx, configuredOrigin: "https://elsewhere.example" })).rejects.toThrow(
      "offline grant configuration origin mismatch",
    );
    expect(await count("offline_grant_configuration_commands")).toBe(0);
  });

  it("fails with the keyset's denial", async () => {
    strict();
    bo.control.grants.denyKeyset("facts_unknown");
    await expect(requestOfflineGrants(ctx)).rejects.toThrow("offline grants denied: facts_unknown");
  });
});

describe("hostile server answers", () => {
  let deep: unknown = {};
  for (let i = 0; i < 1000; i++) deep = { a: deep };
  const answers: Array<[string, unknown]> = [
    ["a number", 5],
    ["a list", []],
    ["an unknown status", { status: "maybe" }],
    ["an envelope of another protocol", { status: "issued", envelope: { protocol: "x" } }],
    ["a grant list that is text", { status: "issued", envelope: { protocol: "offline-grants-v1", serverTime: 1, owner: {}, mode: "strict", grants: "t", taskSnapshots: [] } }],
    ["a denial with an unknown reason", { status: "denied", reason: "because" }],
    ["deeply nested members", { status: "issued", envelope: deep }],
    ["a huge text", { status: "denied", reason: "x".repeat(2_000_000) }],
  ];
  it.each(answers)("refuses %s as a device answer with a clear error and writes nothing", async (_name, body) => {
    strict();
    bo.control.fault({ path: "/station/grants/v1/device", status: 200, body, times: 1 });
    await expect(requestOfflineGrants(ctx)).rejects.toThrow("offline grant answer is not valid");
    expect(await count("offline_grant_install_commands")).toBe(0);
    expect(await count("offline_grant_keyset_commands")).toBe(0);
  });

  it("refuses a configuration answer with a lone surrogate in its owner", async () => {
    bo.control.fault({ path: "/station/grants/v1/configuration", status: 200, body: { protocol: "offline-grants-v1", owner: "\ud800" }, times: 1 });
    await expect(installOfflineGrantConfiguration(ctx)).rejects.toThrow("offline grant answer is not valid");
  });
});
