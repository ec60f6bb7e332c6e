// The frame of a screen: a heading that names it, the content and an
// optional row of actions.
import { useId, type ReactNode } from "react";
import { joinClassNames } from "../widgets";

export interface StationScreenProps {
  title: ReactNode;
  headerExtra?: ReactNode;
  actions?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function StationScreen({ title, headerExtra, actions, className, children }: StationScreenProps) {
  const headingId = useId();
  return (
    <main className={joinClassNames("station-screen", className)} aria-labelledby={headingId}>
      <header className="station-screen__header">
        <h1 id={headingId}>{title}</h1>
        {headerExtra}
      </header>
      <div className="station-screen__content">{children}</div>
      {actions ? <div className="station-screen__actions">{actions}</div> : null}
    </main>
  );
}
