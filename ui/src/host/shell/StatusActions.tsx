// The station's actions on the bar: the update indicator, the operator
// switch, the window mode and the collapse toggle. Collapsed, only the
// toggle is left.
import type { ReactNode } from "react";
import { useTexts } from "../../foundation/texts";

export interface UpdateIndicator {
  severity: string;
  glyph: string;
  available: boolean;
  label: string;
  shortLabel: string;
}

export interface StatusActionsProps {
  update?: UpdateIndicator | null;
  onOpenUpdates?: () => void;
  actionsDisabled: boolean;
  operatorControl?: ReactNode;
  windowControl?: ReactNode;
  collapsed: boolean;
  onToggleCollapsed?: () => void;
}

function Chevron({ down }: { down: boolean }) {
  return (
    <svg className="station-status-toggle__chevron" viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
      <path d={down ? "M3 6l5 5 5-5" : "M3 10l5-5 5 5"} />
    </svg>
  );
}

export function StatusActions({ update, onOpenUpdates, actionsDisabled, operatorControl, windowControl, collapsed, onToggleCollapsed }: StatusActionsProps) {
  const { t } = useTexts();
  return (
    <div className="station-status-actions" role="group" aria-label={t("shell.stationActions")}>
      {!collapsed && update && onOpenUpdates ? (
        <button
          type="button"
          className="station-update-indicator station-rail-button station-rail-button--icon"
          data-update-severity={update.severity}
          aria-label={`${update.glyph} ${update.label}`}
          title={update.label}
          disabled={actionsDisabled}
          onClick={onOpenUpdates}
        >
          <span aria-hidden="true">{update.glyph}</span>
          {update.available ? <span className="station-update-indicator__dot" aria-hidden="true" /> : null}
        </button>
      ) : null}
      {collapsed ? null : operatorControl}
      {collapsed ? null : windowControl}
      {onToggleCollapsed ? (
        <button
          type="button"
          className="station-status-toggle station-rail-button"
          aria-label={collapsed ? t("shell.expandStatusBar") : t("shell.collapseStatusBar")}
          aria-expanded={!collapsed}
          onClick={onToggleCollapsed}
        >
          <Chevron down={collapsed} />
          <span>{collapsed ? t("shell.expandStatusBarShort") : t("shell.collapseStatusBarShort")}</span>
        </button>
      ) : null}
    </div>
  );
}
