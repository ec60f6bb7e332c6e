import { useSyncExternalStore } from "react";
import type { WindowModeController, WindowModeSnapshot } from "../windowMode";

export function useWindowModeSnapshot(controller: WindowModeController): WindowModeSnapshot {
  return useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.getSnapshot(),
  );
}
