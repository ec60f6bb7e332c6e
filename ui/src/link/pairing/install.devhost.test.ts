// @vitest-environment node
// Installing pairing answers into the real database and the real enrolment
// file through the development host.
import { statSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { applyMigrations } from "../../store/migrations";
import { readOperatorsMirror, sealOperatorRoster, SEALED_ROSTER_KEY } from "../../store/roster";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { migrationStatements } from "../../store/schema/statement-list";
import { createStationDb, type StationDb } from "../../store/station-db";
import { readStationConfig, writeStationConfig, type StationConfigRecord } from "../stationConfig";
import { configRecordFor, installProvisioning, PAIRING_DEVICE_MISMATCH, RECOVERY_IDENTITY_REQUIRED, type InstallOptions } from "./install";
import { stationOwnerKey, type StationOwner } from "./owner";
import type { Provisioning } from "./provisioning";
import type { DeviceRecoverySteps, ReplacementSteps } from "./recoverySteps";
import { noDeviceRecovery } from "../../../test/fixtures/link/pairing/pairingFixtures";

const devhost = connectedDevhost();
let db: StationDb;
let machineId: string;

const SCHEMA = migrationStatements.filter((s) =>
  ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login"].includes(s.object),
);

const provisioning = (change: Partial<Provisioning> = {}): Provisioning => ({
  deviceId: "d-1",
  deviceName: "Station 7",
  tenantId: "t-1",
  organizationName: "Org",
  lineId: "l-1",
  lineName: "Line 1",
  apiKey: "fresh-key",
  serverUrl: "https://mes.example",
  operators: [operator("op-1"), operator("op-2", { active: false })],
  ...change,
});
const OWNER: StationOwner = { serverOrigin: "https://mes.example", tenantId: "t-1", deviceId: "d-1", kind: "station" };
const PURPOSE = {
  version: 1,
  purpose: "replacement_evidence_recovery",
  operatorRoster: "preserve_sealed",
  executionId: "a1b2c3d4-0000-4000-8000-000000000001",
  intentId: "a1b2c3d4-0000-4000-8000-000000000002",
  credentialEpoch: 1,
  requestedAt: "2030-01-01T00:00:00Z",
  expiresAt: "2030-01-02T00:00:00Z",
} as const;

// These cases are about the installation itself; the recovery row has its own tests.
const options = (change: Partial<InstallOptions> = {}): InstallOptions => ({
  machineId,
  exec: db,
  writeConfig: writeStationConfig,
  recoverySteps: noDeviceRecovery,
  ...change,
});
const ids = async () => (await readOperatorsMirror(db)).map((o) => o.operatorId).sort();
const sealedCopy = async () => (await db.all("SELECT value FROM station_meta WHERE key = ?", [SEALED_ROSTER_KEY])).length;

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db, SCHEMA);
  machineId = (await readStationConfig()).machineId;
});

beforeEach(async () => {
  await db.run("DELETE FROM station_meta; DELETE FROM operators_mirror; DELETE FROM operators_mirror_b;");
  await writeStationConfig({ machineId });
});

