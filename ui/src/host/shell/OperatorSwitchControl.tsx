// Hands the station to the next operator. With a task under way it asks
// first (the shift stays open); without one it switches at once. A switch
// runs once at a time however often the button is pressed.
import { useRef, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { Banner, Button, ModalDialog } from "../../foundation/widgets";

export interface OperatorSwitchControlProps {
  activeShift: boolean;
  pending: boolean;
  error: boolean;
  compact?: boolean;
  onSwitch: () => Promise<unknown> | void;
  onDismissError: () => void;
}

export function OperatorSwitchControl({ activeShift, pending, error, compact = false, onSwitch, onDismissError }: OperatorSwitchControlProps) {
  const { t } = useTexts();
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  // Set before anything renders again, so a second press in the same tick
  // finds the switch already running.
  const inFlight = useRef(false);
  const busy = pending || running;

  const runSwitch = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(true);
    setConfirming(false);
    try {
      await onSwitch();
    } catch {
      // The root reports a failed switch through `error`.
    } finally {
      inFlight.current = false;
      setRunning(false);
    }
  };

  const press = () => {
    if (inFlight.current || busy || error) return;
    if (activeShift) setConfirming(true);
    else void runSwitch();
  };

  return (
    <div className={`operator-switch-control${compact ? " operator-switch-control--compact" : ""}`}>
      <Button
        className={compact ? "station-rail-button" : undefined}
        variant="secondary"
        size="compact"
        disabled={busy || error}
        loading={busy}
        onClick={press}
      >
        {busy ? t("operatorSwitch.pending") : t("operatorSwitch.action")}
      </Button>
      {error ? (
        <Banner
          className="operator-switch-control__error"
          tone="error"
          action={
            <Button
              variant="secondary"
              size="compact"
              aria-label={t("operatorSwitch.retryLabel")}
              onClick={() => {
                onDismissError();
                void runSwitch();
              }}
            >
              {t("operatorSwitch.retry")}
            </Button>
          }
        >
          {t("operatorSwitch.error")}
        </Banner>
      ) : null}
      <ModalDialog
        open={confirming}
        title={t("operatorSwitch.confirmTitle")}
        backLabel={t("operatorSwitch.stay")}
        onClose={() => setConfirming(false)}
        footer={
          <Button variant="primary" size="floor" disabled={busy} onClick={() => void runSwitch()}>
            {t("operatorSwitch.confirm")}
          </Button>
        }
      >
        <p className="operator-switch-control__detail">{t("operatorSwitch.confirmDetail")}</p>
      </ModalDialog>
    </div>
  );
}
