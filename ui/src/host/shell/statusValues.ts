// What each pill of the status bar shows, worked out from the bar's inputs
// without rendering, so every state can be checked as a table.

export type ServerReachability = "checking" | "reachable" | "unreachable";
export type ScannerState = "connected" | "partial" | "disconnected" | "keyboard";
export type PillTone = "ok" | "warn" | "neutral";
export type ConnectivityState = "sync-stuck" | "online" | "offline";

export interface PrinterSummary {
  complete: boolean;
  label: string;
  detail: string;
}

export type PillTextKey =
  | "shell.serverChecking"
  | "shell.serverAvailable"
  | "shell.serverUnavailable"
  | "shell.connected"
  | "shell.scannerPartial"
  | "shell.scannerDisconnected"
  | "shell.scannerKeyboard"
  | "shell.printerConfigured"
  | "shell.notConfigured";

export interface PillValue {
  tone: PillTone;
  // A catalogue key, or a text made here (counts); never both.
  valueKey?: PillTextKey;
  valueText?: string;
  valueShown: boolean;
  detail?: string;
}

export function connectivityState(reachability: ServerReachability, syncStuck: boolean): ConnectivityState {
  if (syncStuck) return "sync-stuck";
  return reachability === "reachable" ? "online" : "offline";
}

export function serverPill(reachability: ServerReachability): PillValue {
  switch (reachability) {
    case "reachable":
      return { tone: "ok", valueKey: "shell.serverAvailable", valueShown: false };
    case "unreachable":
      return { tone: "warn", valueKey: "shell.serverUnavailable", valueShown: true };
    case "checking":
      return { tone: "neutral", valueKey: "shell.serverChecking", valueShown: true };
  }
}

/** The sync value: the pending count, or the count, a dash and the stuck text. */
export function syncValue(pending: number, stuck: boolean, stuckText: string): string {
  return stuck ? `${pending} — ${stuckText}` : String(pending);
}

export function syncTone(stuck: boolean, attention: boolean): PillTone {
  return stuck || attention ? "warn" : "ok";
}

export function scannerPill(scanner: ScannerState): PillValue {
  switch (scanner) {
    case "connected":
      return { tone: "ok", valueKey: "shell.connected", valueShown: false };
    case "partial":
      return { tone: "warn", valueKey: "shell.scannerPartial", valueShown: true };
    case "disconnected":
      return { tone: "warn", valueKey: "shell.scannerDisconnected", valueShown: true };
    case "keyboard":
      return { tone: "neutral", valueKey: "shell.scannerKeyboard", valueShown: true };
  }
}

export function printerPill(configured: boolean, summary: PrinterSummary | null): PillValue {
  const tone: PillTone = configured && (summary === null || summary.complete) ? "ok" : "neutral";
  const valueShown = summary !== null || !configured;
  if (summary) return { tone, valueText: summary.label, valueShown, detail: summary.detail };
  return { tone, valueKey: configured ? "shell.printerConfigured" : "shell.notConfigured", valueShown };
}
