// @vitest-environment node
// A new device's replacement boundary and a replaced device's evidence
// recovery on the real SQLite through the development host, their reports
// against the real test server.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createStationApiClient, type StationApiClient } from "../api";
import { createCredentialGeneration, sealCredentialGeneration, type CredentialGeneration } from "../credentialGeneration";
import { API_KEY, DEVICE, emptyTables, GRANT_INSTALL_TABLES, grantWorldSeed, stationInstallContext, TENANT } from "../../../test/fixtures/link/grants/grantWorld.fixture";
import { installOfflineGrantConfiguration, requestOfflineGrants } from "../grants/install";
import { installProvisioning } from "../pairing/install";
import type { Provisioning } from "../pairing/provisioning";
import type { EvidenceRecoveryPurpose, ReplacementFence } from "../pairing/replacementWire";
import { noDeviceRecovery } from "../../../test/fixtures/link/pairing/pairingFixtures";
import type { StationConfigRecord } from "../stationConfig";
import { addScans, wipeSync } from "../../../test/fixtures/link/sync/syncFixtures";
import { INSTALL_TEXT } from "../grants/install";
import {
  BOUNDARY_TEXT,
  createReplacementWatcher,
  INTENT_PATH,
  type ReplacementDrainView,
  EVIDENCE_RECOVERY_KEY,
  REPLACEMENT_TARGET_KEY,
  EVIDENCE_RECOVERY_TEXT,
  isReplacementInProgress,
  isReplacementTargetWaiting,
  mayResumeTaskDuringReplacement,
  measureReplacementWork,
  measurementText,
  publishEvidenceRecovery,
  publishReplacementBoundary,
  readReplacementEvidenceRecovery,
  readReplacementTarget,
  sendEvidenceRecoveryReport,
  sha256Hex,
  updateReplacementBoundary,
} from ".";

connectedDevhost();
let db: StationDb;
let bo: Backoffice;
let client: StationApiClient;
let generation: CredentialGeneration;

const EXECUTION = "c0ffee00-0000-4000-8000-0000000000aa";
const BUILD = "station:1.0.0-test";
const OWNER = { tenantId: TENANT, deviceId: DEVICE, kind: "station" as const, credentialEpoch: 1 };
const FENCE: ReplacementFence = { version: 1, executionId: EXECUTION, credentialEpoch: 1, newWorkAllowedAt: 5_000, serverTime: 1_000 };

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
  await bo.control.reset(grantWorldSeed());
  await emptyTables(db, GRANT_INSTALL_TABLES);
  await wipeSync(db);
  await db.run("DELETE FROM device_replacement_drain");
  generation = createCredentialGeneration(API_KEY);
});

const provisioning = (change: Partial<Provisioning> = {}): Provisioning => ({
  deviceId: DEVICE,
  deviceName: "Station",
  tenantId: TENANT,
  organizationName: "Dairy",
  apiKey: API_KEY,
  serverUrl: bo.url,
  operators: [operator("op-1")],
  ...change,
});
const storedFence = async () => (await readReplacementTarget(db))?.fence;
const metaKeys = async () => (await db.all<{ key: string; value: string }>("SELECT key, value FROM station_meta ORDER BY key")).map((r) => `${r.key}=${r.value}`);

