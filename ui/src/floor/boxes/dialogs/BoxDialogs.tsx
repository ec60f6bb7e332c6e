// The dialogs of the box flow on the work screen: a box label that did not
// print, the scan-back of a printed label, the closed pallet, the run-out
// of box numbers, a print state that could not be restored, and the
// questions before clearing a box and closing a pallet early. The reason
// of an exception is asked in ExceptionReasonDialog.
import { useState, type ReactNode } from "react";
import type { PrinterProfile } from "../../../devices/hardware/printTarget";
import { PRINT_DESTINATION_CHANGED } from "../../../devices/printers/destinations";
import { useTexts, type PlaceholderOf, type TextKey, type Translate } from "../../../foundation/texts";
import { Banner, Button, ModalDialog, SelectField, type ButtonVariant } from "../../../foundation/widgets";
import { PRINT_ATTEMPT_UNAVAILABLE } from "../boxWorkMessages";
import type { BoxNotice } from "../boxWorkSnapshot";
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

// A label's dialog stands until the label is dealt with: there is no way
// back, only its own buttons lead on.
function LabelDialog({ title, footer, children }: { title: string; footer: ReactNode; children: ReactNode }) {
  return (
    <ModalDialog open title={title} backDisabled onClose={() => undefined} footer={footer}>
      {children}
    </ModalDialog>
  );
}

