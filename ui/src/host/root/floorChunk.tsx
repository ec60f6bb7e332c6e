// The floor's screens (tasks, shifts, boxes, inventory) load apart from the
// start: they are much of the interface's code and none of them is needed
// before an operator signs in, while the window reads the start's scripts
// only a few megabytes a second. The sign-in screen asks for them once it is
// up, so an operator who signs in seldom waits for them.
import { lazy, Suspense, useEffect, type ComponentType } from "react";
import { useTexts } from "../../foundation/texts";
import type { StationDb } from "../../store/station-db";
import { BootScreen } from "./screens/WindowFrame";
import type { FloorProps } from "./slots";

export const FLOOR_CHUNK_LOG = "station: the floor's screens could not be loaded; trying again";
// A chunk that failed to load (memory or process trouble in the engine)
// is asked for again after this long, while the floor shows it is loading.
export const FLOOR_CHUNK_RETRY_MS = 1000;

export type FloorFactory = () => Promise<ComponentType<FloorProps>>;

// The station's own floor, made once: its orchestrator lives beside the
// component and must outlast every mount of it.
export function stationFloorFactory(db: StationDb): FloorFactory {
  return async () => (await import("../../floor/orchestration/stationFloor")).createStationFloorScreen(db);
}

export interface FloorChunk {
  Floor: ComponentType<FloorProps>;
  /** Starts loading the floor now; nothing happens when it is loading or loaded. */
  preload(): void;
}

export function floorChunk(
  make: FloorFactory,
  options: { log?: (message: string, error: unknown) => void; retryMs?: number } = {},
): FloorChunk {
  const log = options.log ?? ((m, e) => console.error(m, e));
  const retryMs = options.retryMs ?? FLOOR_CHUNK_RETRY_MS;
  let loading: Promise<{ default: ComponentType<FloorProps> }> | null = null;
  // Never fails: a failed load is tried again, so the floor shows it is
  // loading instead of a screen that can never recover.
  const load = () => {
    loading ??= (async () => {
      for (;;) {
        try {
          return { default: await make() };
        } catch (error) {
          log(FLOOR_CHUNK_LOG, error);
          await new Promise((resolve) => setTimeout(resolve, retryMs));
        }
      }
    })();
    return loading;
  };
  const Loaded = lazy(load);
  function Floor(props: FloorProps) {
    const { t } = useTexts();
    return (
      <Suspense fallback={<BootScreen text={t("app.booting")} />}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return { Floor, preload: () => void load() };
}

/** Asks for the floor once the screen that uses it is up. */
export function usePreload(preload: (() => void) | undefined): void {
  useEffect(() => preload?.(), [preload]);
}
