import { describe, expect, it, vi } from "vitest";
import { defaultHardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { RecoveryPort, RecoveryState } from "./recoveryPort";
import { RECOVERY_STORE_ABSENT, recoveryStoreAbsent } from "../../../test/fixtures/host/root/absentServices";
import { readEnrolment, startStation, type StartupDeps, type StartupSink } from "./startup";

const enrolled: StationConfigRecord = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", apiKey: "key", serverUrl: "http://127.0.0.1:1" };
const db = { run: vi.fn(), all: vi.fn(), atomic: vi.fn() };

function deps(over: Partial<StartupDeps> = {}): StartupDeps {
  return {
    db,
    startLockdown: () => () => undefined,
    readSound: async () => ({ muted: false, volume: 1 }),
    readHardware: async () => defaultHardwareConfig(),
    hardware: { configureScanners: async () => undefined, onScannerStatus: async () => () => undefined },
    applyMigrations: async () => undefined,
    config: { readConfig: async () => enrolled, clearCredential: async () => undefined },
    recovery: recoveryStoreAbsent,
    log: () => undefined,
    ...over,
  };
}

function sink(): StartupSink & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    sound: () => calls.push("sound"),
    hardware: () => calls.push("hardware"),
    scannerStatus: (s) => calls.push(`scanner:${s}`),
    fatal: (r) => calls.push(`fatal:${r}`),
    enrolment: () => calls.push("enrolment"),
  };
}

describe("start-up", () => {
  it("logs the migration error itself with the fatal screen's reason", async () => {
    const logged: Array<[string, unknown]> = [];
    const out = sink();
    const failure = new Error("table station_processed_codes already exists");
    await startStation(deps({ applyMigrations: () => Promise.reject(failure), log: (m, e) => logged.push([m, e]) }), out).done;
    expect(logged).toEqual([["station: applyMigrations failed", failure]]);
    expect(out.calls).toContain("fatal:database");
    expect(out.calls).not.toContain("enrolment");
  });

  it("logs a failed scanner configuration and status subscription and starts on", async () => {
    const logged: string[] = [];
    const out = sink();
    const handle = startStation(
      deps({
        hardware: { configureScanners: () => Promise.reject(new Error("port busy")), onScannerStatus: () => Promise.reject(new Error("no events")) },
        log: (m) => logged.push(m),
      }),
      out,
    );
    await handle.done;
    await Promise.resolve();
    expect(logged.sort()).toEqual(["station: configuring scanners failed", "station: scanner status subscription failed"]);
    expect(out.calls).toContain("enrolment");
  });

  it("gives the fatal screen for an enrolment or recovery row that cannot be read, and logs why", async () => {
    for (const failing of [
      deps({ config: { readConfig: () => Promise.reject(new Error("bad json")), clearCredential: async () => undefined } }),
      deps({ recovery: { ...recoveryStoreAbsent, ensureRecoveryRow: () => Promise.reject(new Error("Recovery state unavailable")) } }),
    ]) {
      const logged: string[] = [];
      const out = sink();
      await startStation({ ...failing, log: (m) => logged.push(m) }, out).done;
      expect(out.calls).toContain("fatal:recovery");
      expect(out.calls).not.toContain("enrolment");
      expect(logged).toEqual(["station: reading the enrolment failed"]);
    }
  });

  it("publishes nothing once stopped, and undoes the lockdown start and the status subscription", async () => {
    const stopLockdown = vi.fn();
    const unlisten = vi.fn();
    let release!: () => void;
    const out = sink();
    const handle = startStation(
      deps({
        startLockdown: () => stopLockdown,
        hardware: { configureScanners: async () => undefined, onScannerStatus: async () => unlisten },
        applyMigrations: () => new Promise<void>((r) => (release = r)),
      }),
      out,
    );
    await vi.waitFor(() => expect(release).toBeTypeOf("function"));
    handle.stop();
    release();
    await handle.done;
    expect(stopLockdown).toHaveBeenCalledOnce();
    expect(unlisten).toHaveBeenCalledOnce();
    expect(out.calls).not.toContain("enrolment");
  });

  it("starts on the defaults when the hardware read fails", async () => {
    const configured: unknown[] = [];
    await startStation(
      deps({
        readHardware: () => Promise.reject(new Error("no table")),
        hardware: { configureScanners: async (s) => void configured.push(s), onScannerStatus: async () => () => undefined },
      }),
      sink(),
    ).done;
    expect(configured).toEqual([[]]);
  });
});

