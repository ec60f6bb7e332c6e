// Values the root works out from its state: the server addresses it pairs
// and checks identity against, whether the enrolled key may be used, and
// the inputs of the status bar.
import type { Translate } from "../../foundation/texts";
import { printerPurposes, type ScannerSummary } from "../../devices/hardware";
import { resolvePrinterRouting } from "../../devices/printers";
import { configuredScanners, type HardwareConfig } from "../../devices/hardware/hardwareConfig";
import { parseServerOrigin } from "../../link/serverOrigin";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { PrinterSummary, ScannerState } from "../shell/statusValues";
import type { UpdateIndicator } from "../shell";
import type { RecoveryState } from "./recoveryPort";
import type { UpdateIndicatorSource } from "./servicePorts";

export function pairingServerUrl(record: StationConfigRecord | null, defaultOrigin: string): string | null {
  return parseServerOrigin(record?.deviceId ? record.serverUrl : defaultOrigin);
}

export { legacyIdentityOrigin } from "../../link/legacyIdentity";

export function isOwnerActive(record: StationConfigRecord | null, recovery: RecoveryState | null): boolean {
  return Boolean(record?.deviceId) && recovery?.phase === "active";
}

/** The enrolment members a credential generation is made for, or null when one must not exist. */
export function generationKey(record: StationConfigRecord | null, ownerActive: boolean): string | null {
  if (!record || !ownerActive) return null;
  const { apiKey, machineId, deviceId, tenantId, serverUrl } = record;
  if (!apiKey || !machineId || !deviceId || !tenantId || !serverUrl) return null;
  return JSON.stringify([apiKey, machineId, deviceId, tenantId, serverUrl]);
}

/**
 * What the floor's setup screen offers for re-pairing: a legacy enrolment
 * may not re-pair until its identity is updated, so it gets the reason;
 * any other gets the floor's credential reset, after which setup closes.
 */
export function setupRepair(
  record: StationConfigRecord,
  reset: (() => Promise<void>) | undefined,
  closeSetup: () => void,
  blockedText: string,
): { resetCredential?: () => Promise<void>; repairBlockedReason?: string } {
  if (record.apiKey && !record.deviceId) return { repairBlockedReason: blockedText };
  if (!reset) return {};
  return {
    resetCredential: async () => {
      await reset();
      closeSetup();
    },
  };
}

export function stationName(record: StationConfigRecord): string {
  return record.deviceName || record.deviceId || record.machineId;
}

export function scannerState(hardware: HardwareConfig, status: ScannerSummary | null): ScannerState {
  if (configuredScanners(hardware).length === 0) return "keyboard";
  return status ?? "disconnected";
}

export function printerSummary(hardware: HardwareConfig, t: Translate): { configured: boolean; summary: PrinterSummary } {
  const routing = resolvePrinterRouting(hardware);
  const names = new Map(routing.printers.map((p) => [p.id, p.name]));
  let assigned = 0;
  const parts: string[] = [];
  for (const purpose of printerPurposes) {
    const id = routing.assignments[purpose];
    const name = id === null ? undefined : names.get(id);
    if (name !== undefined) assigned += 1;
    parts.push(`${t(`setup.printPurpose.${purpose}`)}: ${name ?? t("setup.printerNotAssigned")}`);
  }
  return {
    configured: assigned > 0,
    summary: { complete: assigned === printerPurposes.length, label: `${assigned} / ${printerPurposes.length}`, detail: parts.join(" · ") },
  };
}

export function updateIndicator(source: UpdateIndicatorSource | null, t: Translate): UpdateIndicator | null {
  if (!source) return null;
  const version = source.availableVersion;
  return {
    severity: source.severity,
    glyph: version ? "!" : "↻",
    available: version !== null,
    label: version ? t("updates.indicatorAvailable", { version }) : t("updates.indicatorCurrent"),
    shortLabel: version ? t("updates.indicatorAvailableShort") : t("updates.indicatorCurrent"),
  };
}
