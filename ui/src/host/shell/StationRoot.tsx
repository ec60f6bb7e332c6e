// The floor's frame: the status bar, the one content area the application
// root fills, and the footer content.
import type { ReactNode } from "react";
import { useTexts } from "../../foundation/texts";
import { useStatusBarCollapse } from "./collapse";
import { StatusBar, type StatusBarProps } from "./StatusBar";

export type StationRootBarProps = Omit<StatusBarProps, "collapsed" | "onToggleCollapsed">;

export interface StationRootProps {
  bar: StationRootBarProps;
  statusBarCollapsible: boolean;
  footer?: ReactNode;
  children?: ReactNode;
}

export function StationRoot({ bar, statusBarCollapsible, footer, children }: StationRootProps) {
  const { t } = useTexts();
  const { collapsed, canCollapse, toggle } = useStatusBarCollapse(statusBarCollapsible, bar.shiftLabel);
  return (
    <div className="station-root">
      <StatusBar {...bar} collapsed={collapsed} onToggleCollapsed={canCollapse ? toggle : undefined} />
      <section className="station-screen-slot" role="region" aria-label={t("shell.activeScreen")}>
        {children}
      </section>
      {footer}
    </div>
  );
}
