// @vitest-environment node
// The device recovery row on the real database and the real enrolment file:
// the first start's phase, pairing, sealing, restoring and the census.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { patience } from "../../../test/patience";
import { applyMigrations } from "../../store/migrations";
import { readOperatorsMirror, replaceOperatorRoster, SEALED_ROSTER_KEY } from "../../store/roster";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { createCredentialGeneration, FloorWorkBarrierTimeoutError, ownershipDigest, acquireCommitLease } from "../credentialGeneration";
import { installProvisioning } from "../pairing/install";
import { stationOwnerKey, type StationOwner } from "../pairing/owner";
import type { Provisioning } from "../pairing/provisioning";
import { configCommands, readStationConfig, writeStationConfig, type StationConfigRecord } from "../stationConfig";
import {
  beginRecoverySealing,
  ensureRecoveryRow,
  readRecoveryRow,
  readRecoverySummary,
  recoverRejectedCredential,
  RECOVERY_CREDENTIAL_CHANGED,
  RECOVERY_IDENTITY_UNAVAILABLE,
  RECOVERY_OWNER_CHANGED,
  RECOVERY_OWNER_MISMATCH,
  RECOVERY_STATE_UNAVAILABLE,
  restoreRecoveredCredential,
  sealLegacyCredential,
  sealRecoveryForOwner,
  wipeLocalTaskData,
} from "./index";
import { isGenerationRecoveryOwner, isOwnershipCurrent } from "../evidence";

connectedDevhost();
let db: StationDb;
let machineId: string;

const SERVER = "https://mes.example";
const OWNER: StationOwner = { serverOrigin: SERVER, tenantId: "t-1", deviceId: "d-1", kind: "station" };
const enrolled = (change: Partial<StationConfigRecord> = {}): StationConfigRecord => ({
  machineId,
  deviceId: "d-1",
  tenantId: "t-1",
  deviceName: "Station 7",
  organizationName: "Org",
  apiKey: "old-key",
  serverUrl: SERVER,
  ...change,
});
const provisioning = (change: Partial<Provisioning> = {}): Provisioning => ({
  deviceId: "d-1",
  deviceName: "Station 7",
  tenantId: "t-1",
  organizationName: "Org",
  apiKey: "new-key",
  serverUrl: SERVER,
  operators: [operator("op-1")],
  ...change,
});

const addOutbox = (terminal: string | null) =>
  db.run("INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at) VALUES ('s-1', ?, 'raw', 'ok', '2030-01-01T00:00:00Z')", [terminal]);
const addBox = (id: string, values: { terminal?: string | null; closed?: boolean; acked?: boolean; confirmed?: number; revision?: number } = {}) =>
  db.run(
    `INSERT INTO boxes_mirror (box_id, shift_id, sscc, opened_at, closed_at, acked_at, terminal_id, confirmed_revision, reconciliation_revision)
     VALUES (?, 's-1', '000000000000000001', '2030-01-01T00:00:00Z', ?, ?, ?, ?, ?)`,
    [
      id,
      values.closed ? "2030-01-01T00:01:00Z" : null,
      values.acked ? "2030-01-01T00:02:00Z" : null,
      values.terminal === undefined ? "d-1" : values.terminal,
      values.confirmed ?? 1,
      values.revision ?? 1,
    ],
  );
const owners = async () => (await db.all<{ credential_hash: string; owner_json: string }>("SELECT credential_hash, owner_json FROM station_device_owners ORDER BY credential_hash"));

// A station enrolled for OWNER whose old key was sealed: the state a recovery pairing starts from.
async function sealedStation(): Promise<void> {
  await writeStationConfig(enrolled());
  expect(await ensureRecoveryRow(db, enrolled())).toEqual({ owner: OWNER, phase: "active" });
  await sealRecoveryForOwner(db, enrolled(), createCredentialGeneration("old-key"));
}

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
  machineId = (await readStationConfig()).machineId;
});

beforeEach(async () => {
  await db.run(
    "DELETE FROM station_device_recovery; DELETE FROM station_device_owners; DELETE FROM outbox; DELETE FROM boxes_mirror; DELETE FROM station_meta; DELETE FROM operators_mirror; DELETE FROM operators_mirror_b;",
  );
  await writeStationConfig({ machineId });
});

