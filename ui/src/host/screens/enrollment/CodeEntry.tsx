// The pairing code: a field that takes digits only, up to eight, and the
// on-screen keypad that edits the same code.
import type { KeyboardEvent } from "react";
import { useTexts } from "../../../foundation/texts";
import { Input, NumericKeypad } from "../../../foundation/widgets";
import { CODE_LENGTH } from "./useEnrollment";

export interface CodeEntryProps {
  code: string;
  disabled: boolean;
  onChange: (code: string) => void;
  onSubmit: () => void;
}

export function CodeEntry({ code, disabled, onChange, onSubmit }: CodeEntryProps) {
  const { t } = useTexts();
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key === "Enter") onSubmit();
    else if (event.key === "Backspace") onChange(code.slice(0, -1));
    else if (event.key === "Delete") onChange("");
    else if (/^[0-9]$/.test(event.key)) {
      if (code.length < CODE_LENGTH) onChange(code + event.key);
    } else if (event.key.length !== 1) return;
    // Every printable key and every editing key is handled here, so the
    // field always shows exactly the code.
    event.preventDefault();
  };
  return (
    <div className="enrollment-screen__code">
      <Input
        label={t("enroll.code")}
        value={code}
        inputMode="numeric"
        mono
        size="floor"
        maxLength={CODE_LENGTH}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
        className="enrollment-screen__code-field"
      />
      <NumericKeypad
        value={code}
        onChange={onChange}
        maxLength={CODE_LENGTH}
        size="floor"
        disabled={disabled}
        ariaLabel={t("enroll.keypad")}
        backspaceLabel={t("enroll.backspace")}
        clearLabel={t("enroll.clear")}
      />
    </div>
  );
}
