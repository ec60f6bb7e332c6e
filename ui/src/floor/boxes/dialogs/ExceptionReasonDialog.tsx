// The reason asked before a box or pallet exception is recorded: one of
// the offered reasons of the action, or the operator's own.
import { useState } from "react";
import { useTexts, type TextKey } from "../../../foundation/texts";
import { Button, Input, ModalDialog } from "../../../foundation/widgets";
import { REASON_MAX_LENGTH } from "../exceptionRows";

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