// A dialog's button: floor-sized, and held while the box work is busy.
function DialogButton({ variant, busy, onClick, label }: { variant: ButtonVariant; busy: boolean; onClick(): void; label: string }) {
  return (
    <Button variant={variant} size="floor" disabled={busy} onClick={onClick}>
      {label}
    </Button>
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
      <QuestionDialog
        question={QUESTIONS.withoutLabel}
        detail={t("box.printRecovery.confirmDetail")}
        busy={busy}
        onBack={() => setConfirming(false)}
        onAnswer={onContinueWithoutLabel}
      />
    );
  }
  return (
    <LabelDialog
      title={t("box.printRecovery.title")}
      footer={
        <>
          {notSaved ? (
            <DialogButton variant="primary" busy={busy} onClick={onSaveResult} label={t("printerRouting.saveResult")} />
          ) : (
            <DialogButton variant="primary" busy={busy} onClick={onRetry} label={t("box.printRecovery.retry")} />
          )}
          {code !== null && BOX_SETUP_CODES.includes(code) && (
            <DialogButton variant="secondary" busy={busy} onClick={onSetUpPrinter} label={t("box.printRecovery.setup")} />
          )}
          {!notSaved && (
            <DialogButton variant="secondary" busy={busy} onClick={() => setConfirming(true)} label={t("box.printRecovery.continueWithoutLabel")} />
          )}
        </>
      }
    >
      <Banner tone="error">{notSaved ? t("printerRouting.resultNotSaved") : t(printFailureKeys[code!])}</Banner>
      <SsccLine label={t("box.printRecovery.sscc")} sscc={notice.box.sscc} />
      {!notSaved && <PrinterChoice printer={notice.printer} printers={printers} disabled={busy} onChange={onChangePrinter} />}
    </LabelDialog>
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
    <LabelDialog
      title={t("box.printExpected")}
      footer={
        <>
          <DialogButton variant="secondary" busy={busy} onClick={onPrintAgain} label={t("box.printReprint")} />
          <DialogButton variant="secondary" busy={busy} onClick={onSkip} label={t("box.printSkip")} />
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
    </LabelDialog>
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
      <DialogButton variant="primary" busy={busy} onClick={props.onContinue} label={t("pallet.continue")} />
    ) : view === "failed" ? (
      <>
        <DialogButton variant="primary" busy={busy} onClick={props.onRetry} label={t("pallet.retry")} />
        {code !== null && PALLET_SETUP_CODES.includes(code) && (
          <DialogButton variant="secondary" busy={busy} onClick={props.onSetUpPrinter} label={t("box.printRecovery.setup")} />
        )}
        <DialogButton variant="secondary" busy={busy} onClick={props.onContinueWithoutLabel} label={t("box.printRecovery.continueWithoutLabel")} />
      </>
    ) : view === "unknown" ? (
      <>
        <DialogButton variant="primary" busy={busy} onClick={props.onAlreadyPrinted} label={t("pallet.confirmPrinted")} />
        <DialogButton variant="secondary" busy={busy} onClick={props.onRetry} label={t("pallet.reprint")} />
      </>
    ) : null;
  return (
    <LabelDialog title={t("pallet.closed")} footer={footer}>
      <p>{t("pallet.boxCount", { count: notice.pallet.boxCount })}</p>
      <SsccLine label={t("pallet.sscc")} sscc={notice.pallet.sscc} />
      {view === "printing" && <p role="status">{t("pallet.printing")}</p>}
      {view === "printed" && <Banner tone="ok">{t("pallet.printed")}</Banner>}
      {view === "unknown" && <Banner tone="warn">{t("pallet.printUnknown")}</Banner>}
      {view === "failed" && code !== null && <Banner tone="error">{t(printFailureKeys[code])}</Banner>}
      {view === "failed" && <PrinterChoice printer={notice.printer} printers={props.printers} disabled={busy} onChange={props.onChangePrinter} />}
    </LabelDialog>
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

/** A catalogue text without placeholders. */
type PlainKey = { [K in TextKey]: [PlaceholderOf<K>] extends [never] ? K : never }[TextKey];

interface Question {
  title: PlainKey;
  back: PlainKey;
  answer: PlainKey;
  variant: ButtonVariant;
}

// The dialogs that ask one question: each has one answer beside the way back.
const QUESTIONS = {
  withoutLabel: { title: "box.printRecovery.confirmTitle", back: "box.printRecovery.cancel", answer: "box.printRecovery.confirmContinue", variant: "warning-outline" },
  restoreFailed: { title: "box.printRecovery.restoreFailed", back: "box.printRecovery.backToShifts", answer: "box.printRecovery.retryRestore", variant: "primary" },
  clearBox: { title: "box.confirmClearTitle", back: "box.cancelClear", answer: "box.confirmClear", variant: "destructive" },
  palletEarly: { title: "pallet.earlyClose", back: "box.back", answer: "pallet.closeCurrent", variant: "primary" },
} as const satisfies Record<string, Question>;

interface QuestionDialogProps {
  question: Question;
  /** The question's detail, shown in the body. */
  detail: string;
  busy?: boolean;
  onBack(): void;
  onAnswer(): void;
}

function QuestionDialog({ question, detail, busy = false, onBack, onAnswer }: QuestionDialogProps) {
  const { t } = useTexts();
  return (
    <ModalDialog
      open
      title={t(question.title)}
      backLabel={t(question.back)}
      onClose={onBack}
      footer={<DialogButton variant={question.variant} busy={busy} onClick={onAnswer} label={t(question.answer)} />}
    >
      <p>{detail}</p>
    </ModalDialog>
  );
}

export function PrintRecoveryFailedDialog({ onRetry, onBack }: { onRetry(): void; onBack(): void }) {
  const { t } = useTexts();
  return <QuestionDialog question={QUESTIONS.restoreFailed} detail={t("box.printRecovery.restoreFailedDetail")} onBack={onBack} onAnswer={onRetry} />;
}

export function ClearBoxDialog({ onConfirm, onCancel }: { onConfirm(): void; onCancel(): void }) {
  const { t } = useTexts();
  return <QuestionDialog question={QUESTIONS.clearBox} detail={t("box.confirmClearDetail")} onBack={onCancel} onAnswer={onConfirm} />;
}

export function ClosePalletEarlyDialog({ count, capacity, onConfirm, onCancel }: { count: number; capacity: number; onConfirm(): void; onCancel(): void }) {
  const { t } = useTexts();
  return <QuestionDialog question={QUESTIONS.palletEarly} detail={t("pallet.earlyCloseDetail", { count, capacity })} onBack={onCancel} onAnswer={onConfirm} />;
}
