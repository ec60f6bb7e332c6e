// The plain rules of the work screen that need no database: how long each
// flash stays, which tone a verdict plays and how the box fill grid is cut.
import type { FeedbackTone } from "../../devices/sound";
import type { ScanVerdict } from "../journal/records";

export const FLASH_MS = { ok: 350, error: 1_200, duplicate: 900, verified: 650 } as const;

export function toneOf(verdict: ScanVerdict): FeedbackTone {
  if (verdict === "ok") return "ok";
  if (verdict === "duplicate") return "duplicate";
  return "error";
}

export type GridCellState = "filled" | "partial" | "next" | "empty";

export interface GridCell {
  /** 1-based position of the cell. */
  index: number;
  first: number;
  last: number;
  state: GridCellState;
  newest: boolean;
}

export interface BoxGrid {
  cells: GridCell[];
  /** Items per cell; above 1 the grouped note is shown. */
  perCell: number;
  grouped: boolean;
  /** Cells carry their numbers only while they fit one row. */
  numbered: boolean;
}

export const GRID_ROW = 10;
const MAX_SINGLE_CELLS = 100;

/** The fill grid of a box; none without a capacity. */
export function boxGrid(count: number, capacity: number | null): BoxGrid | null {
  if (capacity === null || !Number.isInteger(capacity) || capacity <= 0) return null;
  const perCell = capacity <= MAX_SINGLE_CELLS ? 1 : Math.ceil(capacity / MAX_SINGLE_CELLS);
  const total = Math.ceil(capacity / perCell);
  const items = Math.max(0, Math.min(count, capacity));
  const cells: GridCell[] = [];
  for (let i = 0; i < total; i++) {
    const first = i * perCell + 1;
    const last = Math.min((i + 1) * perCell, capacity);
    const state: GridCellState =
      items >= last ? "filled" : items >= first ? "partial" : items + 1 >= first && items + 1 <= last ? "next" : "empty";
    cells.push({ index: i + 1, first, last, state, newest: items > 0 && items >= first && items <= last });
  }
  return { cells, perCell, grouped: perCell > 1, numbered: total <= GRID_ROW };
}

/** Shows one flash at a time: a new one replaces the current, and only the newest one's timer clears it. */
export interface FlashTimer<F> {
  show(flash: F, ms: number): void;
  clear(): void;
  current(): F | null;
  dispose(): void;
}

export function createFlashTimer<F>(onChange: (flash: F | null) => void): FlashTimer<F> {
  let current: F | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let generation = 0;
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    show(flash, ms) {
      stop();
      const mine = ++generation;
      current = flash;
      onChange(current);
      timer = setTimeout(() => {
        if (mine !== generation) return;
        timer = null;
        current = null;
        onChange(null);
      }, ms);
    },
    clear() {
      stop();
      generation++;
      if (current !== null) {
        current = null;
        onChange(null);
      }
    },
    current: () => current,
    dispose() {
      stop();
      generation++;
    },
  };
}
