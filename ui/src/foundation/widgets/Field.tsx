import { useId, type CSSProperties, type ReactNode } from "react";
import { joinClassNames } from "./classNames";

/** Attributes that keep password managers from offering to fill a field. */
export const PASSWORD_MANAGER_IGNORE = {
  "data-1p-ignore": "",
  "data-lpignore": "true",
  "data-bwignore": "",
  "data-form-type": "other",
} as const;

export interface FieldIds {
  id: string;
  hintId: string;
  errorId: string;
  /** The id of the text shown under the control, if any. */
  describedBy: string | undefined;
}

export function useFieldIds(kind: string, given: string | undefined, hint: ReactNode, error: ReactNode): FieldIds {
  const generated = useId();
  const id = given ?? `dv-${kind}-${generated}`;
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const describedBy = hasText(error) ? errorId : hasText(hint) ? hintId : undefined;
  return { id, hintId, errorId, describedBy };
}

export function hasText(node: ReactNode): boolean {
  return node !== undefined && node !== null && node !== false && node !== "";
}

export interface FieldFrameProps {
  ids: FieldIds;
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  floor?: boolean;
  className?: string;
  style?: CSSProperties;
  /** Labels a button control: a click on the label must not double-activate it. */
  labelFor?: boolean;
  children: ReactNode;
}

/** The shared layout of labelled fields: label above, control, then error or hint. */
export function FieldFrame({ ids, label, hint, error, floor = false, className, style, labelFor = true, children }: FieldFrameProps) {
  const showError = hasText(error);
  const caption = floor ? "var(--floor-body)" : "var(--text-body-sm)";
  return (
    <div className={joinClassNames("dv-field", className)} style={{ display: "flex", flexDirection: "column", gap: 6, minWidth: 0, ...style }}>
      {hasText(label) && (
        <label
          className="dv-field__label"
          id={`${ids.id}-label`}
          htmlFor={labelFor ? ids.id : undefined}
          style={{ font: floor ? "var(--floor-body-strong)" : "var(--text-caption)", color: "var(--fg-2)" }}
        >
          {label}
        </label>
      )}
      {children}
      {showError ? (
        <div id={ids.errorId} className="dv-field__error" style={{ font: caption, color: "var(--err-fg)" }}>
          {error}
        </div>
      ) : hasText(hint) ? (
        <div id={ids.hintId} className="dv-field__hint" style={{ font: caption, color: "var(--fg-3)" }}>
          {hint}
        </div>
      ) : null}
    </div>
  );
}
