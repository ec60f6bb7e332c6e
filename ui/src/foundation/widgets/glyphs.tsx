// Status marks drawn as shapes. The packed type families do not carry these
// symbols, and a system fallback font may be missing on a station, so they
// are never left to text rendering. Each shape sits in a 16-unit box and is
// stroked in the current text colour.
import type { ReactNode } from "react";

export type GlyphName =
  | "edit"
  | "clock"
  | "play"
  | "cycle"
  | "check"
  | "attention"
  | "copies"
  | "cross"
  | "blocked"
  | "dot";

/** The character each shape stands for, kept on the element for reference. */
export const GLYPH_CHAR: Record<GlyphName, string> = {
  edit: "✎",
  clock: "◷",
  play: "▸",
  cycle: "⟳",
  check: "✓",
  attention: "!",
  copies: "⧉",
  cross: "✕",
  blocked: "⊘",
  dot: "·",
};

const SHAPES: Record<GlyphName, ReactNode> = {
  edit: (
    <>
      <path d="M3 13l1-3.5 7-7 2.5 2.5-7 7z" />
      <path d="M9.5 4l2.5 2.5" />
    </>
  ),
  clock: (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <path d="M8 8V4.5M8 8H4.5" />
    </>
  ),
  play: <path d="M6 4.5l5 3.5-5 3.5z" fill="currentColor" />,
  cycle: (
    <>
      <path d="M12.5 8a4.5 4.5 0 1 1-1.3-3.2" />
      <path d="M12 2.5v2.8H9.2" />
    </>
  ),
  check: <path d="M3 8.5l3.2 3.2L13 4.8" />,
  attention: (
    <>
      <path d="M8 3v6.5" />
      <circle cx="8" cy="12.6" r="0.6" fill="currentColor" />
    </>
  ),
  copies: (
    <>
      <rect x="2.5" y="2.5" width="8" height="8" />
      <rect x="5.5" y="5.5" width="8" height="8" />
    </>
  ),
  cross: <path d="M4 4l8 8M12 4l-8 8" />,
  blocked: (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <path d="M4.2 11.8l7.6-7.6" />
    </>
  ),
  dot: <circle cx="8" cy="8" r="1.4" fill="currentColor" />,
};

export function Glyph({ name, size = "1em", className }: { name: GlyphName; size?: number | string; className?: string }) {
  return (
    <svg
      className={className}
      data-glyph={GLYPH_CHAR[name]}
      viewBox="0 0 16 16"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      style={{ display: "block", flex: "none" }}
    >
      {SHAPES[name]}
    </svg>
  );
}

export function ChevronDown({ size = 16 }: { size?: number }) {
  return (
    <svg viewBox="0 0 16 16" width={size} height={size} fill="none" stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false" style={{ flex: "none" }}>
      <path d="M4 6l4 4 4-4" />
    </svg>
  );
}

export function ChevronSide({ direction, size = 16 }: { direction: "left" | "right"; size?: number }) {
  return (
    <svg viewBox="0 0 16 16" width={size} height={size} fill="none" stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false" style={{ flex: "none" }}>
      <path d={direction === "left" ? "M10 4L6 8l4 4" : "M6 4l4 4-4 4"} />
    </svg>
  );
}

export function CalendarIcon({ size = 16 }: { size?: number }) {
  return (
    <svg viewBox="0 0 16 16" width={size} height={size} fill="none" stroke="currentColor" strokeWidth={1.4} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false" style={{ flex: "none" }}>
      <rect x="2.5" y="3.5" width="11" height="10" rx="1.5" />
      <path d="M2.5 6.5h11M5.5 2v3M10.5 2v3" />
    </svg>
  );
}
