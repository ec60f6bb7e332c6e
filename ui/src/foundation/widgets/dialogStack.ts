// The page-wide list of open full-screen dialogs. Dialogs may be nested in
// the document (a dialog opened from inside another); the one on top is the
// innermost still-attached dialog opened last, and only it takes keys.

export interface DialogEntry {
  element: HTMLElement;
  /** What had the focus just before this dialog opened. */
  returnFocus: Element | null;
  /** Where the focus goes when the last dialog of a nested group closes. */
  rootReturnFocus: Element | null;
}

const entries: DialogEntry[] = [];

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "textarea:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

export function focusableIn(element: HTMLElement): HTMLElement[] {
  return Array.from(element.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (node) => node !== element && node.tabIndex !== -1,
  );
}

export function topDialog(): DialogEntry | null {
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    const entry = entries[i]!;
    if (!entry.element.isConnected) continue;
    const holdsAnother = entries.some(
      (other) => other !== entry && other.element.isConnected && entry.element.contains(other.element),
    );
    if (!holdsAnother) return entry;
  }
  return null;
}

export function pushDialog(element: HTMLElement, returnFocus: Element | null): DialogEntry {
  const related = entries.find(
    (other) => other.element.isConnected && (other.element.contains(element) || element.contains(other.element)),
  );
  const entry: DialogEntry = { element, returnFocus, rootReturnFocus: related ? related.rootReturnFocus : returnFocus };
  entries.push(entry);
  return entry;
}

function focusInto(element: HTMLElement): void {
  const first = focusableIn(element)[0];
  (first ?? element).focus();
}

/** Takes a closed dialog off the list and puts the focus where it belongs. */
export function removeDialog(entry: DialogEntry): void {
  const index = entries.indexOf(entry);
  if (index < 0) return;
  entries.splice(index, 1);
  const top = topDialog();
  if (top) {
    const back = entry.returnFocus;
    if (back instanceof HTMLElement && back.isConnected && top.element.contains(back)) back.focus();
    else focusInto(top.element);
    return;
  }
  for (const candidate of [entry.rootReturnFocus, entry.returnFocus]) {
    if (candidate instanceof HTMLElement && candidate.isConnected) {
      candidate.focus();
      return;
    }
  }
}

export function initialFocus(entry: DialogEntry, mode: "first" | "dialog"): void {
  if (topDialog() !== entry) return;
  if (mode === "dialog") entry.element.focus();
  else focusInto(entry.element);
}

// Marks the kit's floating panels (the date panel, the list of a select).
// They are rendered at the end of the page, outside the dialog that opened
// them, yet while one holds the focus it is part of that dialog.
export const FLOATING_LAYER_ATTRIBUTE = "data-dv-floating-layer";

export function floatingLayerOf(node: Element | null): HTMLElement | null {
  return node instanceof Element ? node.closest<HTMLElement>(`[${FLOATING_LAYER_ATTRIBUTE}]`) : null;
}

/** Keeps Tab and Shift+Tab inside the dialog. Returns true when it moved the focus itself. */
export function trapTab(element: HTMLElement, backwards: boolean): boolean {
  const items = focusableIn(element);
  const active = document.activeElement;
  if (items.length === 0) {
    element.focus();
    return true;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  if (active === element || !(active instanceof Node) || !element.contains(active)) {
    (backwards ? last : first).focus();
    return true;
  }
  if (backwards && active === first) {
    last.focus();
    return true;
  }
  if (!backwards && active === last) {
    first.focus();
    return true;
  }
  return false;
}