describe("a grant configuration answer's boundary", () => {
  it.each<[string, { fence?: Partial<ReplacementFence>; owner?: Partial<typeof OWNER> }, number | string]>([
    ["a smaller server time is not stored", { fence: { serverTime: 999 } }, 1_000],
    ["the same server time stays", { fence: { serverTime: 1_000 } }, 1_000],
    ["a larger server time is stored", { fence: { serverTime: 3_000 } }, 3_000],
    ["another epoch", { fence: { credentialEpoch: 2 }, owner: { credentialEpoch: 2 } }, BOUNDARY_TEXT.identityMismatch],
    ["an epoch other than the owner's", { fence: { credentialEpoch: 2, serverTime: 3_000 } }, BOUNDARY_TEXT.identityMismatch],
    ["another execution", { fence: { executionId: "c0ffee00-0000-4000-8000-0000000000bb", serverTime: 3_000 } }, BOUNDARY_TEXT.identityMismatch],
    ["another boundary time", { fence: { newWorkAllowedAt: 9_000, serverTime: 3_000 } }, BOUNDARY_TEXT.identityMismatch],
    ["another device's owner", { owner: { deviceId: "d-2" }, fence: { serverTime: 3_000 } }, BOUNDARY_TEXT.identityMismatch],
  ])("%s", async (_name, change, outcome) => {
    await publishReplacementBoundary(db, provisioning({ replacement: FENCE }));
    const update = updateReplacementBoundary(db, generation, { ...OWNER, ...change.owner }, { ...FENCE, ...change.fence });
    if (typeof outcome === "string") await expect(update).rejects.toThrow(outcome);
    else await update;
    expect((await storedFence())?.serverTime).toBe(typeof outcome === "number" ? outcome : 1_000);
  });

  it("stops waiting once a server time at the boundary arrives", async () => {
    await publishReplacementBoundary(db, provisioning({ replacement: FENCE }));
    expect(await isReplacementTargetWaiting(db)).toBe(true);
    expect(await mayResumeTaskDuringReplacement(db, "s-1", "shift")).toBe(false);
    expect(await isReplacementInProgress(db)).toBe(true);
    await updateReplacementBoundary(db, generation, OWNER, { ...FENCE, serverTime: 5_000 });
    expect(await isReplacementTargetWaiting(db)).toBe(false);
    expect(await mayResumeTaskDuringReplacement(db, "s-1", "shift")).toBe(true);
    expect(await isReplacementInProgress(db)).toBe(false);
  });

  it.each<[string, () => Promise<CredentialGeneration>, boolean, string]>([
    ["no stored boundary", async () => createCredentialGeneration(API_KEY), false, BOUNDARY_TEXT.pairingMissing],
    ["another credential", async () => createCredentialGeneration("another-key"), true, BOUNDARY_TEXT.identityMismatch],
    [
      "a sealed credential",
      async () => {
        const g = createCredentialGeneration(API_KEY);
        await sealCredentialGeneration(g);
        return g;
      },
      true,
      BOUNDARY_TEXT.credentialChanged,
    ],
  ])("%s: refused, nothing stored", async (_name, make, stored, text) => {
    if (stored) await publishReplacementBoundary(db, provisioning({ replacement: FENCE }));
    const before = await metaKeys();
    await expect(updateReplacementBoundary(db, await make(), OWNER, { ...FENCE, serverTime: 4_000 })).rejects.toThrow(text);
    expect(await metaKeys()).toEqual(before);
  });

  it("arrives with the test server's configuration answer and moves with its clock", async () => {
    bo.control.setTime(Date.parse("2030-01-01T08:00:00Z"), { frozen: true });
    const fence = bo.control.replacement.placeBoundary(DEVICE, 600_000, 1);
    await publishReplacementBoundary(db, provisioning({ replacement: fence }));
    const ctx = stationInstallContext(db, client, bo.url, generation);
    await installOfflineGrantConfiguration(ctx);
    expect(await isReplacementTargetWaiting(db)).toBe(true);
    bo.control.advanceTime(600_000);
    await installOfflineGrantConfiguration(ctx);
    expect(await isReplacementTargetWaiting(db)).toBe(false);
    expect((await storedFence())?.serverTime).toBe(fence.newWorkAllowedAt);
  });
});

describe("pairing with a boundary", () => {
  const written: StationConfigRecord[] = [];
  const install = (p: Provisioning) =>
    installProvisioning(p, { machineId: "m-1", exec: db, recoverySteps: noDeviceRecovery, writeConfig: async (r) => void written.push(r) });
  beforeEach(() => void (written.length = 0));

  it("without a boundary while the stored one waits: refused, nothing written", async () => {
    await install(provisioning({ replacement: FENCE }));
    const target = await readReplacementTarget(db);
    await expect(install(provisioning({ apiKey: "next-key" }))).rejects.toThrow(BOUNDARY_TEXT.required);
    expect(written).toHaveLength(1);
    expect(await readReplacementTarget(db)).toEqual(target);
  });

  it("without a boundary after it passed: pairing goes on and the record stays", async () => {
    await install(provisioning({ replacement: { ...FENCE, serverTime: 5_000 } }));
    const target = await readReplacementTarget(db);
    await install(provisioning({ apiKey: "next-key" }));
    expect(written).toHaveLength(2);
    expect(await readReplacementTarget(db)).toEqual(target);
  });

  it.each<[string, Partial<Provisioning>, Partial<ReplacementFence>, number | string]>([
    ["the same execution with a later server time replaces it", {}, { serverTime: 2_000 }, 2_000],
    ["a later epoch under a new key replaces it", { apiKey: "next-key" }, { credentialEpoch: 2, serverTime: 2_000 }, 2_000],
    ["an earlier server time", {}, { serverTime: 500 }, BOUNDARY_TEXT.publicationFailed],
    ["the same epoch under a new key", { apiKey: "next-key" }, { serverTime: 2_000 }, BOUNDARY_TEXT.publicationFailed],
    ["another execution", {}, { executionId: "c0ffee00-0000-4000-8000-0000000000bb" }, BOUNDARY_TEXT.publicationFailed],
    ["another boundary time", {}, { newWorkAllowedAt: 6_000 }, BOUNDARY_TEXT.publicationFailed],
  ])("a second answer, %s", async (_name, change, fence, outcome) => {
    await publishReplacementBoundary(db, provisioning({ replacement: FENCE }));
    const again = publishReplacementBoundary(db, provisioning({ ...change, replacement: { ...FENCE, ...fence } }));
    if (typeof outcome === "string") await expect(again).rejects.toThrow(outcome);
    else await again;
    expect((await storedFence())?.serverTime).toBe(typeof outcome === "number" ? outcome : 1_000);
  });
});

