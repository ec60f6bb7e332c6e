import type { ReactNode } from "react";
import { hasText } from "./Field";

export type FlashTone = "ok" | "error" | "duplicate";

export interface FlashOverlayProps {
  tone: FlashTone;
  title: ReactNode;
  detail?: ReactNode;
}

const TONES: Record<FlashTone, { background: string; color: string }> = {
  ok: { background: "var(--ok-solid)", color: "var(--fg-on-ok-solid)" },
  error: { background: "var(--err-solid)", color: "var(--fg-on-err-solid)" },
  duplicate: { background: "var(--warn-solid)", color: "var(--fg-on-warn-solid)" },
};

function FlashGlyph({ tone }: { tone: FlashTone }) {
  return (
    <svg
      className="dv-flash__glyph"
      viewBox="0 0 96 96"
      width={96}
      height={96}
      fill="none"
      stroke="currentColor"
      strokeWidth={8}
      strokeLinecap="square"
      strokeLinejoin="miter"
      aria-hidden="true"
      focusable="false"
      style={{ flex: "none" }}
    >
      {tone === "ok" && <path d="M18 50l20 20 40-44" />}
      {tone === "error" && <path d="M22 22l52 52M74 22L22 74" />}
      {tone === "duplicate" && (
        <>
          <rect x="14" y="14" width="48" height="48" />
          <rect x="34" y="34" width="48" height="48" />
        </>
      )}
    </svg>
  );
}

/** A full-window feedback flash; the caller decides how long it stays. */
export function FlashOverlay({ tone, title, detail }: FlashOverlayProps) {
  const colours = TONES[tone] ?? TONES.error;
  return (
    <div
      role="alert"
      data-tone={tone}
      className="dv-flash"
      style={{
        position: "fixed",
        inset: 0,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 16,
        padding: 32,
        textAlign: "center",
        ...colours,
      }}
    >
      <FlashGlyph tone={tone} />
      <div className="dv-flash__title" style={{ font: "var(--floor-counter-sm)", fontFamily: "var(--font-ui)" }}>
        {title}
      </div>
      {hasText(detail) && (
        <div className="dv-flash__detail" style={{ font: "var(--floor-lg)" }}>
          {detail}
        </div>
      )}
    </div>
  );
}
