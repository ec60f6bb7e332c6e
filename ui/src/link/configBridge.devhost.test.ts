// @vitest-environment node
// The configuration bridge and the hardware settings against the real
// native side: the development host's enrolment commands, the real
// `station_meta` table and, for the roster refresh, the back-office test
// server on loopback.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../backoffice/src/index";
import { connectedDevhost } from "../../test/devhost";
import { createStationApiClient } from "./api";
import { createCredentialGeneration } from "./credentialGeneration";
import { applyMigrations } from "../store/migrations";
import { readOperatorsMirror } from "../store/roster";
import { migrationStatements } from "../store/schema/statement-list";
import { createStationDb, type StationDb } from "../store/station-db";
import { defaultHardwareConfig, readHardwareConfig, writeHardwareConfig } from "../devices/hardware/hardwareConfig";
import { createRosterRefresh } from "./signIn/rosterRefresh";
import { clearCredential, hasCredential, readStationConfig, writeStationConfig } from "./stationConfig";

connectedDevhost();
let db: StationDb;
let bo: Backoffice;

const SCHEMA = migrationStatements.filter((s) =>
  ["station_meta", "operators_mirror", "operators_mirror_b", "operators_mirror.login"].includes(s.object),
);

beforeAll(async () => {
  db = createStationDb();
  await applyMigrations(db, SCHEMA);
  bo = await startBackoffice({
    seed: {
      tenants: [{ id: "t-1", organizationName: "Org" }],
      devices: [{ id: "d-1", tenantId: "t-1", name: "Station", lineId: null, apiKey: "device-key" }],
      operators: [{ operatorId: "op-1", tenantId: "t-1", name: "Ivan", login: "007", role: "operator", pin: "1234" }],
    },
    pinIterations: 10_000,
  });
});

afterAll(async () => {
  await bo?.close();
});

describe("the enrolment record through the native commands", () => {
  it("reads a new station as a record with only its machine id, and writes and clears a credential", async () => {
    const fresh = await readStationConfig();
    expect(Object.keys(fresh)).toEqual(["machineId"]);
    expect(hasCredential(fresh)).toBe(false);

    const enrolled = { ...fresh, deviceId: "d-1", deviceName: "Station", apiKey: "device-key", serverUrl: bo.url };
    await writeStationConfig(enrolled);
    const read = await readStationConfig();
    expect(read).toEqual(enrolled);
    expect(hasCredential(read)).toBe(true);

    await clearCredential();
    const cleared = await readStationConfig();
    expect(cleared.machineId).toBe(fresh.machineId);
    expect(hasCredential(cleared)).toBe(false);
  });
});

describe("the hardware settings in station_meta", () => {
  it("reads the defaults before anything is stored and when the stored text is damaged", async () => {
    expect(await readHardwareConfig(db)).toEqual(defaultHardwareConfig());
    await db.run("INSERT INTO station_meta (key, value) VALUES ('hardware_config', '{\"scanners\": [')");
    expect(await readHardwareConfig(db)).toEqual(defaultHardwareConfig());
  });

  it("writes over the stored row and reads the settings back", async () => {
    const config = {
      ...defaultHardwareConfig(),
      scanners: [
        { port: "COM3", baud: 9600 },
        { port: "COM4", baud: 115200 },
      ],
      printer: { kind: "tcp" as const, host: "10.1.1.7", port: 9100 },
      verifyPrintedLabel: true,
    };
    await writeHardwareConfig(db, config);
    await writeHardwareConfig(db, { ...config, printerLanguage: "tspl" });
    const rows = await db.all<{ value: string }>("SELECT value FROM station_meta WHERE key = 'hardware_config'");
    expect(rows).toHaveLength(1);
    expect(await readHardwareConfig(db)).toEqual({ ...config, printerLanguage: "tspl", scanner: { port: "COM3", baud: 9600 } });
  });
});

describe("the operator roster refresh", () => {
  it("replaces the local roster with the server's", async () => {
    const record = { machineId: "m-1", apiKey: "device-key", serverUrl: bo.url };
    const refresh = createRosterRefresh(createStationApiClient(record), db, createCredentialGeneration(record.apiKey), () => {});
    const [a, b] = await Promise.all([refresh(), refresh()]);
    expect([a, b]).toEqual(["updated", "updated"]);
    const operators = await readOperatorsMirror(db);
    expect(operators.map((o) => [o.operatorId, o.login, o.active])).toEqual([["op-1", "007", true]]);
    expect(bo.control.requests({ method: "GET", path: "/station/operators" })).toHaveLength(1);
  });

  it("answers unavailable for a key the server does not know, leaving the roster", async () => {
    const record = { machineId: "m-1", apiKey: "unknown-key", serverUrl: bo.url };
    const refresh = createRosterRefresh(createStationApiClient(record), db, createCredentialGeneration(record.apiKey), () => {});
    expect(await refresh()).toBe("unavailable");
    expect((await readOperatorsMirror(db)).map((o) => o.operatorId)).toEqual(["op-1"]);
  });
});
