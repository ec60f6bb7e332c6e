import type { CSSProperties } from "react";
import { useTexts } from "../texts";
import { Button } from "./Button";
import { joinClassNames } from "./classNames";

export interface PaginationProps {
  page: number;
  pageCount: number;
  onPageChange: (page: number) => void;
  ariaLabel?: string;
  previousLabel?: string;
  nextLabel?: string;
  pageLabel?: (page: number, pageCount: number) => string;
  className?: string;
  style?: CSSProperties;
}

/** At least one page, whole pages only. */
export function normalizePageCount(pageCount: number): number {
  return Number.isFinite(pageCount) ? Math.max(1, Math.trunc(pageCount)) : 1;
}

/** The whole page clamped into 1 … count. */
export function normalizePage(page: number, count: number): number {
  if (typeof page !== "number" || Number.isNaN(page)) return 1;
  if (page === Infinity) return count;
  if (page === -Infinity) return 1;
  return Math.min(count, Math.max(1, Math.trunc(page)));
}

export function Pagination({
  page,
  pageCount,
  onPageChange,
  ariaLabel = "Pagination",
  previousLabel,
  nextLabel,
  pageLabel,
  className,
  style,
}: PaginationProps) {
  const { t } = useTexts();
  const count = normalizePageCount(pageCount);
  const current = normalizePage(page, count);
  const text = pageLabel ? pageLabel(current, count) : t("shifts.page", { page: current, pageCount: count });
  return (
    <nav
      aria-label={ariaLabel}
      className={joinClassNames("dv-pager", className)}
      style={{ display: "grid", gridTemplateColumns: "1fr auto 1fr", alignItems: "center", gap: 16, ...style }}
    >
      <Button
        variant="secondary"
        size="floor"
        fullWidth
        className="dv-pager__previous"
        disabled={current <= 1}
        onClick={() => onPageChange(current - 1)}
      >
        {previousLabel ?? t("shifts.previousPage")}
      </Button>
      <span
        className="dv-pager__page"
        aria-live="polite"
        style={{
          minWidth: 120,
          textAlign: "center",
          font: "var(--floor-body-strong)",
          fontVariantNumeric: "tabular-nums",
          color: "var(--fg-2)",
        }}
      >
        {text}
      </span>
      <Button
        variant="secondary"
        size="floor"
        fullWidth
        className="dv-pager__next"
        disabled={current >= count}
        onClick={() => onPageChange(current + 1)}
      >
        {nextLabel ?? t("shifts.nextPage")}
      </Button>
    </nav>
  );
}
