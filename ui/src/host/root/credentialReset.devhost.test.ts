// @vitest-environment node
// The setup screen's re-pair on the real database and enrolment file: the
// key is sealed with its owner before it goes, the local work stays, and a
// recovery pairing of the same device takes it over.
import { beforeAll, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { installProvisioning } from "../../link/pairing/install";
import { beginRecoverySealing, ensureRecoveryRow, readRecoveryRow } from "../../link/recovery";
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
