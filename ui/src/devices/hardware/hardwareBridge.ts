// The interface's one module for the native scanner and printer services:
// the six device commands, the two scanner events, the revision filter that
// keeps the interface's view of the scanner registry consistent, the
// summary word of the shell and the base64 form of label bytes.
import { invoke as bridgeInvoke, listen as bridgeListen, type EventHandler, type UnlistenFn } from "../../bridge";
import { encodePrintPayload } from "./base64";
import type { PrintTarget } from "./printTarget";

export const SCAN_EVENT = "station://scan";
export const SCANNER_STATUS_EVENT = "station://scanner-status";

export type ScannerConnectionStatus = "connected" | "disconnected";

export interface ScannerConnection {
  port: string;
  baud: number;
  status: ScannerConnectionStatus;
}

export interface ScannerStatusSnapshot {
  revision: number;
  scanners: ScannerConnection[];
}

export type ScannerSummary = "connected" | "partial" | "disconnected";

export interface UsbPrinter {
  name: string;
  port: string;
}

export interface HardwareBridge {
  listScannerPorts(): Promise<string[]>;
  listUsbPrinters(): Promise<UsbPrinter[]>;
  configureScanners(scanners: ReadonlyArray<{ port: string; baud: number }>): Promise<void>;
  closeScanner(): Promise<void>;
  onScan(listener: (line: string) => void): Promise<UnlistenFn>;
  onScannerStatus(listener: (summary: ScannerSummary) => void): Promise<UnlistenFn>;
  onScannerConnections(listener: (scanners: ScannerConnection[]) => void): Promise<UnlistenFn>;
  print(target: PrintTarget, bytes: ArrayLike<number>): Promise<void>;
}

export interface BridgeTransport {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
}

const defaultTransport: BridgeTransport = {
  invoke: (command, args) => bridgeInvoke(command, args),
  listen: (event, handler) => bridgeListen(event, handler),
};

export function summarizeScanners(scanners: ReadonlyArray<ScannerConnection>): ScannerSummary {
  const connected = scanners.filter((s) => s.status === "connected").length;
  if (connected === 0) return "disconnected";
  return connected === scanners.length ? "connected" : "partial";
}

/**
 * Follows the scanner registry. The event subscription stands before the
 * current state is asked for, so a change made in between is either in the
 * answer or arrives later with a larger revision; whatever arrives with a
 * revision not above the last one applied is older news and is dropped.
 */
export async function subscribeScannerStatus(
  listener: (scanners: ScannerConnection[]) => void,
  transport: BridgeTransport = defaultTransport,
): Promise<UnlistenFn> {
  let last = -1;
  let stopped = false;
  const apply = (snapshot: ScannerStatusSnapshot) => {
    if (stopped || !(snapshot.revision > last)) return;
    last = snapshot.revision;
    listener(snapshot.scanners);
  };
  const unlisten = await transport.listen<ScannerStatusSnapshot>(SCANNER_STATUS_EVENT, (event) => apply(event.payload));
  const unsubscribe = () => {
    stopped = true;
    unlisten();
  };
  try {
    apply(await transport.invoke<ScannerStatusSnapshot>("get_scanner_connections"));
  } catch (error) {
    unsubscribe();
    throw error;
  }
  return unsubscribe;
}

export function createHardwareBridge(transport: BridgeTransport = defaultTransport): HardwareBridge {
  const { invoke, listen } = transport;
  return {
    listScannerPorts: () => invoke<string[]>("list_serial_ports"),
    listUsbPrinters: () => invoke<UsbPrinter[]>("list_usb_printers"),
    async configureScanners(scanners) {
      await invoke("configure_scanners", { scanners: scanners.map(({ port, baud }) => ({ port, baud })) });
    },
    async closeScanner() {
      await invoke("close_scanner");
    },
    onScan: (listener) => listen<string>(SCAN_EVENT, (event) => listener(event.payload)),
    onScannerStatus: (listener) => subscribeScannerStatus((scanners) => listener(summarizeScanners(scanners)), transport),
    onScannerConnections: (listener) => subscribeScannerStatus(listener, transport),
    async print(target, bytes) {
      await invoke("print_bytes", { target, payloadBase64: encodePrintPayload(bytes) });
    },
  };
}

/** The one bridge of the interface; the application root hands it on. */
export const hardwareBridge: HardwareBridge = createHardwareBridge();
