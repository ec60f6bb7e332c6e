// Where scans come from. A station either has serial scanners configured,
// whose lines arrive as native scan events, or a scanner that types like a
// keyboard (a "wedge"), whose keystrokes up to Enter make one scan.
import { configuredScanners, type HardwareConfig } from "./hardwareConfig";
import type { HardwareBridge } from "./hardwareBridge";

export type ScanListener = (text: string) => void;

export interface ScanSource {
  /**
   * Begins delivering scans; answers the function that stops it.
   * `onListening` is called once scans can arrive: the first native
   * subscription is made by a round trip, and a line read before it stands
   * is not seen; once it stands, at once.
   */
  start(listener: ScanListener, onListening?: () => void): () => void;
}

export interface KeyboardWedgeScanSource extends ScanSource {
  clearPendingInput(): void;
  setManualTextEntryActive(active: boolean): void;
}

export type ScanSourceKind = "hardware" | "wedge";

/** Serial scanners configured: their native events; none: the keyboard wedge. */
export function selectScanSource(config: HardwareConfig): ScanSourceKind {
  return configuredScanners(config).length > 0 ? "hardware" : "wedge";
}

export const HARDWARE_SCAN_SUBSCRIBE_FAILED_LOG = "station: failed to subscribe to hardware scans";

export interface HardwareScanSourceOptions {
  /** A line read while no listener is started: nobody takes it, so the
   * station answers it as a refused scan. */
  onUnclaimed?: ScanListener;
}

// One native subscription for the life of the source. A screen that stops
// and starts its listener (a dialog, a label, a screen after another) only
// changes whom the lines go to: making a native subscription again is a
// round trip, and a line read meanwhile would reach nobody.
export function hardwareScanSource(
  bridge: Pick<HardwareBridge, "onScan">,
  logError: (message: string, error: unknown) => void = (m, e) => console.error(m, e),
  options: HardwareScanSourceOptions = {},
): ScanSource {
  const listeners = new Set<ScanListener>();
  let subscription: "none" | "making" | "standing" = "none";
  const waiting = new Set<() => void>();
  const dispatch = (line: string) => {
    if (listeners.size === 0) {
      options.onUnclaimed?.(line);
      return;
    }
    for (const listener of [...listeners]) listener(line);
  };
  const subscribe = () => {
    subscription = "making";
    bridge.onScan(dispatch).then(
      () => {
        subscription = "standing";
        const told = [...waiting];
        waiting.clear();
        for (const onListening of told) onListening();
      },
      (error: unknown) => {
        // The next start tries again.
        subscription = "none";
        logError(HARDWARE_SCAN_SUBSCRIBE_FAILED_LOG, error);
      },
    );
  };
  return {
    start(listener, onListening) {
      // Each start is a listener of its own, even when the same function is given twice.
      const own: ScanListener = (line) => listener(line);
      listeners.add(own);
      let told: (() => void) | null = null;
      if (subscription === "standing") onListening?.();
      else if (onListening) {
        told = () => {
          if (listeners.has(own)) onListening();
        };
        waiting.add(told);
      }
      if (subscription === "none") subscribe();
      return () => {
        listeners.delete(own);
        if (told !== null) waiting.delete(told);
      };
    },
  };
}

// Keys typed into an editable control belong to that control: a PIN or a
// search ended with Enter is the operator's input, not a scan, and its Enter
// must keep its normal effect (submitting the field's form).
function isEditableTarget(target: EventTarget | null): boolean {
  if (typeof Element === "undefined" || !(target instanceof Element)) return false;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  // Not every engine reports `isContentEditable` (the test DOM does not).
  return target.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

export function createKeyboardWedgeScanSource(target: Pick<Window, "addEventListener" | "removeEventListener">): KeyboardWedgeScanSource {
  const resets = new Set<() => void>();
  let manualTextEntry = false;
  const clearPendingInput = () => {
    for (const reset of resets) reset();
  };

  return {
    start(listener, onListening) {
      let buffer = "";
      const reset = () => {
        buffer = "";
      };
      resets.add(reset);
      const onKeyDown = (event: KeyboardEvent) => {
        if (manualTextEntry || isEditableTarget(event.target)) return;
        if (event.key === "Enter") {
          event.preventDefault();
          const text = buffer;
          buffer = "";
          if (text !== "") listener(text);
          return;
        }
        // Printable characters have a one-character key name; Shift,
        // arrows and function keys have longer names and are not part of a
        // scan. There is no time limit between keys: a scan is whatever was
        // typed up to Enter.
        if (event.key.length === 1) buffer += event.key;
      };
      target.addEventListener("keydown", onKeyDown);
      onListening?.();
      return () => {
        reset();
        resets.delete(reset);
        target.removeEventListener("keydown", onKeyDown);
      };
    },
    clearPendingInput,
    setManualTextEntryActive(active) {
      clearPendingInput();
      manualTextEntry = active;
    },
  };
}

/** The same source, with `onActivity` called before each scan is handed on (a scan keeps the operator signed in). */
export function withScanActivity<S extends ScanSource>(source: S, onActivity: () => void): S {
  return {
    ...source,
    start: (listener: ScanListener, onListening?: () => void) =>
      source.start((text) => {
        onActivity();
        listener(text);
      }, onListening),
  };
}
