// @vitest-environment node
// The setup screen's re-pair on the real database and enrolment file: the
// key is sealed with its owner before it goes, the local work stays, and a
// recovery pairing of the same device takes it over, a replacement drain
// with it (against the real test server).
import { beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient } from "../../link/api";
import { createCredentialGeneration, type CredentialGeneration } from "../../link/credentialGeneration";
import { installProvisioning } from "../../link/pairing/install";
import { ownerFromConfig } from "../../link/pairing/owner";
import { pairRecoveredStation } from "../../link/pairing/pair";
import { beginRecoverySealing, ensureRecoveryRow, readRecoveryRow } from "../../link/recovery";
import { createReplacementWatcher, isReplacementInProgress, mayResumeTaskDuringReplacement, readReplacementDrain, type ReplacementDrainView } from "../../link/replacement";
import { applyMigrations } from "../../store/migrations";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { configCommands, type StationConfigRecord } from "../../link/stationConfig";
import { resetCredentialFromSetup } from "./credentialReset";
import { deviceRecoveryPort } from "./recoveryPort";
import type { Enrolment } from "./startup";

connectedDevhost();
let db: StationDb;
const config = configCommands();
const SERVER = "https://mes.example";
const OWNER = { serverOrigin: SERVER, tenantId: "t-1", deviceId: "d-1", kind: "station" as const };

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db);
});

describe("re-pairing from the setup screen", () => {
  it("seals the key with its owner, keeps the local work, and a recovery pairing of the same device takes it over", async () => {
    const { machineId } = await config.readConfig();
    const record: StationConfigRecord = { machineId, deviceId: "d-1", tenantId: "t-1", apiKey: "old-key", serverUrl: SERVER };
    await config.writeConfig(record);
    const recovery = await ensureRecoveryRow(db, record);
    await db.run("INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at) VALUES ('s-1', 'd-1', 'raw', 'ok', '2030-01-01T00:00:00Z')");
    const identity = { machineId, deviceId: "d-1", tenantId: "t-1", serverUrl: SERVER };
    const generation = createCredentialGeneration("old-key", (g) => beginRecoverySealing(db, identity, g));
    const published: Enrolment[] = [];
    await resetCredentialFromSetup({
      db,
      enrolment: { record, recovery, summary: null },
      generation,
      config,
      recovery: deviceRecoveryPort(config),
      floorWork: () => [],
      runTransition: async (transition, publish) => {
        const result = await transition();
        publish?.(result);
        return result;
      },
      publish: (next) => void published.push(next),
      log: () => undefined,
    });
    expect(generation.sealed).toBe(true);
    const last = published.at(-1)!;
    expect(last.recovery).toEqual({ owner: OWNER, phase: "sealed" });
    expect(last.summary).toMatchObject({ scans: 1, total: 1 });
    expect(last.record).toEqual({ machineId, deviceId: "d-1", serverUrl: SERVER });
    expect(await db.all("SELECT COUNT(*) AS n FROM outbox")).toEqual([{ n: 1 }]);

    await installProvisioning(
      { deviceId: "d-1", deviceName: "Station 7", tenantId: "t-1", organizationName: "Org", apiKey: "new-key", serverUrl: SERVER, operators: [operator("op-1")] },
      { machineId, exec: db, writeConfig: config.writeConfig, expectedOwner: OWNER, expectedDeviceId: "d-1" },
    );
    expect(await readRecoveryRow(db)).toMatchObject({ phase: "active", candidateHash: null });
    expect((await config.readConfig()).apiKey).toBe("new-key");
    expect(await db.all("SELECT COUNT(*) AS n FROM outbox")).toEqual([{ n: 1 }]);
  });
});

// A recovery answer names its device by a UUID.
const DEVICE = "d0d0d0d0-0000-4000-8000-000000000001";
const KEY = "replaced-device-key";
const replacedSeed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  devices: [{ id: DEVICE, tenantId: "t-1", name: "Station 7", lineId: null, apiKey: KEY }],
  operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Anna Petrova", login: "001", role: "operator", pin: "1234" }],
});

