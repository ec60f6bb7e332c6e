// The bar across the top of the floor: who and where, whether the server,
// the sync, the scanners and the printers are in order, and the station's
// actions. Everything it shows is handed to it.
import type { ReactNode } from "react";
import { useTexts } from "../../foundation/texts";
import { IdentityList } from "./IdentityList";
import { StatusActions, type UpdateIndicator } from "./StatusActions";
import { Pill } from "./Pill";
import {
  connectivityState,
  printerPill,
  scannerPill,
  serverPill,
  syncTone,
  syncValue,
  type PrinterSummary,
  type ScannerState,
  type ServerReachability,
} from "./statusValues";

export interface StatusBarProps {
  stationName: string;
  operatorName: string;
  lineName?: string | null;
  shiftLabel?: string | null;
  serverReachability: ServerReachability;
  scanner: ScannerState;
  printerConfigured: boolean;
  printerSummary?: PrinterSummary | null;
  onOpenPrinters?: () => void;
  syncPending: number;
  syncStuck: boolean;
  syncAttention?: boolean;
  onOpenSyncDetails?: () => void;
  conflicts: number;
  update?: UpdateIndicator | null;
  onOpenUpdates?: () => void;
  actionsDisabled: boolean;
  operatorControl?: ReactNode;
  windowControl?: ReactNode;
  collapsed: boolean;
  onToggleCollapsed?: () => void;
}

export function StatusBar(props: StatusBarProps) {
  const { t } = useTexts();
  const server = serverPill(props.serverReachability);
  const scanner = scannerPill(props.scanner);
  const summary = props.printerSummary ?? null;
  const printer = printerPill(props.printerConfigured, summary);
  const attention = props.syncAttention ?? false;
  const sync = syncValue(props.syncPending, props.syncStuck, t("shell.syncStuck"));

  return (
    <header
      className="station-status-bar"
      aria-label={t("shell.statusBar")}
      data-connectivity-state={connectivityState(props.serverReachability, props.syncStuck)}
      data-collapsed={props.collapsed ? "true" : "false"}
    >
      <IdentityList {...props} />
      {props.collapsed ? null : (
        <dl className="station-status-pills">
          <Pill testId="server-status" tone={server.tone} label={t("shell.server")} value={t(server.valueKey!)} valueShown={server.valueShown} live />
          {props.onOpenSyncDetails ? (
            <div className={`station-pill station-pill--${syncTone(props.syncStuck, attention)}`} data-tone={syncTone(props.syncStuck, attention)} data-value-shown="true">
              <dt className="station-pill__label station-pill__label--hidden">{t("shell.sync")}</dt>
              <dd className="station-pill__value">
                <button
                  type="button"
                  className="station-sync-button"
                  data-testid="sync-status"
                  aria-label={`${t("shell.sync")}: ${props.syncPending}${attention ? `, ${t("boxReconciliation.attention")}` : ""}`}
                  onClick={props.onOpenSyncDetails}
                >
                  <span className="station-pill__dot" aria-hidden="true" />
                  <span>{t("shell.syncShort")}</span> <span>{sync}</span>
                  {attention ? <span aria-hidden="true">!</span> : null}
                </button>
              </dd>
            </div>
          ) : (
            <Pill testId="sync-status" tone={syncTone(props.syncStuck, false)} label={t("shell.sync")} shortLabel={t("shell.syncShort")} value={sync} valueShown />
          )}
          <Pill testId="conflicts-status" tone="neutral" label={t("shell.conflicts")} shortLabel={t("shell.conflictsShort")} value={props.conflicts} valueShown />
          <Pill testId="scanner-status" tone={scanner.tone} label={t("shell.scanner")} value={t(scanner.valueKey!)} valueShown={scanner.valueShown} />
          {props.onOpenPrinters && summary ? (
            <div className={`station-pill station-pill--${printer.tone}`} data-tone={printer.tone} data-value-shown="true">
              <dt className="station-pill__label station-pill__label--hidden">{t("shell.printer")}</dt>
              <dd className="station-pill__value">
                <button
                  type="button"
                  className="station-printer-button"
                  data-testid="printer-status"
                  title={`${t("setup.printer")}: ${summary.detail}`}
                  aria-label={`${t("setup.printer")}: ${summary.detail}`}
                  disabled={props.actionsDisabled}
                  onClick={props.onOpenPrinters}
                >
                  <span className="station-pill__dot" aria-hidden="true" />
                  {t("setup.printer")} {summary.label}
                </button>
              </dd>
            </div>
          ) : (
            <Pill
              testId="printer-status"
              tone={printer.tone}
              label={t("shell.printer")}
              value={printer.valueText ?? t(printer.valueKey!)}
              valueShown={printer.valueShown}
              detail={printer.detail}
            />
          )}
        </dl>
      )}
      <StatusActions {...props} />
    </header>
  );
}
