// Runs the start-up once per mount and keeps what it learns: the sound and
// hardware settings, the scanner status, a fatal reason, the enrolment.
// Scanners are configured again whenever their list changes or the setup
// screen closes (the counter).
import { useEffect, useRef, useState } from "react";
import type { ScannerSummary } from "../../devices/hardware";
import { defaultSoundSettings, type SoundSettings } from "../../devices/sound";
import { configuredScanners, defaultHardwareConfig, type HardwareConfig } from "../../devices/hardware/hardwareConfig";
import type { RootDeps } from "./deps";
import type { FatalReason } from "./screenChoice";
import { configureScanners, startStation, type Enrolment } from "./startup";

export interface StartupState {
  sound: SoundSettings;
  setSound: (sound: SoundSettings) => void;
  hardware: HardwareConfig;
  setHardware: (config: HardwareConfig) => void;
  scannerStatus: ScannerSummary | null;
  fatal: FatalReason | null;
  setFatal: (reason: FatalReason) => void;
  enrolment: Enrolment | null;
  setEnrolment: (next: Enrolment | ((current: Enrolment | null) => Enrolment | null)) => void;
}

export function useStartup(deps: RootDeps, scannerCounter: number): StartupState {
  const [sound, setSound] = useState<SoundSettings>(defaultSoundSettings);
  const [hardware, setHardware] = useState<HardwareConfig>(defaultHardwareConfig);
  const [hardwareRead, setHardwareRead] = useState(false);
  const [scannerStatus, setScannerStatus] = useState<ScannerSummary | null>(null);
  const [fatal, setFatal] = useState<FatalReason | null>(null);
  const [enrolment, setEnrolment] = useState<Enrolment | null>(null);
  const depsRef = useRef(deps);

  useEffect(() => {
    const d = depsRef.current;
    const handle = startStation(
      {
        db: d.db,
        startLockdown: () => d.windowMode.start(),
        readSound: d.readSound,
        readHardware: d.readHardware,
        hardware: d.hardwareBridge,
        applyMigrations: d.applyMigrations,
        config: d.config,
        recovery: d.recovery,
        log: d.log,
      },
      {
        sound: setSound,
        hardware: (config) => {
          setHardware(config);
          setHardwareRead(true);
        },
        scannerStatus: setScannerStatus,
        fatal: setFatal,
        enrolment: setEnrolment,
      },
    );
    return () => handle.stop();
  }, []);

  // The first configuration is start-up's own; later ones follow the list
  // and the counter.
  const scannerKey = JSON.stringify(configuredScanners(hardware));
  const configured = useRef<string | null>(null);
  useEffect(() => {
    if (!hardwareRead) return;
    const key = `${scannerKey}#${scannerCounter}`;
    if (configured.current === null) {
      configured.current = key;
      return;
    }
    if (configured.current === key) return;
    configured.current = key;
    void configureScanners({ hardware: depsRef.current.hardwareBridge, log: depsRef.current.log }, { scannerStatus: setScannerStatus }, JSON.parse(scannerKey));
  }, [hardwareRead, scannerKey, scannerCounter]);

  return { sound, setSound, hardware, setHardware, scannerStatus, fatal, setFatal, enrolment, setEnrolment };
}