describe("installing a pairing answer", () => {
  it("publishes the roster, drops a sealed copy, then writes the enrolment with the key in a private file", async () => {
    await db.run("INSERT INTO station_meta (key, value) VALUES (?, '{}')", [SEALED_ROSTER_KEY]);
    const order: string[] = [];
    await installProvisioning(
      provisioning(),
      options({
        onRosterPublished: () => order.push("roster"),
        writeConfig: async (record) => {
          order.push("config");
          await writeStationConfig(record);
        },
      }),
    );
    expect(order).toEqual(["roster", "config"]);
    expect(await ids()).toEqual(["op-1", "op-2"]);
    expect(await sealedCopy()).toBe(0);
    const written: StationConfigRecord = await readStationConfig();
    expect(written).toEqual({
      machineId,
      deviceId: "d-1",
      deviceName: "Station 7",
      tenantId: "t-1",
      organizationName: "Org",
      lineId: "l-1",
      lineName: "Line 1",
      apiKey: "fresh-key",
      serverUrl: "https://mes.example",
    });
    expect(statSync(join(devhost().dataDir, "station.json")).mode & 0o777).toBe(0o600);
  });

  it.each<[string, Provisioning, Partial<InstallOptions>, string]>([
    ["another device than expected", provisioning(), { expectedDeviceId: "d-9" }, PAIRING_DEVICE_MISMATCH],
    ["a bad operator", provisioning({ operators: [operator("op-1", { pinHash: "1234" })] }), {}, "Invalid operator roster"],
    ["an evidence purpose without an owner", provisioning({ recovery: PURPOSE }), {}, RECOVERY_IDENTITY_REQUIRED],
    ["an expected device without an owner", provisioning(), { expectedDeviceId: "d-1" }, RECOVERY_IDENTITY_REQUIRED],
  ])("refuses %s and leaves roster and enrolment alone", async (_, p, change, message) => {
    await expect(installProvisioning(p, options(change))).rejects.toThrow(message);
    expect(await ids()).toEqual([]);
    expect(await readStationConfig()).toEqual({ machineId });
  });

  it("writes no enrolment when the roster cannot be written", async () => {
    // The database refuses every roster row, in whichever slot it goes.
    const slots = ["operators_mirror", "operators_mirror_b"];
    for (const table of slots)
      await db.run(`CREATE TRIGGER refuse_${table} BEFORE INSERT ON ${table} BEGIN SELECT RAISE(ABORT, 'ROSTER_WRITE_REFUSED'); END`);
    try {
      await expect(installProvisioning(provisioning(), options())).rejects.toThrow(/ROSTER_WRITE_REFUSED/);
    } finally {
      for (const table of slots) await db.run(`DROP TRIGGER refuse_${table}`);
    }
    expect(await readStationConfig()).toEqual({ machineId });
  });

  it("brings the sealed roster back for the owner handing over evidence", async () => {
    await installProvisioning(provisioning(), options());
    await sealOperatorRoster(db, stationOwnerKey(OWNER));
    expect(await ids()).toEqual([]);
    await installProvisioning(provisioning({ recovery: PURPOSE, operators: [operator("op-9")] }), options({ expectedOwner: OWNER }));
    expect(await ids()).toEqual(["op-1", "op-2"]);
    expect((await readStationConfig()).apiKey).toBe("fresh-key");
  });
});

describe("the recovery and replacement steps", () => {
  function tracing(log: string[], row: Awaited<ReturnType<DeviceRecoverySteps["readRecoveryOwner"]>> = null) {
    const recoverySteps: DeviceRecoverySteps = {
      readRecoveryOwner: async () => (log.push("read row"), row),
      ensureRecoveryRow: async (_db, record) => (log.push(`ensure row ${record.deviceId ?? "(bare)"}`), null),
      restoreRecoveredCredential: async (_db, owner, p, install) => {
        log.push(`restore ${owner.deviceId}`);
        await install(configRecordFor(machineId, p));
      },
    };
    const replacementSteps: ReplacementSteps = {
      publishEvidenceRecovery: async () => void log.push("evidence purpose"),
      publishReplacementBoundary: async () => void log.push("boundary"),
    };
    return { recoverySteps, replacementSteps, onRosterPublished: () => log.push("roster"), writeConfig: async () => void log.push("config") };
  }

  it("are called in the installation's order, for a new owner and for a restored one", async () => {
    const fresh: string[] = [];
    await installProvisioning(provisioning(), options(tracing(fresh)));
    expect(fresh).toEqual(["read row", "ensure row (bare)", "evidence purpose", "boundary", "roster", "config", "ensure row d-1"]);

    const restored: string[] = [];
    await installProvisioning(provisioning(), options({ ...tracing(restored), expectedOwner: OWNER }));
    expect(restored).toEqual(["restore d-1", "evidence purpose", "boundary", "roster", "config"]);
  });

  it.each([
    ["kept for an owner", { owner: OWNER, phase: "active" as const }],
    ["not active", { owner: null, phase: "sealed" as const }],
  ])("refuse a plain pairing while the recovery row is %s", async (_, row) => {
    const log: string[] = [];
    await expect(installProvisioning(provisioning(), options(tracing(log, row)))).rejects.toThrow(RECOVERY_IDENTITY_REQUIRED);
    expect(log).toEqual(["read row"]);
  });
});
