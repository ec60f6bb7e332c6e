import type { ButtonHTMLAttributes, CSSProperties, MouseEvent, ReactNode, Ref } from "react";
import { joinClassNames } from "./classNames";

export type ButtonVariant = "primary" | "secondary" | "destructive" | "warning-outline" | "destructive-outline";
export type ControlSize = "md" | "compact" | "floor";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ControlSize;
  fullWidth?: boolean;
  loading?: boolean;
  icon?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

const HEIGHT: Record<ControlSize, string> = {
  md: "var(--control-md)",
  compact: "var(--control-sm)",
  floor: "var(--control-floor)",
};

const FONT: Record<ControlSize, string> = {
  md: "600 14px/20px var(--font-ui)",
  compact: "600 13px/18px var(--font-ui)",
  floor: "var(--floor-body-strong)",
};

function variantColours(variant: ButtonVariant, size: ControlSize): CSSProperties {
  switch (variant) {
    case "secondary":
      return { background: "var(--surface-card)", color: "var(--fg-1)", borderColor: "var(--line-strong)" };
    case "destructive":
      // White reads best on the office red; on the floor the solid's own
      // pairing keeps the contrast in both themes.
      return {
        background: "var(--err-solid)",
        color: size === "floor" ? "var(--fg-on-err-solid)" : "#FFFFFF",
        borderColor: "var(--err-solid)",
      };
    case "warning-outline":
      return { background: "transparent", color: "var(--warn-fg)", borderColor: "var(--warn-border)" };
    case "destructive-outline":
      return { background: "transparent", color: "var(--err-fg)", borderColor: "var(--err-border)" };
    case "primary":
    default:
      return {
        background: "var(--surface-inverse)",
        color: "var(--fg-on-inverse)",
        borderColor: "var(--surface-inverse)",
      };
  }
}

export function Spinner({ size = "md" }: { size?: ControlSize }) {
  const px = size === "floor" ? 20 : 14;
  return (
    <span
      className="dv-btn__spinner"
      aria-hidden="true"
      style={{
        display: "inline-block",
        flex: "none",
        width: px,
        height: px,
        border: "2px solid currentColor",
        borderRightColor: "transparent",
        borderRadius: "50%",
        animation: "dv-spin 700ms linear infinite",
      }}
    />
  );
}

export function Button({
  variant = "primary",
  size = "md",
  fullWidth = false,
  loading = false,
  icon,
  disabled = false,
  type = "button",
  onClick,
  className,
  style,
  children,
  ref,
  ...rest
}: ButtonProps) {
  const floor = size === "floor";
  const blocked = disabled || loading;
  const handleClick = (event: MouseEvent<HTMLButtonElement>) => {
    if (blocked) return;
    onClick?.(event);
  };
  return (
    <button
      {...rest}
      ref={ref}
      type={type}
      disabled={blocked}
      aria-busy={loading || undefined}
      onClick={handleClick}
      className={joinClassNames(
        "dv-btn",
        `dv-btn--${variant}`,
        `dv-btn--${size}`,
        fullWidth && "dv-btn--full",
        className,
      )}
      style={{
        display: fullWidth ? "flex" : "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        gap: floor ? 12 : 8,
        minHeight: HEIGHT[size],
        ...(floor ? { height: HEIGHT.floor, minWidth: "var(--control-floor)" } : null),
        width: fullWidth ? "100%" : undefined,
        padding: floor ? "0 24px" : "0 16px",
        borderRadius: "var(--r-2)",
        borderWidth: 1,
        borderStyle: "solid",
        font: FONT[size],
        whiteSpace: "nowrap",
        ...variantColours(variant, size),
        // Only a disabled button fades; a loading one stays fully visible so
        // the operator sees the spinner and knows the press was taken.
        opacity: disabled ? 0.45 : 1,
        cursor: disabled ? "not-allowed" : loading ? "progress" : "pointer",
        transition: "filter 120ms, transform 60ms",
        ...style,
      }}
    >
      {loading ? <Spinner size={size} /> : icon}
      {children}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonProps, "children" | "icon" | "fullWidth"> {
  icon: ReactNode;
  /** The accessible name; the button shows no text. */
  label: string;
}

export function IconButton({ icon, label, size = "md", className, style, ...rest }: IconButtonProps) {
  const side = size === "compact" ? "var(--control-sm)" : size === "floor" ? "var(--control-floor)" : "var(--control-md)";
  return (
    <Button
      {...rest}
      size={size}
      icon={icon}
      aria-label={label}
      title={rest.title ?? label}
      className={joinClassNames("dv-icon-button", className)}
      style={{ width: side, minWidth: side, padding: 0, ...style }}
    />
  );
}