describe("the first start", () => {
  it.each<[string, () => Promise<void>, Partial<StationConfigRecord> | null, { owner: StationOwner | null; phase: string }]>([
    ["no key and no local work", async () => {}, { deviceId: undefined, tenantId: undefined, apiKey: undefined, serverUrl: undefined }, { owner: null, phase: "active" }],
    ["an enrolled key and its own records", () => addOutbox("d-1").then(() => addBox("b-1")), {}, { owner: OWNER, phase: "active" }],
    ["an outbox row and a device id without key", () => addOutbox("d-1"), { apiKey: undefined }, { owner: null, phase: "owner_unresolved" }],
    ["a device id without key and no work", async () => {}, { apiKey: undefined }, { owner: null, phase: "owner_unresolved" }],
    ["a box of another terminal despite a valid enrolment", () => addBox("b-1", { terminal: "d-9" }), {}, { owner: null, phase: "owner_unresolved" }],
    ["a key without device id and local work", () => addOutbox(null), { deviceId: undefined }, { owner: null, phase: "owner_unresolved" }],
    ["a key without device id and no work", async () => {}, { deviceId: undefined }, { owner: null, phase: "active" }],
    [
      "a pending label batch that is no JSON",
      () => db.run("INSERT INTO station_meta (key, value) VALUES ('sync_pending_product_label_batch', '{not json')"),
      {},
      { owner: null, phase: "owner_unresolved" },
    ],
    [
      "a floor pointer of another credential",
      () => db.run(`INSERT INTO station_meta (key, value) VALUES ('active_inventory_floor_task_v1', '{"credentialOwnership":"other"}')`),
      {},
      { owner: null, phase: "owner_unresolved" },
    ],
  ])("with %s", async (_, prepare, change, expected) => {
    await prepare();
    const record = { ...enrolled(), ...change };
    for (const key of Object.keys(record) as Array<keyof StationConfigRecord>) if (record[key] === undefined) delete record[key];
    expect(await ensureRecoveryRow(db, record)).toEqual(expected);
    // A second start changes nothing.
    expect(await ensureRecoveryRow(db, record)).toEqual(expected);
  });

  it("gives an empty station an ownerless row that a pairing adopts, listing the new key", async () => {
    expect(await ensureRecoveryRow(db, { machineId })).toEqual({ owner: null, phase: "active" });
    await installProvisioning(provisioning(), { machineId, exec: db, writeConfig: writeStationConfig });
    expect(await readRecoveryRow(db)).toEqual({
      machineId,
      ownerJson: stationOwnerKey(OWNER),
      phase: "active",
      activeHash: await ownershipDigest("new-key"),
      candidateHash: null,
    });
    expect(await owners()).toEqual([{ credential_hash: await ownershipDigest("new-key"), owner_json: stationOwnerKey(OWNER) }]);
    expect((await readStationConfig()).apiKey).toBe("new-key");
  });

  it("seals an owner whose key is gone or changed at the next start", async () => {
    await ensureRecoveryRow(db, enrolled());
    await replaceOperatorRoster(db, [operator("op-1")]);
    expect(await ensureRecoveryRow(db, enrolled({ apiKey: "another-key" }))).toEqual({ owner: OWNER, phase: "sealed" });
    expect(await readOperatorsMirror(db)).toEqual([]);
    expect(await db.all("SELECT key FROM station_meta WHERE key = ?", [SEALED_ROSTER_KEY])).toHaveLength(1);
  });
});

