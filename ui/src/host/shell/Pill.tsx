// One labelled value of the status bar: a dot in the pill's tone, a long
// label (a short one for the narrow layout) and the value.
import type { ReactNode } from "react";
import type { PillTone } from "./statusValues";

export interface PillProps {
  tone: PillTone;
  label: string;
  shortLabel?: string;
  value: ReactNode;
  valueShown: boolean;
  detail?: string;
  testId: string;
  live?: boolean;
}

export function Pill({ tone, label, shortLabel, value, valueShown, detail, testId, live = false }: PillProps) {
  return (
    <div className={`station-pill station-pill--${tone}${shortLabel ? " station-pill--has-short" : ""}`} data-tone={tone} data-value-shown={valueShown ? "true" : "false"}>
      <dt className="station-pill__label">
        <span className="station-pill__dot" aria-hidden="true" />
        <span className="station-pill__long">{label}</span>
        {shortLabel ? (
          <span className="station-pill__short" aria-hidden="true">
            {shortLabel}
          </span>
        ) : null}
      </dt>
      <dd
        className="station-pill__value"
        data-testid={testId}
        title={detail}
        aria-label={detail}
        aria-live={live ? "polite" : undefined}
        hidden={!valueShown}
      >
        {value}
      </dd>
    </div>
  );
}
