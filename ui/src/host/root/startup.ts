// The interface's start-up, in this order: lockdown, the sound and hardware
// settings, the scanners, the scanner status, the local schema, and the
// enrolment with its recovery state. Steps that wait run side by side; the
// schema and the enrolment decide whether the station can start at all.
import type { HardwareBridge, ScannerSummary } from "../../devices/hardware";
import type { SoundSettings } from "../../devices/sound";
import { MIGRATIONS_FAILED_LOG } from "../../store/migrations";
import type { StationDb } from "../../store/station-db";
import { configuredScanners, defaultHardwareConfig, type HardwareConfig, type ScannerConfig } from "../../devices/hardware/hardwareConfig";
import type { ConfigCommands, StationConfigRecord } from "../../link/stationConfig";
import type { RecoveryPort, RecoveryState, RecoverySummary } from "./recoveryPort";
import type { FatalReason } from "./screenChoice";

export const SCANNER_CONFIG_FAILED_LOG = "station: configuring scanners failed";
export const SCANNER_STATUS_FAILED_LOG = "station: scanner status subscription failed";
export const ENROLMENT_READ_FAILED_LOG = "station: reading the enrolment failed";

export type Log = (message: string, error?: unknown) => void;

export interface StartupDeps {
  db: StationDb;
  startLockdown: () => () => void;
  readSound: (db: StationDb) => Promise<SoundSettings>;
  readHardware: (db: StationDb) => Promise<HardwareConfig>;
  hardware: Pick<HardwareBridge, "configureScanners" | "onScannerStatus">;
  applyMigrations: (db: StationDb) => Promise<void>;
  config: Pick<ConfigCommands, "readConfig" | "clearCredential">;
  recovery: Pick<RecoveryPort, "ensureRecoveryRow" | "readRecoverySummary">;
  log: Log;
}

export interface Enrolment {
  record: StationConfigRecord;
  recovery: RecoveryState;
  summary: RecoverySummary | null;
}

// Where start-up puts what it learns. The root drops these once it is gone.
export interface StartupSink {
  sound(settings: SoundSettings): void;
  hardware(config: HardwareConfig): void;
  scannerStatus(summary: ScannerSummary | null): void;
  fatal(reason: FatalReason): void;
  enrolment(enrolment: Enrolment): void;
}

/** Clears the shown status and configures the readers; a failure is logged and the old readers stay. */
export async function configureScanners(deps: Pick<StartupDeps, "hardware" | "log">, sink: Pick<StartupSink, "scannerStatus">, scanners: ScannerConfig[]): Promise<void> {
  sink.scannerStatus(null);
  try {
    await deps.hardware.configureScanners(scanners);
  } catch (error) {
    deps.log(SCANNER_CONFIG_FAILED_LOG, error);
  }
}

/** Reads the enrolment and reconciles the recovery row with it; a sealed key left in the file is cleared first. */
export async function readEnrolment(deps: Pick<StartupDeps, "db" | "config" | "recovery">): Promise<Enrolment> {
  let record = await deps.config.readConfig();
  let recovery = await deps.recovery.ensureRecoveryRow(deps.db, record);
  const summary = recovery.phase === "active" ? null : await deps.recovery.readRecoverySummary(deps.db);
  if (recovery.phase === "sealed" && record.apiKey) {
    await deps.config.clearCredential();
    record = await deps.config.readConfig();
    recovery = await deps.recovery.ensureRecoveryRow(deps.db, record);
  }
  return { record, recovery, summary };
}

export interface StartupHandle {
  done: Promise<void>;
  stop(): void;
}

export function startStation(deps: StartupDeps, sink: StartupSink): StartupHandle {
  let stopped = false;
  const cleanups: Array<() => void> = [];
  const guard = <A extends unknown[]>(fn: (...args: A) => void) => (...args: A) => {
    if (!stopped) fn(...args);
  };
  const out: StartupSink = {
    sound: guard(sink.sound),
    hardware: guard(sink.hardware),
    scannerStatus: guard(sink.scannerStatus),
    fatal: guard(sink.fatal),
    enrolment: guard(sink.enrolment),
  };

  const run = async () => {
    cleanups.push(deps.startLockdown());
    // The window mode sends its request from its own queue one turn later;
    // giving it that turn keeps the lockdown request ahead of the reads.
    await Promise.resolve();
    void deps.readSound(deps.db).then(out.sound, () => undefined);
    const hardware = await deps.readHardware(deps.db).catch(() => defaultHardwareConfig());
    if (stopped) return;
    out.hardware(hardware);
    void configureScanners(deps, out, configuredScanners(hardware));
    deps.hardware.onScannerStatus((summary) => out.scannerStatus(summary)).then(
      (unlisten) => (stopped ? unlisten() : cleanups.push(unlisten)),
      (error: unknown) => deps.log(SCANNER_STATUS_FAILED_LOG, error),
    );
    try {
      await deps.applyMigrations(deps.db);
    } catch (error) {
      deps.log(MIGRATIONS_FAILED_LOG, error);
      out.fatal("database");
      return;
    }
    if (stopped) return;
    try {
      out.enrolment(await readEnrolment(deps));
    } catch (error) {
      deps.log(ENROLMENT_READ_FAILED_LOG, error);
      out.fatal("recovery");
    }
  };

  return {
    done: run(),
    stop() {
      stopped = true;
      for (const cleanup of cleanups.splice(0)) cleanup();
    },
  };
}