const purpose = (change: Partial<EvidenceRecoveryPurpose> = {}): EvidenceRecoveryPurpose => ({
  version: 1,
  purpose: "replacement_evidence_recovery",
  operatorRoster: "preserve_sealed",
  executionId: EXECUTION,
  intentId: "c0ffee00-0000-4000-8000-0000000000cc",
  credentialEpoch: 2,
  requestedAt: "2030-01-01T00:00:00Z",
  expiresAt: "2030-01-02T00:00:00Z",
  ...change,
});

describe("pairing with an evidence recovery purpose", () => {
  it.each<[string, Partial<Provisioning>, string | "replaced" | "kept"]>([
    ["the same execution with a smaller epoch", { recovery: purpose({ credentialEpoch: 1 }), apiKey: "next-key" }, EVIDENCE_RECOVERY_TEXT.ownerChanged],
    ["another execution", { recovery: purpose({ executionId: "c0ffee00-0000-4000-8000-0000000000bb" }) }, EVIDENCE_RECOVERY_TEXT.ownerChanged],
    ["another device", { deviceId: "d-2", recovery: purpose() }, EVIDENCE_RECOVERY_TEXT.ownerChanged],
    ["another server", { serverUrl: "https://elsewhere.example", recovery: purpose() }, EVIDENCE_RECOVERY_TEXT.ownerChanged],
    ["the same epoch under another key", { apiKey: "next-key", recovery: purpose() }, EVIDENCE_RECOVERY_TEXT.ownerChanged],
    ["no purpose", {}, EVIDENCE_RECOVERY_TEXT.purposeRequired],
    ["a later epoch under a new key", { apiKey: "next-key", recovery: purpose({ credentialEpoch: 3 }) }, "replaced"],
    ["the same key again", { recovery: purpose() }, "kept"],
  ])("%s", async (_name, change, outcome) => {
    await publishEvidenceRecovery(db, provisioning({ recovery: purpose() }));
    await addScans(db, 1, 1);
    bo.control.replacement.issueEvidenceRecovery(DEVICE, 2);
    // A report stored already: a repeat with the same key keeps it.
    await db.run("UPDATE station_meta SET value = json_set(value, '$.sequence', 4) WHERE key = 'replacement_evidence_recovery_v1'");
    const before = await readReplacementEvidenceRecovery(db);
    const again = publishEvidenceRecovery(db, provisioning(change));
    if (outcome === "replaced") {
      await again;
      expect(await readReplacementEvidenceRecovery(db)).toMatchObject({ sequence: -1, recovery: { credentialEpoch: 3 } });
    } else if (outcome === "kept") {
      await again;
      expect(await readReplacementEvidenceRecovery(db)).toEqual(before);
    } else {
      await expect(again).rejects.toThrow(outcome);
      expect(await readReplacementEvidenceRecovery(db)).toEqual(before);
    }
  });

  it("needs the new key", async () => {
    await expect(publishEvidenceRecovery(db, provisioning({ apiKey: "", recovery: purpose() }))).rejects.toThrow(EVIDENCE_RECOVERY_TEXT.credentialMissing);
    expect(await readReplacementEvidenceRecovery(db)).toBeNull();
  });
});

