// The dialogs of the box flow on the work screen: a box label that did not
// print, the scan-back of a printed label, the closed pallet, the run-out
// of box numbers, a print state that could not be restored, and the
// questions before clearing a box, closing a pallet early and recording an
// exception with its reason.
import { useState } from "react";
import type { PrinterProfile } from "../../../devices/hardware/printTarget";
import { PRINT_DESTINATION_CHANGED } from "../../../devices/printers/destinations";
import { useTexts, type TextKey, type Translate } from "../../../foundation/texts";
import { Banner, Button, Input, ModalDialog, SelectField } from "../../../foundation/widgets";
import { PRINT_ATTEMPT_UNAVAILABLE } from "../boxWorkMessages";
import type { BoxNotice } from "../boxWorkSnapshot";
import { REASON_MAX_LENGTH } from "../exceptionRows";
import type { PrintFailureCode } from "../records";
import "./boxDialogs.css";

export const printFailureKeys = {
  template_missing: "box.printRecovery.errors.templateMissing",
  persistence_failed: "printerRouting.storageFailed",
  printer_unconfigured: "box.printRecovery.errors.printerUnconfigured",
  render_failed: "box.printRecovery.errors.renderFailed",
  transport_failed: "box.printRecovery.errors.transportFailed",
  interrupted: "box.printRecovery.errors.interrupted",
} as const satisfies Record<PrintFailureCode, TextKey>;

const BOX_SETUP_CODES: readonly PrintFailureCode[] = ["printer_unconfigured", "transport_failed", "interrupted"];
const PALLET_SETUP_CODES: readonly PrintFailureCode[] = ["printer_unconfigured", "transport_failed"];

/** An SSCC as the operator reads it: 1, 9, 7 and 1 digits. */
export function groupedSscc(sscc: string): string {
  if (!/^\d{18}$/.test(sscc)) return sscc;
  return `${sscc.slice(0, 1)} ${sscc.slice(1, 10)} ${sscc.slice(10, 17)} ${sscc.slice(17)}`;
}

function changeErrorText(t: Translate, error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  if (message === PRINT_ATTEMPT_UNAVAILABLE) return t("printerRouting.attemptUnavailable");
  if (message === PRINT_DESTINATION_CHANGED) return t("printerRouting.destinationChanged");
  return message !== "" ? message : t("printerRouting.destinationNotSaved");
}

interface PrinterChoiceProps {
  printer: PrinterProfile | null;
  printers: readonly PrinterProfile[];
  disabled: boolean;
  onChange(expected: PrinterProfile | null, next: PrinterProfile): Promise<void>;
}

// The pinned printer of the failed label; another configured one may be chosen.
function PrinterChoice({ printer, printers, disabled, onChange }: PrinterChoiceProps) {
  const { t } = useTexts();
  const [error, setError] = useState<string | null>(null);
  const options = printers.map((p) => ({ value: p.id, label: p.name }));
  if (printer && !printers.some((p) => p.id === printer.id)) options.unshift({ value: printer.id, label: printer.name });
  return (
    <SelectField
      label={t("printerRouting.destination")}
      options={options}
      value={printer?.id ?? ""}
      placeholder={t("printerRouting.selectPrinter")}
      disabled={disabled}
      size="floor"
      error={error ?? undefined}
      onValueChange={(id) => {
        const next = printers.find((p) => p.id === id);
        if (!next) return setError(t("printerRouting.attemptUnavailable"));
        setError(null);
        onChange(printer, next).catch((e: unknown) => setError(changeErrorText(t, e)));
      }}
    />
  );
}

function SsccLine({ label, sscc }: { label: string; sscc: string }) {
  return (
    <p>
      {label}: <span className="mono">{groupedSscc(sscc)}</span>
    </p>
  );
}

export interface BoxPrintFailureDialogProps {
  notice: Extract<BoxNotice, { kind: "boxPrintFailed" | "boxResultNotSaved" }>;
  printers: readonly PrinterProfile[];
  busy: boolean;
  onRetry(): void;
  onSaveResult(): void;
  onSetUpPrinter(): void;
  onContinueWithoutLabel(): void;
  onChangePrinter(expected: PrinterProfile | null, next: PrinterProfile): Promise<void>;
}

