// The workstation's hardware settings: scanners, the older single printer
// and the printer routing, kept as one JSON text under the `station_meta`
// key `hardware_config`. Reading never fails: the station must come up and
// let the operator fix the settings even when the stored text is damaged.
import {
  asPlainObject,
  MAX_BAUD,
  normalizePrinterRouting,
  normalizeSerialPort,
  type PrintTarget,
  type PrinterDpi,
  type PrinterLanguage,
  type PrinterRouting,
} from "./printTarget";
import type { StationDb } from "../../store/station-db";

export { normalizeSerialPort } from "./printTarget";

export interface ScannerConfig {
  port: string;
  baud: number;
}

export interface HardwareConfig {
  printerRouting?: PrinterRouting;
  scanner: ScannerConfig | null;
  scanners?: ScannerConfig[];
  printer: PrintTarget | null;
  printerLanguage: PrinterLanguage;
  printerDpi: PrinterDpi | null;
  verifyPrintedLabel: boolean;
}

export type HardwareConfigDb = Pick<StationDb, "run" | "all">;

export const HARDWARE_CONFIG_KEY = "hardware_config";
export const DEFAULT_SCANNER_BAUD = 9600;
export const DEFAULT_SERIAL_PRINTER_BAUD = 9600;
export const DEFAULT_TCP_PRINTER_PORT = 9100;

const SELECT_META = "SELECT value FROM station_meta WHERE key = ?";
const UPSERT_META = "INSERT INTO station_meta (key, value) VALUES (?,?)\n     ON CONFLICT(key) DO UPDATE SET value = excluded.value";

export function defaultHardwareConfig(): HardwareConfig {
  return { scanner: null, printer: null, printerLanguage: "zpl", printerDpi: null, verifyPrintedLabel: false };
}

export function normalizeScannerConfig(value: unknown): ScannerConfig | null {
  const v = asPlainObject(value);
  if (!v || typeof v.port !== "string" || v.port.includes("\u0000") || v.port.trim() === "") return null;
  const baud = v.baud === undefined ? DEFAULT_SCANNER_BAUD : v.baud;
  if (typeof baud !== "number" || !Number.isInteger(baud) || baud < 1 || baud > MAX_BAUD) return null;
  return { port: normalizeSerialPort(v.port), baud };
}

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";

/** The older single-printer member, kept readable for stations set up before routing existed. */
export function normalizeLegacyPrinter(value: unknown): PrintTarget | null {
  const v = asPlainObject(value);
  if (!v) return null;
  switch (v.kind) {
    case "serial":
      return nonEmpty(v.port) ? { kind: "serial", port: v.port, baud: typeof v.baud === "number" ? v.baud : DEFAULT_SERIAL_PRINTER_BAUD } : null;
    case "tcp":
      return nonEmpty(v.host) ? { kind: "tcp", host: v.host, port: typeof v.port === "number" ? v.port : DEFAULT_TCP_PRINTER_PORT } : null;
    case "usb":
      return typeof v.printer === "string" && v.printer.trim() !== "" ? { kind: "usb", printer: v.printer } : null;
    default:
      return null;
  }
}

function normalizeScannerList(list: unknown[]): ScannerConfig[] {
  const seen = new Set<string>();
  const out: ScannerConfig[] = [];
  for (const entry of list) {
    const scanner = normalizeScannerConfig(entry);
    // One reader per port: a second entry for a port already listed would
    // fight the first for the device, so the first one wins.
    if (!scanner || seen.has(scanner.port)) continue;
    seen.add(scanner.port);
    out.push(scanner);
  }
  return out;
}

/** Builds the settings from a stored JSON value; throws on anything that is not an object. */
export function hardwareConfigFromStored(stored: unknown): HardwareConfig {
  const v = asPlainObject(stored);
  if (!v) throw new Error("hardware_config is not an object");
  const config: Partial<HardwareConfig> = {};
  if ("printerRouting" in v) config.printerRouting = normalizePrinterRouting(v.printerRouting);
  const scanners = Array.isArray(v.scanners) ? normalizeScannerList(v.scanners as unknown[]) : undefined;
  config.scanner = scanners ? (scanners[0] ?? null) : normalizeScannerConfig(v.scanner);
  if (scanners) config.scanners = scanners;
  config.printer = normalizeLegacyPrinter(v.printer);
  config.printerLanguage = v.printerLanguage === "tspl" ? "tspl" : "zpl";
  config.printerDpi = v.printerDpi === 203 || v.printerDpi === 300 ? v.printerDpi : null;
  config.verifyPrintedLabel = v.verifyPrintedLabel === true;
  return config as HardwareConfig;
}

export async function readHardwareConfig(db: HardwareConfigDb): Promise<HardwareConfig> {
  try {
    const rows = await db.all<{ value: unknown }>(SELECT_META, [HARDWARE_CONFIG_KEY]);
    const text = rows[0]?.value;
    if (typeof text !== "string" || text === "") return defaultHardwareConfig();
    return hardwareConfigFromStored(JSON.parse(text));
  } catch {
    return defaultHardwareConfig();
  }
}

export function configuredScanners(config: HardwareConfig): ScannerConfig[] {
  if (config.scanners) return config.scanners;
  return config.scanner ? [config.scanner] : [];
}

/**
 * Stores the settings. `scanner` is rewritten as the first configured
 * scanner, so an older station version reading only that member still
 * finds a scanner that is really in use.
 */
export async function writeHardwareConfig(db: HardwareConfigDb, config: HardwareConfig): Promise<void> {
  const stored = { ...config, scanner: configuredScanners(config)[0] ?? null };
  await db.run(UPSERT_META, [HARDWARE_CONFIG_KEY, JSON.stringify(stored)]);
}
