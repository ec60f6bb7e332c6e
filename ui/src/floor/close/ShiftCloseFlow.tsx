// The close of a shift from the work screen: an open pallet with boxes is
// offered for closing first (its label printed before the close goes on);
// then the close runs; a missed plan asks for a deviation reason and closes
// again with it; any other refusal is shown by its text. A closed shift
// leaves the screen.
import { useEffect, useRef, useState } from "react";
import { useTexts } from "../../foundation/texts";
import { Button, ModalDialog } from "../../foundation/widgets";
import { errorText } from "../journal/records";
import { SHIFT_CLOSE_REASONS, shiftCloseReasonKeys, type ShiftCloseReason } from "../shift";
import { closeFailureView } from "./closeFlow";
import "./close.css";

export const CLOSE_FLOW_LOG = {
  palletCheckFailed: "station: failed to check for an open pallet before closing the shift",
  palletCloseFailed: "station: pallet close before shift close failed",
} as const;

/** The terminal's open pallet as the question before a close shows it. */
export interface OpenPalletAtClose {
  readonly count: number;
  readonly capacity: number;
}

/** How the pallet close before a shift close ended: its label settled, or no pallet number was left. */
export type PalletCloseAtClose = "closed" | "noSerials";

export interface ShiftCloseFlowProps {
  /** The close itself; `first` is true for the operator's first try, false for the repeat with a reason. */
  close(reasonCode: string | undefined, first: boolean): Promise<void>;
  onClosed(): void;
  onDone(): void;
  /** The open pallet with boxes, in shifts with pallets; none without. */
  openPallet?(): Promise<OpenPalletAtClose | null>;
  /** Closes that pallet and resolves once its label is printed or settled. */
  closePallet?(): Promise<PalletCloseAtClose>;
  log?(message: string, error?: unknown): void;
}

type Step =
  | { kind: "running" }
  | { kind: "pallet"; pallet: OpenPalletAtClose }
  | { kind: "palletNoSerials" }
  | { kind: "reason"; chosen: ShiftCloseReason }
  | { kind: "failed"; text: string };

export function ShiftCloseFlow(props: ShiftCloseFlowProps) {
  const { t } = useTexts();
  const [step, setStep] = useState<Step>({ kind: "running" });
  const live = useRef(true);
  const started = useRef(false);
  const log = props.log ?? ((message: string, error?: unknown) => console.error(message, error));
  useEffect(() => {
    live.current = true;
    if (!started.current) void begin();
    started.current = true;
    return () => {
      live.current = false;
    };
    // One close per mount; the dialogs start the next step themselves.
  }, []);

  async function begin(): Promise<void> {
    let pallet: OpenPalletAtClose | null = null;
    try {
      pallet = (await props.openPallet?.()) ?? null;
    } catch (error) {
      log(CLOSE_FLOW_LOG.palletCheckFailed, error);
    }
    if (!live.current) return;
    if (pallet !== null && pallet.count > 0) return setStep({ kind: "pallet", pallet });
    await run(undefined, true);
  }

  async function closePalletFirst(): Promise<void> {
    setStep({ kind: "running" });
    let outcome: PalletCloseAtClose;
    try {
      outcome = await props.closePallet!();
    } catch (error) {
      log(CLOSE_FLOW_LOG.palletCloseFailed, error);
      if (live.current) setStep({ kind: "failed", text: errorText(error) });
      return;
    }
    if (!live.current) return;
    if (outcome === "noSerials") return setStep({ kind: "palletNoSerials" });
    await run(undefined, true);
  }

  async function run(reasonCode: string | undefined, first: boolean): Promise<void> {
    setStep({ kind: "running" });
    try {
      await props.close(reasonCode, first);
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
  if (step.kind === "pallet") {
    return (
      <ModalDialog
        open
        title={t("work.palletOpenAtClose", { count: step.pallet.count, capacity: step.pallet.capacity })}
        onClose={props.onDone}
        backLabel={t("work.stay")}
        backPlacement="footer"
        footer={
          <Button variant="primary" size="floor" onClick={() => void closePalletFirst()}>
            {t("work.palletOpenAtCloseConfirm")}
          </Button>
        }
      />
    );
  }
  if (step.kind === "palletNoSerials") {
    return (
      <ModalDialog open title={t("work.closeFailed")} onClose={props.onDone} backLabel={t("work.stay")} backPlacement="footer">
        <p role="alert">{t("work.palletOpenAtCloseNoSerials")}</p>
      </ModalDialog>
    );
  }
  if (step.kind === "reason") {
    return (
      <ModalDialog
        open
        title={t("work.closeReasonTitle")}
        onClose={props.onDone}
        backLabel={t("work.stay")}
        backPlacement="footer"
        footer={
          <Button variant="primary" size="floor" onClick={() => void run(step.chosen, false)}>
            {t("work.closeReasonConfirm")}
          </Button>
        }
      >
        <div className="shift-close-reasons">
          <p className="shift-close-reasons__detail">{t("work.closeReasonDetail")}</p>
          <div role="radiogroup" aria-label={t("work.closeReasonTitle")} className="floor-choice-group">
            {SHIFT_CLOSE_REASONS.map((reason) => (
              <label key={reason} className="floor-choice">
                <input
                  type="radio"
                  name="close-reason"
                  value={reason}
                  checked={step.chosen === reason}
                  onChange={() => setStep({ kind: "reason", chosen: reason })}
                />
                <span className="floor-choice__label">{t(shiftCloseReasonKeys[reason])}</span>
              </label>
            ))}
          </div>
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
