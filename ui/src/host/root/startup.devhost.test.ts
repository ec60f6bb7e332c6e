// @vitest-environment node
// Start-up against the real native side: every command it sends passes a
// tap that records the order, on its way to the development host.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { invoke, listen } from "../../bridge";
import { createHardwareBridge } from "../../devices/hardware";
import { readSoundSettings } from "../../devices/sound";
import { applyMigrations } from "../../store/migrations";
import { createStationDb } from "../../store/station-db";
import { connectedDevhost } from "../../../test/devhost";
import { readHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { configCommands } from "../../link/stationConfig";
import { createWindowModeController } from "../windowMode";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { sealRecoveryForOwner } from "../../link/recovery";
import { deviceRecoveryPort } from "./recoveryPort";
import { startStation, type Enrolment, type StartupSink } from "./startup";
import type { FatalReason } from "./screenChoice";

const devhost = connectedDevhost();

function tapped() {
  const sent: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const tap = <T>(command: string, args?: Record<string, unknown>) => {
    sent.push({ command, args });
    return invoke<T>(command, args);
  };
  return { sent, tap };
}

function run(tap: ReturnType<typeof tapped>["tap"]) {
  const db = createStationDb(tap);
  const logged: string[] = [];
  const seen: { fatal?: FatalReason; enrolment?: Enrolment; scannerStatus: unknown[] } = { scannerStatus: [] };
  const sink: StartupSink = {
    sound: () => undefined,
    hardware: () => undefined,
    scannerStatus: (s) => seen.scannerStatus.push(s),
    fatal: (reason) => (seen.fatal = reason),
    enrolment: (e) => (seen.enrolment = e),
  };
  const handle = startStation(
    {
      db,
      startLockdown: () => createWindowModeController({ invoke: tap, logError: () => undefined }).start(),
      readSound: readSoundSettings,
      readHardware: readHardwareConfig,
      hardware: createHardwareBridge({ invoke: tap, listen }),
      applyMigrations: (d) => applyMigrations(d),
      config: configCommands(tap),
      recovery: deviceRecoveryPort(configCommands(tap)),
      log: (message) => logged.push(message),
    },
    sink,
  );
  return { handle, seen, logged, db };
}

// The position of the first call matching `pick`.
const first = (sent: ReturnType<typeof tapped>["sent"], pick: (c: { command: string; args?: Record<string, unknown> }) => boolean) => sent.findIndex(pick);
const isSchema = (c: { command: string; args?: Record<string, unknown> }) => c.command === "plugin:sql|execute" && /CREATE TABLE/i.test(String(c.args?.query));

describe("start-up on the real native side", () => {
  it("on a new workstation: lockdown, defaults, no scanners, the schema, then station.json", async () => {
    const { sent, tap } = tapped();
    const { handle, seen, logged } = run(tap);
    await handle.done;
    handle.stop();

    const lockdown = first(sent, (c) => c.command === "enter_lockdown");
    const hardwareRead = first(sent, (c) => c.command === "plugin:sql|select" && String(c.args?.query).includes("station_meta"));
    const scanners = first(sent, (c) => c.command === "configure_scanners");
    const schema = first(sent, isSchema);
    const enrolment = first(sent, (c) => c.command === "read_config");
    expect(lockdown).toBe(0);
    expect([lockdown, hardwareRead, scanners, schema, enrolment]).toEqual([...[lockdown, hardwareRead, scanners, schema, enrolment]].sort((a, b) => a - b));
    expect(Math.min(hardwareRead, scanners, schema, enrolment)).toBeGreaterThan(0);
    expect(sent[scanners]!.args).toEqual({ scanners: [] });
    expect(seen.fatal).toBeUndefined();
    expect(seen.enrolment?.recovery).toEqual({ owner: null, phase: "active" });
    expect(Object.keys(seen.enrolment!.record)).toEqual(["machineId"]);
    expect(seen.scannerStatus[0]).toBeNull();
    expect(existsSync(join(devhost().dataDir, "station.json"))).toBe(true);
    // The development host has no window to lock: the failure is the window mode's to show.
    expect(logged).toEqual([]);
  });

  it("stops at a schema that cannot be applied: the fatal screen, the migration error logged, no enrolment read", async () => {
    const blocker = createStationDb();
    await blocker.run("DROP TABLE IF EXISTS station_processed_codes").catch(() => undefined);
    await blocker.run("DROP VIEW IF EXISTS station_processed_codes");
    await blocker.run("CREATE TABLE station_processed_codes (x)");
    try {
      const { sent, tap } = tapped();
      const { handle, seen, logged } = run(tap);
      await handle.done;
      handle.stop();
      expect(seen.fatal).toBe("database");
      expect(seen.enrolment).toBeUndefined();
      expect(logged).toEqual(["station: applyMigrations failed"]);
      expect(sent.some((c) => c.command === "read_config")).toBe(false);
    } finally {
      await blocker.run("DROP TABLE station_processed_codes");
    }
  });

  it("finishes a recovery cut off between sealing and the wipe: the key is cleared and the owner waits sealed", async () => {
    const db = createStationDb();
    const config = configCommands();
    const { machineId } = await config.readConfig();
    const record = { machineId, deviceId: "d-1", tenantId: "t-1", apiKey: "sealed-key", serverUrl: "https://mes.example" };
    await config.writeConfig(record);
    await db.run("DELETE FROM station_device_recovery");
    await db.run("INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at) VALUES ('s-1', 'd-1', 'raw', 'ok', '2030-01-01T00:00:00Z')");
    try {
      const recovery = deviceRecoveryPort(config);
      await recovery.ensureRecoveryRow(db, record);
      await sealRecoveryForOwner(db, record, createCredentialGeneration("sealed-key"));
      // The program stops here; the next start finds the key still in the file.
      const { tap } = tapped();
      const { handle, seen, logged } = run(tap);
      await handle.done;
      handle.stop();
      expect(logged).toEqual([]);
      expect(seen.enrolment?.recovery).toEqual({
        owner: { serverOrigin: "https://mes.example", tenantId: "t-1", deviceId: "d-1", kind: "station" },
        phase: "sealed",
      });
      expect(seen.enrolment?.record).toEqual({ machineId, deviceId: "d-1", serverUrl: "https://mes.example" });
      expect(seen.enrolment?.summary).toMatchObject({ scans: 1, total: 1 });
    } finally {
      await db.run("DELETE FROM outbox; DELETE FROM station_device_recovery; DELETE FROM station_device_owners;");
      await config.writeConfig({ machineId });
    }
  });

  it("leaves local work without a provable owner unresolved, with its census", async () => {
    const db = createStationDb();
    const config = configCommands();
    const { machineId } = await config.readConfig();
    await config.writeConfig({ machineId, deviceId: "d-1", serverUrl: "https://mes.example" });
    await db.run("DELETE FROM station_device_recovery");
    await db.run("INSERT INTO outbox (shift_id, terminal_id, raw, verdict, scanned_at) VALUES ('s-1', 'd-1', 'raw', 'ok', '2030-01-01T00:00:00Z')");
    try {
      const { tap } = tapped();
      const { handle, seen } = run(tap);
      await handle.done;
      handle.stop();
      expect(seen.enrolment?.recovery).toEqual({ owner: null, phase: "owner_unresolved" });
      expect(seen.enrolment?.summary).toMatchObject({ scans: 1 });
    } finally {
      await db.run("DELETE FROM outbox; DELETE FROM station_device_recovery; DELETE FROM station_device_owners;");
      await config.writeConfig({ machineId });
    }
  });
});
