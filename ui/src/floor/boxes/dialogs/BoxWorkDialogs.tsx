// The box flow's dialogs bound to one shift's box work: whichever dialog
// the work's snapshot calls for, with its actions wired to the work.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { PrinterProfile } from "../../../devices/hardware/printTarget";
import { useTexts } from "../../../foundation/texts";
import { FlashOverlay } from "../../../foundation/widgets";
import type { BoxWork } from "../boxWork";
import type { BoxWorkSnapshot } from "../boxWorkSnapshot";
import { BoxPrintFailureDialog, LabelVerificationDialog, NoSerialsDialog, PalletClosedDialog, PrintRecoveryFailedDialog } from "./BoxDialogs";

export function useBoxWorkSnapshot(work: BoxWork): BoxWorkSnapshot {
  return useSyncExternalStore(work.subscribe, work.snapshot, work.snapshot);
}

export interface BoxWorkDialogsProps {
  work: BoxWork;
  /** The configured printer profiles a failed label may move to. */
  printers: readonly PrinterProfile[];
  onSetUpPrinter(): void;
  onBackToShifts(): void;
  /** The number of a closed box in its shift, shown while its label is scanned back. */
  readBoxNumber?(boxId: string): Promise<number>;
  log?(message: string, error: unknown): void;
}

// The number of the box whose label waits for its scan; null until read.
function useVerifiedBoxNumber(boxId: string | null, read: ((boxId: string) => Promise<number>) | undefined): number | null {
  const [number, setNumber] = useState<{ boxId: string; value: number } | null>(null);
  const readRef = useRef(read);
  readRef.current = read;
  useEffect(() => {
    const reader = readRef.current;
    if (boxId === null || !reader) return;
    let current = true;
    reader(boxId).then(
      (value) => current && setNumber({ boxId, value }),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [boxId]);
  return number !== null && number.boxId === boxId ? number.value : null;
}

export function BoxWorkDialogs({ work, printers, onSetUpPrinter, onBackToShifts, readBoxNumber, log }: BoxWorkDialogsProps) {
  const { t } = useTexts();
  const snapshot = useBoxWorkSnapshot(work);
  const boxNumber = useVerifiedBoxNumber(snapshot.notice?.kind === "verify" ? snapshot.notice.box.boxId : null, readBoxNumber);
  const [running, setRunning] = useState(false);
  const report = log ?? ((m: string, e: unknown) => console.error(m, e));
  // One action at a time from these dialogs; the work's queue orders them
  // with the scans.
  const act = (action: () => Promise<unknown>, failure: string) => () => {
    if (running) return;
    setRunning(true);
    action()
      .catch((error: unknown) => report(failure, error))
      .finally(() => setRunning(false));
  };
  const busy = running || snapshot.busy;
  const notice = snapshot.notice;
  return (
    <>
      {snapshot.flash === "invalidSerial" && <FlashOverlay tone="error" title={t("box.invalidSerial")} />}
      {notice?.kind === "boxPrintFailed" || notice?.kind === "boxResultNotSaved" ? (
        <BoxPrintFailureDialog
          notice={notice}
          printers={printers}
          busy={busy}
          onRetry={act(work.retryBoxPrint, "station: box print retry was not admitted")}
          onSaveResult={act(work.saveBoxResult, "station: failed to persist printed box label")}
          onSetUpPrinter={onSetUpPrinter}
          onContinueWithoutLabel={act(work.continueWithoutLabel, "station: box print skip was not admitted")}
          onChangePrinter={work.changePrinter}
        />
      ) : notice?.kind === "verify" ? (
        <LabelVerificationDialog
          notice={notice}
          boxNumber={boxNumber}
          busy={busy}
          onPrintAgain={act(work.printAgain, "station: box label reprint failed")}
          onSkip={act(work.skipVerification, "station: recording print skip failed")}
        />
      ) : notice?.kind === "pallet" ? (
        <PalletClosedDialog
          notice={notice}
          printers={printers}
          busy={busy}
          onRetry={act(work.retryPalletPrint, "station: failed to persist pallet print category")}
          onSetUpPrinter={onSetUpPrinter}
          onContinueWithoutLabel={act(work.continueWithoutPalletLabel, "station: recording pallet print skip failed")}
          onAlreadyPrinted={act(work.palletAlreadyPrinted, "station: recording pallet print verification failed")}
          onContinue={act(work.continueAfterPallet, "station: manual pallet close failed")}
          onChangePrinter={work.changePrinter}
        />
      ) : notice?.kind === "noSerials" ? (
        <NoSerialsDialog palletNote={snapshot.palletNoSerials} onClose={work.dismissNoSerials} />
      ) : notice?.kind === "recoveryFailed" ? (
        <PrintRecoveryFailedDialog onRetry={act(work.start, "station: failed to restore box print recovery")} onBack={onBackToShifts} />
      ) : null}
    </>
  );
}
