import type { CSSProperties, ElementType, HTMLAttributes, ReactNode } from "react";
import { joinClassNames } from "./classNames";
import { hasText } from "./Field";

export interface CardProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  title?: ReactNode;
  /** The element that holds the title (an inline text element unless given). */
  titleAs?: ElementType;
  actions?: ReactNode;
  padding?: CSSProperties["padding"];
}

export function Card({ title, titleAs: TitleTag = "span", actions, padding = 20, className, style, children, ...rest }: CardProps) {
  const header = hasText(title) || hasText(actions);
  return (
    <div
      {...rest}
      className={joinClassNames("dv-card", className)}
      style={{
        display: "flex",
        flexDirection: "column",
        background: "var(--surface-card)",
        border: "1px solid var(--line)",
        borderRadius: "var(--r-3)",
        boxShadow: "var(--shadow-1)",
        minWidth: 0,
        ...style,
      }}
    >
      {header && (
        <div
          className="dv-card__header"
          style={{
            display: "flex",
            alignItems: "center",
            justifyContent: "space-between",
            gap: 12,
            padding: "14px 20px",
            borderBottom: "1px solid var(--line)",
          }}
        >
          {hasText(title) ? (
            <TitleTag className="dv-card__title" style={{ font: "var(--text-h3)", color: "var(--fg-1)", margin: 0 }}>
              {title}
            </TitleTag>
          ) : (
            <span />
          )}
          {hasText(actions) && (
            <div className="dv-card__actions" style={{ display: "flex", alignItems: "center", gap: 8 }}>
              {actions}
            </div>
          )}
        </div>
      )}
      <div className="dv-card__body" style={{ padding, flex: "1 1 auto", minHeight: 0 }}>
        {children}
      </div>
    </div>
  );
}
