// The sound tab: mute, the volume and a test tone.
import { useId, type KeyboardEvent } from "react";
import { useTexts } from "../../foundation/texts";
import { Button } from "../../foundation/widgets";
import type { SoundSettings } from "../sound";
import { stepRangeValue } from "./model";

export interface TouchRangeProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  onChange: (value: number) => void;
}

/** A range for touch screens whose keys move by whole steps. */
export function TouchRange({ label, value, min, max, step, disabled, onChange }: TouchRangeProps) {
  const labelId = useId();
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    const moves: Record<string, () => number> = {
      ArrowRight: () => stepRangeValue(value, 1, min, max, step),
      ArrowUp: () => stepRangeValue(value, 1, min, max, step),
      ArrowLeft: () => stepRangeValue(value, -1, min, max, step),
      ArrowDown: () => stepRangeValue(value, -1, min, max, step),
      Home: () => min,
      End: () => max,
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    const next = move();
    if (next !== value) onChange(next);
  };
  return (
    <label className="touch-range">
      <span className="touch-range__label" id={labelId}>
        {label}
      </span>
      <input
        className="touch-range__input"
        aria-labelledby={labelId}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onKeyDown={onKeyDown}
        onChange={(event) => onChange(Math.min(max, Math.max(min, Number(event.target.value))))}
      />
      <output className="touch-range__value" aria-hidden="true">{Math.round(value * 100)}%</output>
    </label>
  );
}

export interface SoundPanelProps {
  sound: SoundSettings;
  disabled: boolean;
  onChange: (sound: SoundSettings) => void;
  onTest: () => void;
}

export function SoundPanel({ sound, disabled, onChange, onTest }: SoundPanelProps) {
  const { t } = useTexts();
  return (
    <section className="setup-panel setup-panel--sound setup-card">
      <label className="setup-touch-choice setup-touch-choice--checkbox">
        <input type="checkbox" checked={sound.muted} disabled={disabled} onChange={(event) => onChange({ ...sound, muted: event.target.checked })} />
        <span>{t("setup.mute")}</span>
      </label>
      <TouchRange
        label={t("setup.volume")}
        value={sound.volume}
        min={0}
        max={1}
        step={0.1}
        disabled={disabled}
        onChange={(volume) => onChange({ ...sound, volume })}
      />
      <Button variant="secondary" size="floor" disabled={disabled || sound.muted || sound.volume <= 0} onClick={onTest}>
        {t("setup.testSound")}
      </Button>
    </section>
  );
}
