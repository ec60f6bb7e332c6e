import { useRef, useState, type CSSProperties, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import * as Select from "@radix-ui/react-select";
import { joinClassNames } from "./classNames";
import { FieldFrame, PASSWORD_MANAGER_IGNORE, hasText, useFieldIds } from "./Field";
import { ChevronDown } from "./glyphs";

/**
 * The list cannot carry an empty value, so the option meaning "nothing
 * chosen" travels under this stand-in inside the list and is reported back
 * as the empty text.
 */
export const EMPTY_OPTION_VALUE = "__dorvane_empty_option__";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectFieldProps {
  options: ReadonlyArray<string | SelectOption>;
  value: string;
  onValueChange: (value: string) => void;
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  placeholder?: string;
  disabled?: boolean;
  name?: string;
  required?: boolean;
  id?: string;
  searchable?: boolean;
  searchLabel?: string;
  searchPlaceholder?: string;
  size?: "md" | "floor";
  native?: boolean;
  className?: string;
  style?: CSSProperties;
}

export function normalizeOptions(options: ReadonlyArray<string | SelectOption>): SelectOption[] {
  return options.map((option) => (typeof option === "string" ? { value: option, label: option } : option));
}

/** Options whose label contains the search text, ignoring letter case. */
export function filterOptions(options: SelectOption[], search: string): SelectOption[] {
  const needle = search.trim().toLocaleLowerCase();
  if (needle === "") return options;
  return options.filter((option) => option.label.toLocaleLowerCase().includes(needle));
}

const toListValue = (value: string) => (value === "" ? EMPTY_OPTION_VALUE : value);
const fromListValue = (value: string) => (value === EMPTY_OPTION_VALUE ? "" : value);

// Only these keys leave the search box; everything else is typing.
const KEYS_FOR_LIST = new Set(["ArrowDown", "ArrowUp", "Escape", "Tab"]);

export function SelectField({
  options,
  value,
  onValueChange,
  label,
  hint,
  error,
  placeholder,
  disabled = false,
  name,
  required,
  id,
  searchable = false,
  searchLabel = "Search",
  searchPlaceholder,
  size = "md",
  native = false,
  className,
  style,
}: SelectFieldProps) {
  const floor = size === "floor";
  const ids = useFieldIds("select", id, hint, error);
  const items = normalizeOptions(options);
  const emptyOption = items.find((option) => option.value === "");
  const invalid = hasText(error);
  const frame = { ids, label, hint, error, floor, className: joinClassNames("dv-select", className), style };

  // Floor screens are touch screens: the system drop-down is the easiest
  // thing to hit there.
  if (native || floor) {
    return (
      <FieldFrame {...frame}>
        <div className="dv-select__native-frame" style={{ position: "relative", display: "flex", opacity: disabled ? 0.45 : 1 }}>
          <select
            id={ids.id}
            name={name}
            required={required}
            disabled={disabled}
            value={value}
            aria-invalid={invalid || undefined}
            aria-describedby={ids.describedBy}
            onChange={(event) => onValueChange(event.target.value)}
            className={joinClassNames("dv-select__control", "dv-select__native", invalid && "dv-select__control--error")}
            style={{
              appearance: "none",
              WebkitAppearance: "none",
              width: "100%",
              height: floor ? "var(--control-floor)" : "var(--control-md)",
              padding: floor ? "0 48px 0 16px" : "0 40px 0 12px",
              background: "var(--surface-card)",
              color: "var(--fg-1)",
              borderRadius: "var(--r-2)",
              font: floor ? "var(--floor-body)" : "var(--text-body)",
              cursor: disabled ? "not-allowed" : "pointer",
            }}
          >
            {hasText(placeholder) && !emptyOption && (
              <option value="" disabled>
                {placeholder}
              </option>
            )}
            {items.map((option) => (
              <option key={option.value} value={option.value} disabled={option.disabled}>
                {option.label}
              </option>
            ))}
          </select>
          <span
            aria-hidden="true"
            style={{
              position: "absolute",
              right: floor ? 16 : 12,
              top: "50%",
              transform: "translateY(-50%)",
              pointerEvents: "none",
              color: "var(--fg-2)",
              display: "flex",
            }}
          >
            <ChevronDown size={floor ? 20 : 16} />
          </span>
        </div>
      </FieldFrame>
    );
  }

  return (
    <FieldFrame {...frame}>
      <ListSelect
        items={items}
        emptyOption={emptyOption}
        value={value}
        onValueChange={onValueChange}
        ids={ids}
        invalid={invalid}
        placeholder={placeholder}
        disabled={disabled}
        required={required}
        searchable={searchable}
        searchLabel={searchLabel}
        searchPlaceholder={searchPlaceholder}
      />
      {name !== undefined && <input type="hidden" name={name} value={value} />}
    </FieldFrame>
  );
}

interface ListSelectProps {
  items: SelectOption[];
  emptyOption: SelectOption | undefined;
  value: string;
  onValueChange: (value: string) => void;
  ids: ReturnType<typeof useFieldIds>;
  invalid: boolean;
  placeholder: string | undefined;
  disabled: boolean;
  required: boolean | undefined;
  searchable: boolean;
  searchLabel: string;
  searchPlaceholder: string | undefined;
}

function ListSelect({
  items,
  emptyOption,
  value,
  onValueChange,
  ids,
  invalid,
  placeholder,
  disabled,
  required,
  searchable,
  searchLabel,
  searchPlaceholder,
}: ListSelectProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);
  // The list moves the focus to the chosen item whenever it opens or its
  // items change; with a search box the focus stays in the box until the
  // operator steps into the list with the arrow keys.
  const searchOwnsFocus = useRef(false);

  const openChange = (next: boolean) => {
    searchOwnsFocus.current = next && searchable;
    if (!next) setSearch("");
    setOpen(next);
  };

  const chosen = value === "" ? emptyOption : items.find((option) => option.value === value);
  const listValue = value === "" ? (emptyOption ? EMPTY_OPTION_VALUE : "") : value;
  const shown = searchable ? filterOptions(items, search) : items;

  const placeholderNode = <span style={{ color: "var(--fg-3)" }}>{placeholder ?? ""}</span>;
  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!KEYS_FOR_LIST.has(event.key)) event.stopPropagation();
    else searchOwnsFocus.current = false;
  };
  // While the operator types, moving the pointer over the list must not pull
  // the focus out of the search box.
  const keepSearchFocus = (event: PointerEvent<HTMLDivElement>) => {
    if (searchable && document.activeElement === searchRef.current) event.preventDefault();
  };

  return (
    <Select.Root
      open={open}
      onOpenChange={openChange}
      value={listValue}
      onValueChange={(next) => {
        if (!next) return;
        onValueChange(fromListValue(next));
      }}
      disabled={disabled}
      required={required}
    >
      <Select.Trigger
        id={ids.id}
        aria-invalid={invalid || undefined}
        aria-describedby={ids.describedBy}
        className={joinClassNames("dv-select__control", invalid && "dv-select__control--error")}
        style={{
          display: "flex",
          alignItems: "center",
          justifyContent: "space-between",
          gap: 8,
          width: "100%",
          height: "var(--control-md)",
          padding: "0 12px",
          background: "var(--surface-card)",
          color: "var(--fg-1)",
          borderRadius: "var(--r-2)",
          font: "var(--text-body)",
          textAlign: "left",
          opacity: disabled ? 0.45 : 1,
          cursor: disabled ? "not-allowed" : "pointer",
        }}
      >
        <span className="dv-select__value" style={{ minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
          <Select.Value placeholder={placeholderNode}>{chosen ? chosen.label : placeholderNode}</Select.Value>
        </span>
        <Select.Icon className="dv-select__icon" style={{ display: "flex", color: "var(--fg-2)" }}>
          <ChevronDown />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          side="bottom"
          align="start"
          sideOffset={4}
          collisionPadding={8}
          className="dv-select__content"
          data-dv-floating-layer=""
          onFocusCapture={(event) => {
            if (searchOwnsFocus.current && searchRef.current && event.target !== searchRef.current) {
              // The item must not mark itself highlighted for a focus it
              // never keeps.
              event.stopPropagation();
              searchRef.current.focus();
            }
          }}
          style={{
            zIndex: "var(--z-overlay-popover)" as unknown as number,
            background: "var(--surface-card)",
            color: "var(--fg-1)",
            border: "1px solid var(--line)",
            borderRadius: "var(--r-2)",
            boxShadow: "var(--shadow-2)",
            overflow: "hidden",
          }}
        >
          {searchable && (
            <div className="dv-select__search" style={{ padding: 8, borderBottom: "1px solid var(--line)" }}>
              <input
                {...PASSWORD_MANAGER_IGNORE}
                ref={searchRef}
                type="search"
                autoComplete="off"
                aria-label={searchLabel}
                placeholder={searchPlaceholder}
                value={search}
                onChange={(event) => setSearch(event.target.value)}
                onFocus={() => {
                  searchOwnsFocus.current = true;
                }}
                onKeyDown={onSearchKey}
                className="dv-select__search-input"
                style={{
                  width: "100%",
                  height: "var(--control-sm)",
                  padding: "0 10px",
                  border: "1px solid var(--line-strong)",
                  borderRadius: "var(--r-1)",
                  background: "var(--surface-page)",
                  color: "var(--fg-1)",
                  font: "var(--text-body)",
                }}
              />
            </div>
          )}
          <Select.Viewport className="dv-select__viewport" style={{ padding: 4 }}>
            {shown.map((option) => (
              <Select.Item
                key={option.value}
                value={toListValue(option.value)}
                disabled={option.disabled}
                onPointerMove={keepSearchFocus}
                className="dv-select__item"
                style={{
                  display: "flex",
                  alignItems: "center",
                  justifyContent: "space-between",
                  gap: 8,
                  minHeight: "var(--control-md)",
                  padding: "8px 12px",
                  borderRadius: "var(--r-1)",
                  font: "var(--text-body)",
                  color: option.disabled ? "var(--fg-disabled)" : "var(--fg-1)",
                  cursor: option.disabled ? "not-allowed" : "pointer",
                  outline: "none",
                  userSelect: "none",
                }}
              >
                <Select.ItemText>{option.label}</Select.ItemText>
                <Select.ItemIndicator className="dv-select__check" style={{ display: "flex" }}>
                  <CheckMark />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}

// The check mark takes the item's own text colour, which keeps its contrast
// on the highlighted surface in both themes.
function CheckMark() {
  return (
    <svg viewBox="0 0 16 16" width={16} height={16} fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M3 8.5l3.2 3.2L13 4.8" />
    </svg>
  );
}