export function BoxPrintFailureDialog({ notice, printers, busy, onRetry, onSaveResult, onSetUpPrinter, onContinueWithoutLabel, onChangePrinter }: BoxPrintFailureDialogProps) {
  const { t } = useTexts();
  const [confirming, setConfirming] = useState(false);
  const notSaved = notice.kind === "boxResultNotSaved";
  const code = notice.kind === "boxPrintFailed" ? notice.code : null;
  if (confirming && !notSaved) {
    return (
      <ModalDialog
        open
        title={t("box.printRecovery.confirmTitle")}
        backLabel={t("box.printRecovery.cancel")}
        onClose={() => setConfirming(false)}
        footer={
          <Button variant="warning-outline" size="floor" disabled={busy} onClick={onContinueWithoutLabel}>
            {t("box.printRecovery.confirmContinue")}
          </Button>
        }
      >
        <p>{t("box.printRecovery.confirmDetail")}</p>
      </ModalDialog>
    );
  }
  return (
    <ModalDialog
      open
      title={t("box.printRecovery.title")}
      backDisabled
      onClose={() => undefined}
      footer={
        <>
          {notSaved ? (
            <Button variant="primary" size="floor" disabled={busy} onClick={onSaveResult}>
              {t("printerRouting.saveResult")}
            </Button>
          ) : (
            <Button variant="primary" size="floor" disabled={busy} onClick={onRetry}>
              {t("box.printRecovery.retry")}
            </Button>
          )}
          {code !== null && BOX_SETUP_CODES.includes(code) && (
            <Button variant="secondary" size="floor" disabled={busy} onClick={onSetUpPrinter}>
              {t("box.printRecovery.setup")}
            </Button>
          )}
          {!notSaved && (
            <Button variant="secondary" size="floor" disabled={busy} onClick={() => setConfirming(true)}>
              {t("box.printRecovery.continueWithoutLabel")}
            </Button>
          )}
        </>
      }
    >
      <Banner tone="error">{notSaved ? t("printerRouting.resultNotSaved") : t(printFailureKeys[code!])}</Banner>
      <SsccLine label={t("box.printRecovery.sscc")} sscc={notice.box.sscc} />
      {!notSaved && <PrinterChoice printer={notice.printer} printers={printers} disabled={busy} onChange={onChangePrinter} />}
    </ModalDialog>
  );
}

export interface LabelVerificationDialogProps {
  notice: Extract<BoxNotice, { kind: "verify" }>;
  /** The box's number in this shift at this terminal, once read. */
  boxNumber?: number | null;
  busy: boolean;
  onPrintAgain(): void;
  onSkip(): void;
}

// Read from a step away while the operator holds the box and the scanner:
// the box number and its SSCC in the middle of the screen, large.
export function LabelVerificationDialog({ notice, boxNumber = null, busy, onPrintAgain, onSkip }: LabelVerificationDialogProps) {
  const { t } = useTexts();
  const problem = notice.problem === "notSscc" ? t("box.printNotSscc") : notice.problem === "mismatch" ? t("box.printMismatch") : null;
  return (
    <ModalDialog
      open
      title={t("box.printExpected")}
      backDisabled
      onClose={() => undefined}
      footer={
        <>
          <Button variant="secondary" size="floor" disabled={busy} onClick={onPrintAgain}>
            {t("box.printReprint")}
          </Button>
          <Button variant="secondary" size="floor" disabled={busy} onClick={onSkip}>
            {t("box.printSkip")}
          </Button>
        </>
      }
    >
      <div className="box-print-recovery box-print-recovery--verify" data-testid="label-scan">
        {boxNumber !== null && (
          <p className="box-print-recovery__box" data-testid="expected-box">
            {t("work.boxNumber", { number: boxNumber })}
          </p>
        )}
        <p className="box-print-recovery__sscc" data-testid="expected-sscc">
          {groupedSscc(notice.box.sscc)}
        </p>
        <p className="box-print-recovery__instruction">{t("box.printInstruction")}</p>
        <div className="box-print-recovery__state">
          {problem !== null ? (
            <Banner tone="error">{problem}</Banner>
          ) : (
            <p className="box-print-recovery__waiting" role="status">
              {t("box.printWaiting")}
            </p>
          )}
          {notice.printFailure !== null && <Banner tone="error">{t(printFailureKeys[notice.printFailure])}</Banner>}
        </div>
      </div>
    </ModalDialog>
  );
}