describe("reading the enrolment with its recovery state", () => {
  const states = (...list: RecoveryState[]) => {
    const ensure = vi.fn<RecoveryPort["ensureRecoveryRow"]>();
    for (const s of list) ensure.mockResolvedValueOnce(s);
    return ensure;
  };
  const summary = { scans: 4, inventoryScans: 0, productLabels: 0, boxes: 0, exceptions: 0, closes: 0, conflicts: 0, quarantinedLabels: 0, unknownPrints: 0, total: 4 };

  it("an active row: no summary, one reconciliation", async () => {
    const ensure = states({ owner: null, phase: "active" });
    const result = await readEnrolment({ db, config: deps().config, recovery: { ensureRecoveryRow: ensure, readRecoverySummary: vi.fn() } });
    expect(result).toEqual({ record: enrolled, recovery: { owner: null, phase: "active" }, summary: null });
    expect(ensure).toHaveBeenCalledOnce();
  });

  const OWNER = { serverOrigin: "https://mes.example", tenantId: "t-1", deviceId: "d-1", kind: "station" as const };
  it("a sealed row with the key still in the file: the key is cleared, read again and reconciled again", async () => {
    const cleared = { ...enrolled, apiKey: undefined };
    const readConfig = vi.fn<() => Promise<StationConfigRecord>>().mockResolvedValueOnce(enrolled).mockResolvedValueOnce(cleared);
    const clearCredential = vi.fn(async () => undefined);
    const ensure = states({ owner: OWNER, phase: "sealed" }, { owner: OWNER, phase: "sealed" });
    const result = await readEnrolment({ db, config: { readConfig, clearCredential }, recovery: { ensureRecoveryRow: ensure, readRecoverySummary: async () => summary } });
    expect(clearCredential).toHaveBeenCalledOnce();
    expect(ensure.mock.calls.map((c) => c[1])).toEqual([enrolled, cleared]);
    expect(result).toEqual({ record: cleared, recovery: { owner: OWNER, phase: "sealed" }, summary });
  });

  it("an unresolved owner keeps the key and brings the summary", async () => {
    const clearCredential = vi.fn(async () => undefined);
    const ensure = states({ owner: null, phase: "owner_unresolved" });
    const result = await readEnrolment({ db, config: { readConfig: async () => enrolled, clearCredential }, recovery: { ensureRecoveryRow: ensure, readRecoverySummary: async () => summary } });
    expect(clearCredential).not.toHaveBeenCalled();
    expect(result.summary).toEqual(summary);
  });
});

describe("the recovery store's absent state", () => {
  it("knows no row: every enrolment is active, nothing is counted, sealing records nothing, a recovery cannot run", async () => {
    expect(await recoveryStoreAbsent.ensureRecoveryRow(db, enrolled)).toEqual({ owner: null, phase: "active" });
    expect((await recoveryStoreAbsent.readRecoverySummary(db)).total).toBe(0);
    await expect(recoveryStoreAbsent.beginRecoverySealing(db, { machineId: "m", deviceId: "d", tenantId: "t", serverUrl: "u" }, {} as never)).resolves.toBeUndefined();
    await expect(recoveryStoreAbsent.recoverCredential(db, enrolled, {} as never, [])).rejects.toThrow(RECOVERY_STORE_ABSENT);
  });
});