describe("the evidence recovery report", () => {
  async function recovering() {
    const issued = bo.control.replacement.issueEvidenceRecovery(DEVICE, 1);
    await publishEvidenceRecovery(db, provisioning({ recovery: issued }));
    return issued;
  }
  const serverReports = () => bo.control.replacement.recoveryReports;

  it("blocked, then measured and sent again with the next sequence, then eligible and kept completed", async () => {
    await recovering();
    await addScans(db, 1, 2);
    const first = await sendEvidenceRecoveryReport(db, generation, client, BUILD);
    expect(first?.report).toMatchObject({ reportSequence: 0, storageRevision: 1, pending: { scans: 2 }, clientBuild: BUILD });
    expect(first?.response.eligibility).toEqual({ status: "blocked", reasons: ["pending_scans"] });
    const m = await measureReplacementWork(db);
    expect(first?.report.journal).toEqual({ digest: await sha256Hex(measurementText(m, false)), highestSequence: m.highestSequence });
    expect(await readReplacementEvidenceRecovery(db)).toMatchObject({ sequence: 0, body: null, completed: false });

    await db.run("DELETE FROM outbox");
    const second = await sendEvidenceRecoveryReport(db, generation, client, BUILD);
    expect(second?.report).toMatchObject({ reportSequence: 1, storageRevision: 2 });
    expect(second?.response.eligibility.status).toBe("eligible");
    expect(await readReplacementEvidenceRecovery(db)).toMatchObject({ sequence: 1, body: null, completed: true });
    expect(await sendEvidenceRecoveryReport(db, generation, client, BUILD)).toBeNull();
    expect(serverReports()).toHaveLength(2);
    // A replaced device starts no task again, even once its evidence is handed over.
    expect(await mayResumeTaskDuringReplacement(db, "s-1", "shift")).toBe(false);
    expect(await isReplacementInProgress(db)).toBe(true);
  });

  it.each<[string, () => Promise<CredentialGeneration>]>([
    [
      "a sealed credential",
      async () => {
        const g = createCredentialGeneration(API_KEY);
        await sealCredentialGeneration(g);
        return g;
      },
    ],
    ["another credential", async () => createCredentialGeneration("another-key")],
  ])("%s: refused, nothing sent or stored", async (_name, make) => {
    await recovering();
    const before = await metaKeys();
    await expect(sendEvidenceRecoveryReport(db, await make(), client, BUILD)).rejects.toThrow(EVIDENCE_RECOVERY_TEXT.credentialChanged);
    expect(serverReports()).toHaveLength(0);
    expect(await metaKeys()).toEqual(before);
  });

  it("an answer for another request: refused, the stored report is sent again unchanged", async () => {
    await recovering();
    bo.control.fault({
      path: "/station/replacement-recovery/readiness",
      times: 1,
      status: 200,
      body: { requestId: "c0ffee00-0000-4000-8000-0000000000dd", intentId: "c0ffee00-0000-4000-8000-0000000000cc", receivedAt: "2030-01-01T00:00:00Z", unsupportedChannels: [], eligibility: { status: "eligible", reasons: [] } },
    });
    await expect(sendEvidenceRecoveryReport(db, generation, client, BUILD)).rejects.toThrow(EVIDENCE_RECOVERY_TEXT.acknowledgementMismatch);
    const stored = (await readReplacementEvidenceRecovery(db))!;
    expect(stored.body?.reportSequence).toBe(0);
    const sent = await sendEvidenceRecoveryReport(db, generation, client, BUILD);
    expect(sent?.report.requestId).toBe(stored.body?.requestId);
  });

  it("while pending, a grant install answers false and writes nothing", async () => {
    await recovering();
    bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-1" });
    const ctx = stationInstallContext(db, client, bo.url, generation);
    await expect(requestOfflineGrants(ctx)).resolves.toEqual({ status: "issued", installed: false });
    expect(await db.all("SELECT 1 FROM offline_grant_install_commands")).toEqual([]);
    expect(await db.all("SELECT 1 FROM offline_grant_grants")).toEqual([]);
  });
});