export interface PalletClosedDialogProps {
  notice: Extract<BoxNotice, { kind: "pallet" }>;
  printers: readonly PrinterProfile[];
  busy: boolean;
  onRetry(): void;
  onSetUpPrinter(): void;
  onContinueWithoutLabel(): void;
  onAlreadyPrinted(): void;
  onContinue(): void;
  onChangePrinter(expected: PrinterProfile | null, next: PrinterProfile): Promise<void>;
}

export function PalletClosedDialog(props: PalletClosedDialogProps) {
  const { notice, busy } = props;
  const { t } = useTexts();
  const { view, code } = notice;
  const footer =
    view === "printed" ? (
      <Button variant="primary" size="floor" disabled={busy} onClick={props.onContinue}>
        {t("pallet.continue")}
      </Button>
    ) : view === "failed" ? (
      <>
        <Button variant="primary" size="floor" disabled={busy} onClick={props.onRetry}>
          {t("pallet.retry")}
        </Button>
        {code !== null && PALLET_SETUP_CODES.includes(code) && (
          <Button variant="secondary" size="floor" disabled={busy} onClick={props.onSetUpPrinter}>
            {t("box.printRecovery.setup")}
          </Button>
        )}
        <Button variant="secondary" size="floor" disabled={busy} onClick={props.onContinueWithoutLabel}>
          {t("box.printRecovery.continueWithoutLabel")}
        </Button>
      </>
    ) : view === "unknown" ? (
      <>
        <Button variant="primary" size="floor" disabled={busy} onClick={props.onAlreadyPrinted}>
          {t("pallet.confirmPrinted")}
        </Button>
        <Button variant="secondary" size="floor" disabled={busy} onClick={props.onRetry}>
          {t("pallet.reprint")}
        </Button>
      </>
    ) : null;
  return (
    <ModalDialog open title={t("pallet.closed")} backDisabled onClose={() => undefined} footer={footer}>
      <p>{t("pallet.boxCount", { count: notice.pallet.boxCount })}</p>
      <SsccLine label={t("pallet.sscc")} sscc={notice.pallet.sscc} />
      {view === "printing" && <p role="status">{t("pallet.printing")}</p>}
      {view === "printed" && <Banner tone="ok">{t("pallet.printed")}</Banner>}
      {view === "unknown" && <Banner tone="warn">{t("pallet.printUnknown")}</Banner>}
      {view === "failed" && code !== null && <Banner tone="error">{t(printFailureKeys[code])}</Banner>}
      {view === "failed" && <PrinterChoice printer={notice.printer} printers={props.printers} disabled={busy} onChange={props.onChangePrinter} />}
    </ModalDialog>
  );
}

export function NoSerialsDialog({ palletNote, onClose }: { palletNote?: boolean; onClose(): void }) {
  const { t } = useTexts();
  return (
    <ModalDialog open title={t("box.noSerials")} onClose={onClose} backLabel={t("box.back")}>
      <p>{t("box.noSerialsDetail")}</p>
      {palletNote && <p>{t("pallet.noSerials")}</p>}
    </ModalDialog>
  );
}

export function PrintRecoveryFailedDialog({ onRetry, onBack }: { onRetry(): void; onBack(): void }) {
  const { t } = useTexts();
  return (
    <ModalDialog
      open
      title={t("box.printRecovery.restoreFailed")}
      backLabel={t("box.printRecovery.backToShifts")}
      onClose={onBack}
      footer={
        <Button variant="primary" size="floor" onClick={onRetry}>
          {t("box.printRecovery.retryRestore")}
        </Button>
      }
    >
      <p>{t("box.printRecovery.restoreFailedDetail")}</p>
    </ModalDialog>
  );
}

export function ClearBoxDialog({ onConfirm, onCancel }: { onConfirm(): void; onCancel(): void }) {
  const { t } = useTexts();
  return (
    <ModalDialog
      open
      title={t("box.confirmClearTitle")}
      backLabel={t("box.cancelClear")}
      onClose={onCancel}
      footer={
        <Button variant="destructive" size="floor" onClick={onConfirm}>
          {t("box.confirmClear")}
        </Button>
      }
    >
      <p>{t("box.confirmClearDetail")}</p>
    </ModalDialog>
  );
}

