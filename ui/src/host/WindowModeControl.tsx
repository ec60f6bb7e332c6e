// Shows the window mode and changes it. Leaving fullscreen while a floor
// task runs asks first: production goes on, but an operator should not lose
// the kiosk by a stray touch.
import { useEffect, useState } from "react";
import { useTexts } from "../foundation/texts";
import { Banner, Button, IconButton, ModalDialog } from "../foundation/widgets";
import type { WindowModeSnapshot } from "./windowMode";

export interface WindowModeControlProps {
  snapshot: WindowModeSnapshot;
  activeShift: boolean;
  disabled: boolean;
  compact?: boolean;
  onEnter: () => void;
  onExit: () => void;
  onDismissError: () => void;
}

// Drawn, not typed: a system font may lack the arrow symbols.
function ModeGlyph({ mode }: { mode: WindowModeSnapshot["mode"] }) {
  const locked = mode === "locked";
  return (
    <svg
      className={`window-mode-control__glyph window-mode-control__glyph--${mode}`}
      viewBox="0 0 16 16"
      width="16"
      height="16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      aria-hidden="true"
    >
      {locked ? (
        <path d="M6 2v4H2M10 2v4h4M6 14v-4H2M10 14v-4h4" />
      ) : (
        <path d="M2 6V2h4M14 6V2h-4M2 10v4h4M14 10v4h-4" />
      )}
    </svg>
  );
}

export function WindowModeControl({ snapshot, activeShift, disabled, compact = false, onEnter, onExit, onDismissError }: WindowModeControlProps) {
  const { t } = useTexts();
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    if (disabled) setConfirming(false);
  }, [disabled]);

  const locked = snapshot.mode === "locked";
  const label = snapshot.pending ? t("windowMode.pending") : locked ? t("windowMode.exit") : t("windowMode.enter");
  const shortText = snapshot.pending ? t("windowMode.pendingShort") : locked ? t("windowMode.exitShort") : t("windowMode.enterShort");
  const buttonDisabled = disabled || snapshot.pending;

  const press = () => {
    if (!locked) onEnter();
    else if (activeShift) setConfirming(true);
    else onExit();
  };

  const className = `window-mode-control window-mode-control--${snapshot.mode}${compact ? " window-mode-control--compact" : ""}`;
  return (
    <div className={className}>
      {compact ? (
        <IconButton
          className="window-mode-control__button"
          variant="secondary"
          size="compact"
          icon={<ModeGlyph mode={snapshot.mode} />}
          label={label}
          disabled={buttonDisabled}
          onClick={press}
        />
      ) : (
        <Button
          className="window-mode-control__button"
          variant="secondary"
          size="compact"
          icon={<ModeGlyph mode={snapshot.mode} />}
          aria-label={label}
          title={label}
          disabled={buttonDisabled}
          loading={snapshot.pending}
          onClick={press}
        >
          {shortText}
        </Button>
      )}
      {snapshot.error !== null && (
        <Banner
          className="window-mode-control__error"
          tone="error"
          action={
            <Button variant="secondary" size="compact" aria-label={t("windowMode.dismissError")} onClick={onDismissError}>
              {t("windowMode.dismiss")}
            </Button>
          }
        >
          {snapshot.error === "exit" ? t("windowMode.exitError") : t("windowMode.enterError")}
        </Banner>
      )}
      <ModalDialog
        open={confirming && !disabled}
        title={t("windowMode.confirmTitle")}
        backLabel={t("windowMode.cancel")}
        onClose={() => setConfirming(false)}
        footer={
          <Button
            variant="primary"
            size="floor"
            onClick={() => {
              setConfirming(false);
              onExit();
            }}
          >
            {t("windowMode.confirmAction")}
          </Button>
        }
      >
        <p className="window-mode-control__detail">{t("windowMode.confirmDetail")}</p>
      </ModalDialog>
    </div>
  );
}
