import type { HTMLAttributes, ReactNode } from "react";
import { joinClassNames } from "./classNames";
import { hasText } from "./Field";
import { Glyph, type GlyphName } from "./glyphs";

export type BannerTone = "info" | "ok" | "warn" | "error";

export interface BannerProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  tone?: BannerTone;
  title?: ReactNode;
  action?: ReactNode;
}

const TONES: Record<BannerTone, { glyph: GlyphName; prefix: "info" | "ok" | "warn" | "err" }> = {
  info: { glyph: "cycle", prefix: "info" },
  ok: { glyph: "check", prefix: "ok" },
  warn: { glyph: "copies", prefix: "warn" },
  error: { glyph: "cross", prefix: "err" },
};

export function Banner({ tone = "info", title, action, className, style, children, ...rest }: BannerProps) {
  const { glyph, prefix } = TONES[tone] ?? TONES.info;
  return (
    <div
      role="alert"
      {...rest}
      className={joinClassNames("dv-alert", `dv-alert--${tone}`, className)}
      style={{
        display: "flex",
        alignItems: "flex-start",
        gap: 12,
        padding: 14,
        borderRadius: "var(--r-2)",
        background: `var(--${prefix}-bg)`,
        border: `1px solid var(--${prefix}-border)`,
        ...style,
      }}
    >
      <span
        className="dv-alert__glyph"
        aria-hidden="true"
        style={{ display: "inline-flex", alignItems: "center", height: 20, fontWeight: 600, fontSize: 16, color: `var(--${prefix}-fg)` }}
      >
        <Glyph name={glyph} size={16} />
      </span>
      <div className="dv-alert__content" style={{ flex: "1 1 auto", minWidth: 0, display: "flex", flexDirection: "column", gap: 2 }}>
        {hasText(title) && (
          <div className="dv-alert__title" style={{ font: "600 14px/20px var(--font-ui)", color: `var(--${prefix}-fg)` }}>
            {title}
          </div>
        )}
        {hasText(children) && (
          <div className="dv-alert__body" style={{ font: "var(--text-body)", color: "var(--fg-2)" }}>
            {children}
          </div>
        )}
      </div>
      {hasText(action) && (
        <div className="dv-alert__action" style={{ flex: "none", alignSelf: "center" }}>
          {action}
        </div>
      )}
    </div>
  );
}