describe("stored records that are not what the station wrote", () => {
  let deep = "0";
  for (let i = 0; i < 100_000; i++) deep = `{"fence":${deep}}`;
  it.each<[string, string]>([
    ["not JSON", "{"],
    ["a member too many", '{"tenantId":"t","deviceId":"d","serverOrigin":"o","credentialOwnership":"c","fence":null,"extra":1}'],
    ["deep nesting", deep],
    ["a lone surrogate", '"\\ud800"'],
    ["a huge text", JSON.stringify("x".repeat(2_000_000))],
  ])("%s: refused, and every task stays held", async (_name, text) => {
    for (const [key, read, refusal] of [
      [REPLACEMENT_TARGET_KEY, () => readReplacementTarget(db), BOUNDARY_TEXT.invalidTarget],
      [EVIDENCE_RECOVERY_KEY, () => readReplacementEvidenceRecovery(db), EVIDENCE_RECOVERY_TEXT.invalidRecord],
    ] as const) {
      await db.run("DELETE FROM station_meta");
      await db.run("INSERT INTO station_meta (key, value) VALUES (?, ?)", [key, text]);
      await expect(read()).rejects.toThrow(refusal);
      await expect(mayResumeTaskDuringReplacement(db, "s-1", "shift")).rejects.toThrow(refusal);
    }
  });

  it("a configuration answer with a malformed boundary is refused and the stored boundary stays", async () => {
    await publishReplacementBoundary(db, provisioning({ replacement: FENCE }));
    bo.control.fault({ path: "/station/grants/v1/configuration", times: 1, status: 200, body: { ...(await configurationBody()), replacement: { ...FENCE, serverTime: "later" } } });
    await expect(installOfflineGrantConfiguration(stationInstallContext(db, client, bo.url, generation))).rejects.toThrow(INSTALL_TEXT.answerInvalid);
    expect(await storedFence()).toEqual(FENCE);
  });
});

async function configurationBody(): Promise<Record<string, unknown>> {
  const res = await fetch(`${bo.url}/station/grants/v1/configuration`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": API_KEY },
    body: JSON.stringify({ protocol: "offline-grants-v1", capability: "offline-grants-v1", requestId: crypto.randomUUID() }),
  });
  return (await res.json()) as Record<string, unknown>;
}

describe("the replacement poll", () => {
  async function pollOnce() {
    const views: ReplacementDrainView[] = [];
    const w = createReplacementWatcher({
      exec: db,
      client,
      generation,
      expectedDevice: { tenantId: TENANT, deviceId: DEVICE },
      clientBuild: async () => BUILD,
      activeTask: () => null,
      onDrain: () => undefined,
      onCancelled: () => undefined,
      publish: (v) => views.push(v),
    });
    await w.poll();
    w.stop();
    return views;
  }
  const intentQueries = () => bo.control.requests({ path: INTENT_PATH }).filter((r) => r.method === "GET");

  it("shows a waiting boundary's time, without measurements", async () => {
    await publishReplacementBoundary(db, provisioning({ replacement: FENCE }));
    const views = await pollOnce();
    expect(views.at(-1)?.drain).toEqual({ intentId: EXECUTION, measurements: null, resumeTasks: [], reportFailed: false, targetWaitingUntil: 5_000 });
  });

  it("with an evidence recovery sends its report and asks for no intent", async () => {
    const issued = bo.control.replacement.issueEvidenceRecovery(DEVICE, 1);
    await publishEvidenceRecovery(db, provisioning({ recovery: issued }));
    await addScans(db, 1, 1);
    const views = await pollOnce();
    expect(views.at(-1)?.drain).toMatchObject({ intentId: issued.executionId, resumeTasks: [], reportFailed: false, measurements: { pending: { scans: 1 } } });
    expect(views.at(-1)?.drain).not.toHaveProperty("targetWaitingUntil");
    expect(bo.control.replacement.recoveryReports).toHaveLength(1);
    expect(intentQueries()).toEqual([]);
  });

  it("a failed report shows as failed, and the stored report is sent again at the next poll", async () => {
    const issued = bo.control.replacement.issueEvidenceRecovery(DEVICE, 1);
    await publishEvidenceRecovery(db, provisioning({ recovery: issued }));
    bo.control.fault({ path: "/station/replacement-recovery/readiness", times: 1, status: 503 });
    expect((await pollOnce()).at(-1)?.drain?.reportFailed).toBe(true);
    const stored = (await readReplacementEvidenceRecovery(db))!.body!;
    expect((await pollOnce()).at(-1)?.drain?.reportFailed).toBe(false);
    expect(bo.control.replacement.recoveryReports.map((r) => r.body.requestId)).toEqual([stored.requestId]);
  });
});