export function ClosePalletEarlyDialog({ count, capacity, onConfirm, onCancel }: { count: number; capacity: number; onConfirm(): void; onCancel(): void }) {
  const { t } = useTexts();
  return (
    <ModalDialog
      open
      title={t("pallet.earlyClose")}
      backLabel={t("box.back")}
      onClose={onCancel}
      footer={
        <Button variant="primary" size="floor" onClick={onConfirm}>
          {t("pallet.closeCurrent")}
        </Button>
      }
    >
      <p>{t("pallet.earlyCloseDetail", { count, capacity })}</p>
    </ModalDialog>
  );
}

export type ExceptionAction = "boxReprint" | "boxDisassemble" | "palletReprint" | "palletDisassemble";

export const exceptionReasonKeys = {
  boxReprint: ["box.reasons.reprint.damagedLabel", "box.reasons.reprint.unreadableLabel", "box.reasons.reprint.printerJam", "box.reasons.reprint.qualityRequest"],
  boxDisassemble: [
    "box.reasons.disassemble.wrongProduct",
    "box.reasons.disassemble.wrongQuantity",
    "box.reasons.disassemble.damagedPackage",
    "box.reasons.disassemble.qualityRejected",
  ],
  palletReprint: [
    "pallet.reasons.reprint.damagedLabel",
    "pallet.reasons.reprint.unreadableLabel",
    "pallet.reasons.reprint.printerJam",
    "pallet.reasons.reprint.qualityRequest",
  ],
  palletDisassemble: ["pallet.reasons.disassemble.damagedPallet", "pallet.reasons.disassemble.wrongBoxes", "pallet.reasons.disassemble.qualityRejected"],
} as const satisfies Record<ExceptionAction, readonly TextKey[]>;

type ReasonKey = (typeof exceptionReasonKeys)[ExceptionAction][number];
const OTHER = "other";

/** The operator's own reason when it can be stored: trimmed, 1 to 500 characters. */
export function ownReason(text: string): string | null {
  const trimmed = text.trim();
  const length = Array.from(trimmed).length;
  return length >= 1 && length <= REASON_MAX_LENGTH ? trimmed : null;
}

export interface ExceptionReasonDialogProps {
  action: ExceptionAction;
  busy: boolean;
  /** The reason as stored: the shown text in the current language, or the operator's own. */
  onConfirm(reason: string): void;
  onCancel(): void;
}

export function ExceptionReasonDialog({ action, busy, onConfirm, onCancel }: ExceptionReasonDialogProps) {
  const { t } = useTexts();
  const [choice, setChoice] = useState<string>("");
  const [own, setOwn] = useState("");
  const keys: readonly ReasonKey[] = exceptionReasonKeys[action];
  const reason = choice === OTHER ? ownReason(own) : choice !== "" ? t(choice as ReasonKey) : null;
  const disassemble = action === "boxDisassemble" || action === "palletDisassemble";
  const title =
    action === "boxDisassemble" ? t("box.disassembleIrreversibleTitle") : action === "palletDisassemble" ? t("pallet.disassembleIrreversibleTitle") : t("box.reprintConfirmTitle");
  return (
    <ModalDialog
      open
      title={title}
      backLabel={t("box.back")}
      onClose={onCancel}
      footer={
        <Button variant={disassemble ? "destructive" : "primary"} size="floor" disabled={busy || reason === null} onClick={() => reason !== null && onConfirm(reason)}>
          {disassemble ? t("box.confirmDisassemble") : t("box.confirmReprint")}
        </Button>
      }
    >
      {action === "boxDisassemble" && <p>{t("box.disassembleCannotReuse")}</p>}
      <fieldset>
        <legend>{t("box.chooseReason")}</legend>
        {[...keys, OTHER].map((key) => (
          <label key={key} style={{ display: "block" }}>
            <input type="radio" name="reason" value={key} checked={choice === key} onChange={() => setChoice(key)} />{" "}
            {key === OTHER ? t("box.reasons.other") : t(key as ReasonKey)}
          </label>
        ))}
      </fieldset>
      {choice === OTHER && <Input aria-label={t("box.reasons.other")} value={own} maxLength={REASON_MAX_LENGTH * 2} onChange={(e) => setOwn(e.currentTarget.value)} />}
    </ModalDialog>
  );
}
