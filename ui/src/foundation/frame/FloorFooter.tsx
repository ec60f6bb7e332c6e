// The footer bar that floor screens share.
import type { ReactNode } from "react";
import { joinClassNames } from "../widgets";

export interface FloorFooterProps {
  className?: string;
  label: string;
  children?: ReactNode;
}

export function FloorFooter({ className, label, children }: FloorFooterProps) {
  return (
    <footer className={joinClassNames("station-floor-footer", className)} aria-label={label}>
      {children}
    </footer>
  );
}
