import { useRef, type InputHTMLAttributes, type PointerEvent, type ReactNode, type Ref } from "react";
import { joinClassNames } from "./classNames";
import { FieldFrame, PASSWORD_MANAGER_IGNORE, hasText, useFieldIds } from "./Field";

export interface InputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "size" | "prefix"> {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  mono?: boolean;
  prefix?: ReactNode;
  suffix?: ReactNode;
  size?: "md" | "floor";
  ref?: Ref<HTMLInputElement>;
}

function assignRef<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === "function") ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

export function Input({
  label,
  hint,
  error,
  mono = false,
  prefix,
  suffix,
  size = "md",
  id: givenId,
  type = "text",
  autoComplete,
  disabled = false,
  className,
  style,
  ref,
  ...rest
}: InputProps) {
  const floor = size === "floor";
  const ids = useFieldIds("input", givenId, hint, error);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const invalid = hasText(error);
  // A field that names no autocomplete kind is not one a password manager
  // should touch: operators' numbers and codes are not credentials to save.
  const managerAttrs = autoComplete === undefined ? PASSWORD_MANAGER_IGNORE : null;
  const completion = autoComplete ?? (type === "password" ? "new-password" : "off");

  // On the floor the whole frame is the touch target.
  const focusFromFrame = (event: PointerEvent<HTMLDivElement>) => {
    if (!floor || disabled || event.target === inputRef.current) return;
    event.preventDefault();
    inputRef.current?.focus();
  };

  const affix = { flex: "none", color: "var(--fg-3)" } as const;

  return (
    <FieldFrame ids={ids} label={label} hint={hint} error={error} floor={floor} className={className} style={style}>
      <div
        className={joinClassNames("dv-input", invalid && "dv-input--error", floor && "dv-input--floor")}
        onPointerDown={focusFromFrame}
        style={{
          display: "flex",
          alignItems: "center",
          gap: 8,
          height: floor ? "var(--control-floor)" : "var(--control-md)",
          padding: floor ? "0 16px" : "0 12px",
          background: "var(--surface-card)",
          borderRadius: "var(--r-2)",
          font: floor ? "400 20px/28px var(--font-ui)" : "var(--text-body)",
          fontVariantNumeric: "tabular-nums",
          opacity: disabled ? 0.45 : 1,
          cursor: disabled ? "not-allowed" : "text",
        }}
      >
        {hasText(prefix) && (
          <span className="dv-input__prefix" style={affix}>
            {prefix}
          </span>
        )}
        <input
          {...managerAttrs}
          {...rest}
          ref={(node) => {
            inputRef.current = node;
            assignRef(ref, node);
          }}
          id={ids.id}
          type={type}
          disabled={disabled}
          autoComplete={completion}
          aria-invalid={invalid || undefined}
          aria-describedby={joinClassNames(ids.describedBy, rest["aria-describedby"]) || undefined}
          className="dv-input__control"
          style={{
            flex: "1 1 auto",
            minWidth: 0,
            height: "100%",
            padding: 0,
            border: "none",
            outline: "none",
            background: "transparent",
            color: "var(--fg-1)",
            fontFamily: mono ? "var(--font-mono)" : "var(--font-ui)",
            fontSize: floor ? 20 : 14,
            fontVariantNumeric: "tabular-nums",
            cursor: disabled ? "not-allowed" : undefined,
          }}
        />
        {hasText(suffix) && (
          <span className="dv-input__suffix" style={affix}>
            {suffix}
          </span>
        )}
      </div>
    </FieldFrame>
  );
}
