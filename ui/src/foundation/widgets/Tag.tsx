import type { HTMLAttributes } from "react";
import { joinClassNames } from "./classNames";
import { Glyph, type GlyphName } from "./glyphs";

export type TagTone = "neutral" | "ok" | "done" | "warn" | "error" | "info";
export type TagSize = "office" | "floor";

export interface TagProps extends HTMLAttributes<HTMLSpanElement> {
  tone?: TagTone;
  size?: TagSize;
  mono?: boolean;
  wrap?: boolean;
}

// Sizes and tone colours come from the style sheet (dv-tag--*), so a screen
// can restyle a tag by class alone.
export function Tag({ tone = "neutral", size = "office", mono = false, wrap = false, className, children, ...rest }: TagProps) {
  return (
    <span
      {...rest}
      className={joinClassNames(
        "dv-tag",
        `dv-tag--${size}`,
        `dv-tag--${tone}`,
        mono && "dv-tag--mono",
        wrap && "dv-tag--wrap",
        "dv-badge",
        `dv-badge--${tone}`,
        className,
      )}
    >
      {children}
    </span>
  );
}

export type Phase =
  | "draft"
  | "planned"
  | "active"
  | "running"
  | "done"
  | "attention"
  | "duplicate"
  | "failed"
  | "retired"
  | "dismantled"
  | "none";

export const PHASES: Record<Phase, { glyph: GlyphName; tone: TagTone }> = {
  draft: { glyph: "edit", tone: "neutral" },
  planned: { glyph: "clock", tone: "info" },
  active: { glyph: "play", tone: "ok" },
  running: { glyph: "cycle", tone: "info" },
  done: { glyph: "check", tone: "done" },
  attention: { glyph: "attention", tone: "warn" },
  duplicate: { glyph: "copies", tone: "warn" },
  failed: { glyph: "cross", tone: "error" },
  retired: { glyph: "cross", tone: "neutral" },
  dismantled: { glyph: "blocked", tone: "neutral" },
  none: { glyph: "dot", tone: "neutral" },
};

export interface PhaseTagProps extends Omit<TagProps, "tone" | "mono"> {
  phase: Phase;
  label: string;
}

export function PhaseTag({ phase, label, size = "office", wrap = false, className, ...rest }: PhaseTagProps) {
  const { glyph, tone } = PHASES[phase] ?? PHASES.none;
  const box = size === "floor" ? 16 : 12;
  return (
    <Tag {...rest} tone={tone} size={size} wrap={wrap} className={joinClassNames("dv-chip", `dv-chip--${phase}`, className)}>
      <span
        className="dv-tag__glyph"
        aria-hidden="true"
        style={{
          display: "inline-flex",
          alignItems: "center",
          justifyContent: "center",
          width: box,
          height: box,
          flex: "none",
          fontSize: size === "floor" ? 15 : 11,
        }}
      >
        <Glyph name={glyph} size={box} />
      </span>
      {label}
    </Tag>
  );
}
