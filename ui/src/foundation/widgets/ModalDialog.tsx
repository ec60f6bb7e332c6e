import { useEffect, useId, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useTexts } from "../texts";
import { Button } from "./Button";
import { joinClassNames } from "./classNames";
import { hasText } from "./Field";
import { floatingLayerOf, initialFocus, pushDialog, removeDialog, topDialog, trapTab, type DialogEntry } from "./dialogStack";

export interface ModalDialogProps {
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  backLabel?: string;
  backDisabled?: boolean;
  backPlacement?: "header" | "footer";
  initialFocus?: "first" | "dialog";
  className?: string;
  style?: CSSProperties;
}

export function ModalDialog(props: ModalDialogProps) {
  if (!props.open) return null;
  return <OpenDialog {...props} />;
}

function OpenDialog({
  title,
  children,
  footer,
  onClose,
  backLabel,
  backDisabled = false,
  backPlacement = "header",
  initialFocus: focusMode = "first",
  className,
  style,
}: ModalDialogProps) {
  const { t } = useTexts();
  const titleId = useId();
  const ref = useRef<HTMLDivElement>(null);
  // Read while rendering the opening frame, before any control inside can
  // take the focus for itself.
  const [opener] = useState<Element | null>(() => (typeof document === "undefined" ? null : document.activeElement));
  const latest = useRef({ onClose, backDisabled });
  latest.current = { onClose, backDisabled };

  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const entry: DialogEntry = pushDialog(element, opener);
    initialFocus(entry, focusMode);

    const onKeyDown = (event: KeyboardEvent) => {
      // A control inside that handled the key (a list closing on Escape)
      // keeps it; only the top dialog reacts to the rest.
      if (event.defaultPrevented || topDialog() !== entry) return;
      if (event.key === "Escape") {
        if (latest.current.backDisabled) return;
        event.preventDefault();
        event.stopPropagation();
        latest.current.onClose();
      } else if (event.key === "Tab") {
        // Inside an open floating panel Tab goes round that panel: leaving
        // it for the dialog would close it before its buttons are reached.
        const scope = floatingLayerOf(document.activeElement) ?? element;
        if (trapTab(scope, event.shiftKey)) event.preventDefault();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      removeDialog(entry);
    };
    // The dialog registers once for as long as it is open; the handlers it
    // calls are read through `latest`.
  }, []);

  const label = backLabel ?? t("login.back");
  const back = (
    <Button
      variant="secondary"
      size="floor"
      className="dv-full-screen-dialog__back"
      disabled={backDisabled}
      onClick={onClose}
      style={{ flexShrink: 0, minWidth: "var(--control-floor)" }}
    >
      {label}
    </Button>
  );
  const inFooter = backPlacement === "footer";
  const showFooter = hasText(footer) || inFooter;

  return (
    <div
      ref={ref}
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      tabIndex={-1}
      className={joinClassNames("dv-full-screen-dialog", className)}
      style={{
        position: "fixed",
        inset: 0,
        zIndex: 100,
        display: "flex",
        flexDirection: "column",
        background: "var(--surface-page)",
        color: "var(--fg-1)",
        overflow: "hidden",
        outline: "none",
        ...style,
      }}
    >
      <div
        className="dv-full-screen-dialog__header"
        style={{
          display: "flex",
          alignItems: "center",
          justifyContent: inFooter ? "center" : "space-between",
          gap: 24,
          padding: "16px 24px",
          borderBottom: "1px solid var(--line)",
        }}
      >
        <h2
          id={titleId}
          className="dv-full-screen-dialog__title"
          style={{ margin: 0, font: "var(--floor-title)", textAlign: inFooter ? "center" : undefined, minWidth: 0 }}
        >
          {title}
        </h2>
        {!inFooter && back}
      </div>
      <div className="dv-full-screen-dialog__body" style={{ flex: "1 1 auto", minHeight: 0, padding: 24, overflow: "hidden" }}>
        {children}
      </div>
      {showFooter && (
        <div
          className="dv-full-screen-dialog__footer"
          style={{
            display: "flex",
            alignItems: "center",
            justifyContent: inFooter ? "center" : "flex-end",
            gap: 12,
            padding: "12px 24px",
            borderTop: "1px solid var(--line)",
          }}
        >
          {inFooter && back}
          {footer}
        </div>
      )}
    </div>
  );
}
