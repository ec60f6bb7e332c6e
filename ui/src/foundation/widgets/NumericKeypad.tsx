import type { CSSProperties } from "react";
import { useTexts } from "../texts";
import { Button } from "./Button";

export interface NumericKeypadProps {
  value: string;
  onChange: (value: string) => void;
  maxLength?: number;
  size?: "md" | "floor";
  disabled?: boolean;
  ariaLabel?: string;
  backspaceLabel?: string;
  clearLabel?: string;
}

const DIGIT_ROWS = ["1", "2", "3", "4", "5", "6", "7", "8", "9"] as const;

export function NumericKeypad({
  value,
  onChange,
  maxLength,
  size = "md",
  disabled = false,
  ariaLabel = "Numeric keypad",
  backspaceLabel,
  clearLabel,
}: NumericKeypadProps) {
  const { t } = useTexts();
  const floor = size === "floor";
  const full = maxLength !== undefined && value.length >= maxLength;
  const digitsOff = disabled || full;
  // Editing keys stay usable at the length limit: that is exactly when the
  // operator needs them to correct the entry.
  const editOff = disabled || value.length === 0;

  const key: CSSProperties = {
    minWidth: "var(--control-keypad)",
    minHeight: "var(--control-keypad)",
    height: "auto",
    padding: "0 8px",
  };
  const digitFont: CSSProperties = floor ? { font: "var(--floor-lg)" } : { fontSize: "2rem", lineHeight: 1.1 };
  const editFont: CSSProperties = { fontSize: 18, lineHeight: "26px" };

  const digit = (d: string, extra?: CSSProperties) => (
    <Button
      key={d}
      variant="primary"
      size={size === "floor" ? "floor" : "md"}
      disabled={digitsOff}
      onClick={() => onChange(value + d)}
      className="dv-keypad__key dv-keypad__digit"
      style={{ ...key, ...digitFont, ...extra }}
    >
      {d}
    </Button>
  );

  return (
    <div
      role="group"
      aria-label={ariaLabel}
      className="dv-keypad"
      style={{ display: "grid", gridTemplateColumns: "repeat(3, var(--control-keypad))", gap: 12 }}
    >
      {DIGIT_ROWS.map((d) => digit(d))}
      {floor ? (
        <>
          <Button
            variant="secondary"
            size="floor"
            disabled={editOff}
            onClick={() => onChange(value.slice(0, -1))}
            className="dv-keypad__key dv-keypad__backspace"
            style={{ ...key, ...editFont }}
          >
            {backspaceLabel ?? t("login.backspace")}
          </Button>
          {digit("0")}
          <Button
            variant="secondary"
            size="floor"
            disabled={editOff}
            onClick={() => onChange("")}
            className="dv-keypad__key dv-keypad__clear"
            style={{ ...key, ...editFont }}
          >
            {clearLabel ?? t("enroll.clear")}
          </Button>
        </>
      ) : (
        digit("0", { gridColumn: 2 })
      )}
    </div>
  );
}
