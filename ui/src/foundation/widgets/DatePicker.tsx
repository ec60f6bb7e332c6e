import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from "react";
import * as Popover from "@radix-ui/react-popover";
import { IconButton } from "./Button";
import { joinClassNames } from "./classNames";
import { FieldFrame, hasText, useFieldIds } from "./Field";
import { CalendarIcon, ChevronSide } from "./glyphs";
import {
  addMonths,
  formatIsoDate,
  formatLongDate,
  formatMonthTitle,
  monthGrid,
  moveByKey,
  parseIsoDate,
  sameDay,
  today,
  weekdayNames,
  type CalendarDay,
} from "./dates";

export interface DatePickerProps {
  value?: string | null;
  onValueChange: (value: string | undefined) => void;
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  disabled?: boolean;
  name?: string;
  id?: string;
  placeholder?: string;
  locale?: string;
  clearLabel?: string;
  calendarLabel?: string;
  previousMonthLabel?: string;
  nextMonthLabel?: string;
  className?: string;
  style?: CSSProperties;
}

interface Month {
  year: number;
  month: number;
}

export function DatePicker({
  value,
  onValueChange,
  label,
  hint,
  error,
  disabled = false,
  name,
  id,
  placeholder = "Выберите дату",
  locale = "ru-RU",
  clearLabel = "Очистить дату",
  calendarLabel = "Календарь",
  previousMonthLabel = "Предыдущий месяц",
  nextMonthLabel = "Следующий месяц",
  className,
  style,
}: DatePickerProps) {
  const ids = useFieldIds("date-picker", id, hint, error);
  const chosen = parseIsoDate(value);
  const chosenText = chosen ? formatIsoDate(chosen) : "";
  const invalid = hasText(error);

  const [open, setOpen] = useState(false);
  const [focused, setFocused] = useState<CalendarDay>(() => chosen ?? today());
  const [shown, setShown] = useState<Month>(() => ({ year: focused.year, month: focused.month }));
  const gridRef = useRef<HTMLDivElement>(null);
  // Set when the focused day changed and its button should take the focus
  // once it is drawn.
  const moveFocus = useRef(false);

  // A value set from outside brings its month into view.
  useEffect(() => {
    const day = parseIsoDate(chosenText);
    if (!day) return;
    setFocused(day);
    setShown({ year: day.year, month: day.month });
  }, [chosenText]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const focusPendingDay = () => {
    if (!moveFocus.current) return;
    const button = gridRef.current?.querySelector<HTMLButtonElement>(`[data-date="${formatIsoDate(focused)}"]`);
    if (!button) return;
    moveFocus.current = false;
    button.focus();
  };
  // Keyboard moves re-render the picker with the panel in place; the panel
  // itself is attached later than the render that opens it, and takes its
  // first focus when it mounts (below).
  useEffect(() => {
    if (open) focusPendingDay();
  });

  const openChange = (next: boolean) => {
    if (next && disabled) return;
    if (next) {
      const start = chosen ?? today();
      setFocused(start);
      setShown({ year: start.year, month: start.month });
      moveFocus.current = true;
    }
    setOpen(next);
  };

  const focusDay = (day: CalendarDay) => {
    setFocused(day);
    setShown({ year: day.year, month: day.month });
    moveFocus.current = true;
  };

  const stepMonth = (count: number) => {
    const next = addMonths({ year: shown.year, month: shown.month, day: focused.day }, count);
    setFocused(next);
    setShown({ year: next.year, month: next.month });
  };

  const onGridKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const next = moveByKey(focused, event.key);
    if (!next) return;
    event.preventDefault();
    focusDay(next);
  };

  const choose = (day: CalendarDay) => {
    onValueChange(formatIsoDate(day));
    setOpen(false);
  };

  const days = monthGrid(shown.year, shown.month);
  const now = today();
  const weekdays = weekdayNames(locale);
  const clearName = hasText(label) && typeof label === "string" ? `${clearLabel}: ${label}` : clearLabel;

  return (
    <FieldFrame ids={ids} label={label} hint={hint} error={error} className={joinClassNames("dv-date-picker", className)} style={style}>
      <div className="dv-date-picker__row" style={{ display: "flex", alignItems: "center", gap: 8 }}>
        <Popover.Root open={open} onOpenChange={openChange}>
          <Popover.Trigger
            id={ids.id}
            disabled={disabled}
            aria-invalid={invalid || undefined}
            aria-describedby={ids.describedBy}
            className={joinClassNames("dv-date-picker__control", invalid && "dv-date-picker__control--error")}
            style={{
              flex: "1 1 auto",
              minWidth: 0,
              display: "flex",
              alignItems: "center",
              justifyContent: "space-between",
              gap: 8,
              height: "var(--control-md)",
              padding: "0 12px",
              background: "var(--surface-card)",
              color: chosen ? "var(--fg-1)" : "var(--fg-3)",
              borderRadius: "var(--r-2)",
              font: "var(--text-body)",
              textAlign: "left",
              opacity: disabled ? 0.45 : 1,
              cursor: disabled ? "not-allowed" : "pointer",
            }}
          >
            <span className="dv-date-picker__value" style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
              {chosen ? formatLongDate(chosen, locale) : placeholder}
            </span>
            <span style={{ display: "flex", color: "var(--fg-2)" }}>
              <CalendarIcon />
            </span>
          </Popover.Trigger>
          <Popover.Portal>
            <Popover.Content
              side="bottom"
              align="start"
              sideOffset={6}
              collisionPadding={8}
              aria-label={calendarLabel}
              className="dv-date-picker__panel"
              data-dv-floating-layer=""
              onOpenAutoFocus={(event) => {
                event.preventDefault();
                focusPendingDay();
              }}
              style={{
                width: 304,
                padding: 12,
                zIndex: "var(--z-overlay-popover)" as unknown as number,
                background: "var(--surface-card)",
                color: "var(--fg-1)",
                border: "1px solid var(--line)",
                borderRadius: "var(--r-3)",
                boxShadow: "var(--shadow-3)",
              }}
            >
              <div className="dv-date-picker__header" style={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 8, marginBottom: 8 }}>
                <button type="button" className="dv-date-picker__nav" aria-label={previousMonthLabel} onClick={() => stepMonth(-1)}>
                  <ChevronSide direction="left" />
                </button>
                <span className="dv-date-picker__title" aria-live="polite" style={{ font: "var(--text-h3)" }}>
                  {formatMonthTitle(shown.year, shown.month, locale)}
                </span>
                <button type="button" className="dv-date-picker__nav" aria-label={nextMonthLabel} onClick={() => stepMonth(1)}>
                  <ChevronSide direction="right" />
                </button>
              </div>
              <div ref={gridRef} role="grid" className="dv-date-picker__grid" onKeyDown={onGridKey}>
                <div role="row" className="dv-date-picker__weekdays" style={{ display: "grid", gridTemplateColumns: "repeat(7, 1fr)", gap: 2 }}>
                  {weekdays.map((weekday) => (
                    <span
                      key={weekday}
                      role="columnheader"
                      className="dv-date-picker__weekday"
                      style={{ textAlign: "center", font: "var(--text-caption)", color: "var(--fg-3)", padding: "4px 0" }}
                    >
                      {weekday}
                    </span>
                  ))}
                </div>
                {Array.from({ length: 6 }, (_, week) => (
                  <div key={week} role="row" className="dv-date-picker__week" style={{ display: "grid", gridTemplateColumns: "repeat(7, 1fr)", gap: 2 }}>
                    {days.slice(week * 7, week * 7 + 7).map((day) => {
                      const iso = formatIsoDate(day);
                      const outside = day.month !== shown.month;
                      const isToday = sameDay(day, now);
                      const isChosen = sameDay(day, chosen);
                      const isFocused = sameDay(day, focused);
                      return (
                        <span key={iso} role="gridcell" aria-selected={isChosen}>
                          <button
                            type="button"
                            data-date={iso}
                            tabIndex={isFocused ? 0 : -1}
                            aria-label={formatLongDate(day, locale)}
                            aria-current={isToday ? "date" : undefined}
                            aria-pressed={isChosen}
                            onClick={() => choose(day)}
                            onFocus={() => {
                              if (!isFocused) setFocused(day);
                            }}
                            className={joinClassNames(
                              "dv-date-picker__day",
                              outside && "dv-date-picker__day--outside",
                              isToday && "dv-date-picker__day--today",
                              isChosen && "dv-date-picker__day--selected",
                            )}
                          >
                            {day.day}
                          </button>
                        </span>
                      );
                    })}
                  </div>
                ))}
              </div>
            </Popover.Content>
          </Popover.Portal>
        </Popover.Root>
        {chosen && (
          <IconButton
            variant="secondary"
            size="compact"
            label={clearName}
            disabled={disabled}
            className="dv-date-picker__clear"
            icon={<span aria-hidden="true" style={{ fontSize: 18, lineHeight: 1 }}>×</span>}
            onClick={() => onValueChange(undefined)}
          />
        )}
      </div>
      {name !== undefined && <input type="hidden" name={name} value={chosenText} />}
    </FieldFrame>
  );
}