describe("sealing and restoring", () => {
  it("keeps old records for nobody while sealed and for the new key after recovery", async () => {
    const old = await ownershipDigest("old-key");
    const fresh = await ownershipDigest("new-key");
    expect(await isOwnershipCurrent(db, old, old)).toBe(true);
    expect(await isOwnershipCurrent(db, old, fresh)).toBe(false);
    await sealedStation();
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "sealed", activeHash: old });
    for (const caller of [old, fresh]) expect(await isOwnershipCurrent(db, caller, old)).toBe(false);
    await restoreRecoveredCredential(db, OWNER, provisioning(), writeStationConfig);
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "active", activeHash: fresh, candidateHash: null });
    expect(await isOwnershipCurrent(db, fresh, old)).toBe(true);
    expect(await isOwnershipCurrent(db, fresh, fresh)).toBe(true);
    expect(await isOwnershipCurrent(db, old, old)).toBe(false);
    expect(await isOwnershipCurrent(db, fresh, await ownershipDigest("stranger"))).toBe(false);
    expect(await isGenerationRecoveryOwner(db, createCredentialGeneration("new-key"))).toBe(true);
    expect(await isGenerationRecoveryOwner(db, createCredentialGeneration("old-key"))).toBe(false);
  });

  it("finishes at the next start a restore interrupted after the enrolment was written", async () => {
    await sealedStation();
    await expect(
      restoreRecoveredCredential(db, OWNER, provisioning(), async (record) => {
        await writeStationConfig(record);
        throw new Error("power lost");
      }),
    ).rejects.toThrow("power lost");
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "restoring", candidateHash: await ownershipDigest("new-key") });
    expect(await ensureRecoveryRow(db, await readStationConfig())).toEqual({ owner: OWNER, phase: "active" });
    expect(await readRecoveryRow(db)).toMatchObject({ activeHash: await ownershipDigest("new-key"), candidateHash: null });
  });

  it("seals again at the next start a restore interrupted before the enrolment was written", async () => {
    await sealedStation();
    await writeStationConfig(enrolled({ apiKey: undefined }));
    await expect(
      restoreRecoveredCredential(db, OWNER, provisioning(), async () => {
        throw new Error("power lost");
      }),
    ).rejects.toThrow("power lost");
    expect(await ensureRecoveryRow(db, await readStationConfig())).toEqual({ owner: OWNER, phase: "sealed" });
    expect(await readRecoveryRow(db)).toMatchObject({ activeHash: await ownershipDigest("old-key"), candidateHash: null });
  });

  it("refuses a restore for another owner or while the row is not sealed, changing nothing", async () => {
    await writeStationConfig(enrolled());
    await ensureRecoveryRow(db, enrolled());
    const before = await readRecoveryRow(db);
    await expect(restoreRecoveredCredential(db, OWNER, provisioning(), writeStationConfig)).rejects.toThrow(RECOVERY_OWNER_MISMATCH);
    await sealRecoveryForOwner(db, enrolled(), createCredentialGeneration("old-key"));
    const sealed = await readRecoveryRow(db);
    expect(sealed).toEqual({ ...before, phase: "sealed" });
    const other = { ...OWNER, deviceId: "d-2" };
    await expect(restoreRecoveredCredential(db, other, provisioning({ deviceId: "d-2" }), writeStationConfig)).rejects.toThrow(RECOVERY_OWNER_MISMATCH);
    await expect(restoreRecoveredCredential(db, OWNER, provisioning({ tenantId: "t-2" }), writeStationConfig)).rejects.toThrow(RECOVERY_OWNER_MISMATCH);
    expect(await readRecoveryRow(db)).toEqual(sealed);
    expect((await readStationConfig()).apiKey).toBe("old-key");
  });

  it("lets a stale seal change nothing", async () => {
    await writeStationConfig(enrolled());
    await ensureRecoveryRow(db, enrolled());
    const before = await readRecoveryRow(db);
    const identity = { machineId, deviceId: "d-1", tenantId: "t-1", serverUrl: SERVER };
    await expect(beginRecoverySealing(db, identity, createCredentialGeneration("retired-key"))).rejects.toThrow(RECOVERY_OWNER_CHANGED);
    await expect(beginRecoverySealing(db, { ...identity, tenantId: "t-2" }, createCredentialGeneration("old-key"))).rejects.toThrow(RECOVERY_OWNER_CHANGED);
    await expect(sealRecoveryForOwner(db, enrolled(), createCredentialGeneration("retired-key"))).rejects.toThrow(RECOVERY_OWNER_CHANGED);
    await expect(sealLegacyCredential(db, enrolled(), async () => {})).rejects.toThrow(RECOVERY_CREDENTIAL_CHANGED);
    expect(await readRecoveryRow(db)).toEqual(before);
  });

  it("waits for the key's commit leases before the roster is sealed", async () => {
    await writeStationConfig(enrolled());
    await ensureRecoveryRow(db, enrolled());
    await replaceOperatorRoster(db, [operator("op-1")]);
    const identity = { machineId, deviceId: "d-1", tenantId: "t-1", serverUrl: SERVER };
    const generation = createCredentialGeneration("old-key", (g) => beginRecoverySealing(db, identity, g));
    const lease = acquireCommitLease(generation)!;
    let done = false;
    const sealing = sealRecoveryForOwner(db, enrolled(), generation).then(() => void (done = true));
    await expect.poll(async () => (await readRecoveryRow(db))?.phase, patience).toBe("sealing");
    expect(done).toBe(false);
    expect(await readOperatorsMirror(db)).toHaveLength(1);
    lease.release();
    await sealing;
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "sealed" });
    expect(await readOperatorsMirror(db)).toEqual([]);
  });

  it("seals an ownerless key, clears it and leaves the data unresolved", async () => {
    const legacy: StationConfigRecord = { machineId, apiKey: "bare-key", serverUrl: SERVER };
    await writeStationConfig(legacy);
    expect(await ensureRecoveryRow(db, legacy)).toEqual({ owner: null, phase: "active" });
    await db.run("INSERT INTO station_meta (key, value) VALUES (?, '{}')", [SEALED_ROSTER_KEY]);
    const config = configCommands();
    await sealLegacyCredential(db, legacy, () => config.clearCredential());
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "owner_unresolved", ownerJson: null, activeHash: null });
    expect(await readStationConfig()).toEqual({ machineId, serverUrl: SERVER });
    expect(await db.all("SELECT key FROM station_meta WHERE key = ?", [SEALED_ROSTER_KEY])).toEqual([]);
    // A second run finds the credential gone.
    await expect(sealLegacyCredential(db, legacy, () => config.clearCredential())).rejects.toThrow(RECOVERY_CREDENTIAL_CHANGED);
  });

  it("makes an unknown owner out of a sealed ownerless row once the key is gone", async () => {
    const legacy: StationConfigRecord = { machineId, apiKey: "bare-key", serverUrl: SERVER };
    await ensureRecoveryRow(db, legacy);
    await db.run("UPDATE station_device_recovery SET phase = 'sealing'");
    expect(await ensureRecoveryRow(db, legacy)).toEqual({ owner: null, phase: "sealed" });
    expect(await ensureRecoveryRow(db, { machineId, serverUrl: SERVER })).toEqual({ owner: null, phase: "owner_unresolved" });
  });

  it("fails on a row whose owner text is no owner", async () => {
    await ensureRecoveryRow(db, enrolled());
    for (const text of ["{broken", "[]", JSON.stringify({ ...OWNER, extra: 1 }), JSON.stringify("\ud800")]) {
      await db.run("UPDATE station_device_recovery SET owner_json = ?", [text]);
      await expect(ensureRecoveryRow(db, enrolled())).rejects.toThrow(RECOVERY_STATE_UNAVAILABLE);
    }
  });
});