describe("re-pairing from the setup screen during a device replacement", () => {
  it("carries the drain over to the recovered key: its report goes, a cancel ends it and work resumes", async () => {
    for (const table of ["station_device_recovery", "station_device_owners", "device_replacement_drain", "outbox"]) await db.run(`DELETE FROM ${table}`);
    const bo = await startBackoffice({ seed: replacedSeed(), pinIterations: 10_000 });
    try {
      const { machineId } = await config.readConfig();
      const record: StationConfigRecord = { machineId, deviceId: DEVICE, tenantId: "t-1", apiKey: KEY, serverUrl: bo.url };
      await config.writeConfig(record);
      const recovery = await ensureRecoveryRow(db, record);
      const identity = { machineId, deviceId: DEVICE, tenantId: "t-1", serverUrl: bo.url };
      const seen = { cancels: 0, views: [] as ReplacementDrainView[], errors: [] as string[] };
      const watch = (generation: CredentialGeneration, apiKey: string) =>
        createReplacementWatcher({
          exec: db,
          client: createStationApiClient({ machineId, serverUrl: bo.url, apiKey, deviceId: DEVICE }),
          generation,
          expectedDevice: { tenantId: "t-1", deviceId: DEVICE },
          clientBuild: async () => "station:test",
          activeTask: () => null,
          onCancelled: () => seen.cancels++,
          onDrain: () => undefined,
          publish: (view) => void seen.views.push(view),
          log: (_message, error) => void seen.errors.push(String(error)),
        });

      const old = createCredentialGeneration(KEY, (g) => beginRecoverySealing(db, identity, g));
      bo.control.replacement.plan(DEVICE);
      await watch(old, KEY).poll();
      expect(await readReplacementDrain(db)).toMatchObject({ state: "draining" });
      expect(bo.control.replacement.reports).toHaveLength(1);

      await resetCredentialFromSetup({
        db,
        enrolment: { record, recovery, summary: null },
        generation: old,
        config,
        recovery: deviceRecoveryPort(config),
        floorWork: () => [],
        runTransition: async (transition, publish) => {
          const result = await transition();
          publish?.(result);
          return result;
        },
        publish: () => undefined,
        log: (_message, error) => void seen.errors.push(String(error)),
      }).catch((err: unknown) => {
        throw new Error(`reset failed: ${seen.errors.join("; ")}`, { cause: err });
      });
      const code = bo.control.issuePairingCode({ tenantId: "t-1", deviceId: DEVICE });
      const paired = await pairRecoveredStation(bo.url, code.code, ownerFromConfig(record)!);
      if (!paired.ok) throw new Error(`recovery pairing failed: ${paired.error}`);
      await installProvisioning(paired.provisioning, { machineId, exec: db, writeConfig: config.writeConfig, expectedOwner: ownerFromConfig(record)!, expectedDeviceId: DEVICE });
      const restored = await config.readConfig();
      await ensureRecoveryRow(db, restored);
      const fresh = createCredentialGeneration(restored.apiKey!);

      // The new key reports the drain it took over...
      const watcher = watch(fresh, restored.apiKey!);
      await watcher.poll();
      expect(seen.errors).toEqual([]);
      expect(bo.control.replacement.reports).toHaveLength(2);
      expect(seen.views.at(-1)?.drain?.reportFailed).toBe(false);

      // ...and a cancel ends it: acknowledged, settled, every task free again.
      bo.control.replacement.end(DEVICE, "cancelled");
      await watcher.poll();
      expect(seen.errors).toEqual([]);
      expect(seen.cancels).toBe(1);
      expect(bo.control.replacement.acknowledgements).toHaveLength(1);
      expect(await readReplacementDrain(db)).toMatchObject({ state: "cancelled", closureAcknowledgedAt: expect.any(String) });
      expect(await isReplacementInProgress(db)).toBe(false);
      expect(await mayResumeTaskDuringReplacement(db, "aaaaaaaa-0000-4000-8000-000000000001", "shift")).toBe(true);
      expect(seen.views.at(-1)?.drain).toBeNull();
    } finally {
      await bo.close();
    }
  });
});
