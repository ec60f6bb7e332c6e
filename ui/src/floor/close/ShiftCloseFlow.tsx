// The close of a shift from the work screen: the close runs at once; a
// missed plan asks for a deviation reason and closes again with it; any
// other refusal is shown by its text. A closed shift leaves the screen.
import { useEffect, useRef, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { Button, ModalDialog } from "../../foundation/widgets";
import { errorText } from "../journal/records";
import { SHIFT_CLOSE_REASONS, shiftCloseReasonKeys, type ShiftCloseReason } from "../shift";
import { closeFailureView } from "./closeFlow";

export interface ShiftCloseFlowProps {
  close(reasonCode?: string): Promise<void>;
  onClosed(): void;
  onDone(): void;
}

type Step = { kind: "running" } | { kind: "reason"; chosen: ShiftCloseReason } | { kind: "failed"; text: string };

export function ShiftCloseFlow(props: ShiftCloseFlowProps) {
  const { t } = useTexts();
  const [step, setStep] = useState<Step>({ kind: "running" });
  const live = useRef(true);
  const started = useRef(false);
  useEffect(() => {
    live.current = true;
    if (!started.current) void run(undefined);
    started.current = true;
    return () => {
      live.current = false;
    };
    // One close per mount; the reason dialog starts the next one itself.
  }, []);

  async function run(reasonCode: string | undefined): Promise<void> {
    setStep({ kind: "running" });
    try {
      await props.close(reasonCode);
      if (live.current) props.onClosed();
    } catch (error) {
      if (!live.current) return;
      const view = closeFailureView(errorText(error));
      if (view.kind === "leave") return props.onClosed();
      if (view.kind === "reason") return setStep({ kind: "reason", chosen: SHIFT_CLOSE_REASONS[0] });
      setStep({ kind: "failed", text: view.kind === "notice" ? t(view.key) : view.text });
    }
  }

  if (step.kind === "running") return null;
  if (step.kind === "reason") {
    return (
      <ModalDialog
        open
        title={t("work.closeReasonTitle")}
        onClose={props.onDone}
        backLabel={t("work.stay")}
        backPlacement="footer"
        footer={
          <Button variant="primary" size="floor" onClick={() => void run(step.chosen)}>
            {t("work.closeReasonConfirm")}
          </Button>
        }
      >
        <p>{t("work.closeReasonDetail")}</p>
        <div role="radiogroup" aria-label={t("work.closeReasonTitle")}>
          {SHIFT_CLOSE_REASONS.map((reason) => (
            <label key={reason} className="close-reason">
              <input type="radio" name="close-reason" value={reason} checked={step.chosen === reason} onChange={() => setStep({ kind: "reason", chosen: reason })} />
              {t(shiftCloseReasonKeys[reason])}
            </label>
          ))}
        </div>
      </ModalDialog>
    );
  }
  return (
    <ModalDialog open title={t("work.closeFailed")} onClose={props.onDone} backLabel={t("work.stay")} backPlacement="footer">
      <p role="alert">{step.text}</p>
    </ModalDialog>
  );
}