describe("the credential recovery", () => {
  it("seals, counts, clears the key and keeps the rest of the enrolment", async () => {
    await writeStationConfig(enrolled());
    await ensureRecoveryRow(db, enrolled());
    await replaceOperatorRoster(db, [operator("op-1")]);
    for (let i = 0; i < 5; i += 1) await addOutbox("d-1");
    await addBox("b-1", { closed: true });
    const identity = { machineId, deviceId: "d-1", tenantId: "t-1", serverUrl: SERVER };
    const generation = createCredentialGeneration("old-key", (g) => beginRecoverySealing(db, identity, g));
    const result = await recoverRejectedCredential(db, configCommands(), machineId, generation, []);
    expect(result.recovery).toEqual({ owner: OWNER, phase: "sealed" });
    expect(result.summary).toMatchObject({ scans: 5, boxes: 1, total: 6 });
    // Clearing keeps the station's identity: machine, device and server.
    const kept = { machineId, deviceId: "d-1", serverUrl: SERVER };
    expect(result.record).toEqual(kept);
    expect(await readStationConfig()).toEqual(kept);
    expect(await readOperatorsMirror(db)).toEqual([]);
    // The pairing screen then restores the owner; the old records become the new key's.
    await installProvisioning(provisioning(), { machineId, exec: db, writeConfig: writeStationConfig, expectedOwner: OWNER, expectedDeviceId: "d-1" });
    expect(await ensureRecoveryRow(db, await readStationConfig())).toEqual({ owner: OWNER, phase: "active" });
    expect(await isOwnershipCurrent(db, await ownershipDigest("new-key"), await ownershipDigest("old-key"))).toBe(true);
    expect((await readOperatorsMirror(db)).map((o) => o.operatorId)).toEqual(["op-1"]);
  });

  it("fails while floor work does not settle, keeping the key, and succeeds when run again after it settled", async () => {
    await writeStationConfig(enrolled());
    await ensureRecoveryRow(db, enrolled());
    const identity = { machineId, deviceId: "d-1", tenantId: "t-1", serverUrl: SERVER };
    const generation = createCredentialGeneration("old-key", (g) => beginRecoverySealing(db, identity, g));
    const never = { idle: () => new Promise<void>(() => undefined) };
    await expect(recoverRejectedCredential(db, configCommands(), machineId, generation, [never], 1)).rejects.toBeInstanceOf(FloorWorkBarrierTimeoutError);
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "sealed" });
    expect((await readStationConfig()).apiKey).toBe("old-key");
    const result = await recoverRejectedCredential(db, configCommands(), machineId, generation, []);
    expect(result.recovery).toEqual({ owner: OWNER, phase: "sealed" });
    expect((await readStationConfig()).apiKey).toBeUndefined();
  });

  it("needs the enrolment's device, machine and server", async () => {
    await writeStationConfig(enrolled({ deviceId: undefined }));
    await expect(recoverRejectedCredential(db, configCommands(), machineId, createCredentialGeneration("old-key"), [])).rejects.toThrow(
      RECOVERY_IDENTITY_UNAVAILABLE,
    );
    await writeStationConfig(enrolled());
    await expect(recoverRejectedCredential(db, configCommands(), "another-machine", createCredentialGeneration("old-key"), [])).rejects.toThrow(
      RECOVERY_IDENTITY_UNAVAILABLE,
    );
  });

  it("keeps the recovery context when the wipe follows a seal", async () => {
    await writeStationConfig(enrolled());
    await sealedStation();
    await wipeLocalTaskData(db, () => configCommands().clearCredential(), createCredentialGeneration("old-key"));
    expect(await db.all("SELECT key FROM station_meta WHERE key = ?", [SEALED_ROSTER_KEY])).toHaveLength(1);
    expect((await readStationConfig()).apiKey).toBeUndefined();
  });
});

describe("the census", () => {
  it("counts a delivered box awaiting reconciliation and leaves an open one out", async () => {
    await addBox("open");
    await addBox("waiting-ack", { closed: true });
    await addBox("reconciled", { closed: true, acked: true, confirmed: 2, revision: 2 });
    await addBox("awaiting-reconciliation", { closed: true, acked: true, confirmed: 1, revision: 2 });
    await addOutbox("d-1");
    await db.run("INSERT INTO station_meta (key, value) VALUES ('sync_pending_scans', '{}')");
    expect(await readRecoverySummary(db)).toEqual({
      scans: 1,
      inventoryScans: 0,
      productLabels: 0,
      boxes: 2,
      exceptions: 0,
      closes: 0,
      conflicts: 0,
      quarantinedLabels: 0,
      unknownPrints: 0,
      total: 3,
    });
  });

  it("fails with the barrier's error when floor work does not settle", async () => {
    const never = { idle: () => new Promise<void>(() => undefined) };
    await expect(readRecoverySummary(db, [never], 1)).rejects.toBeInstanceOf(FloorWorkBarrierTimeoutError);
  });
});
