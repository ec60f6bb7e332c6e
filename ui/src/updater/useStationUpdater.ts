// The update controller as the application root holds it: made when the
// root mounts, handed the root's inputs at every render, ended with the
// root. Without a native updater there is no controller: nothing is checked
// or offered.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  createStationUpdater,
  initialUpdaterState,
  type StationUpdater,
  type StationUpdaterInputs,
  type StationUpdaterState,
  type UpdaterClock,
} from "./controller";

/** The controller's inputs, the native updater's port absent on a station without one. */
export type StationUpdaterHookInputs = Omit<StationUpdaterInputs, "port"> & { port: StationUpdaterInputs["port"] | null };

export interface StationUpdaterHandle extends StationUpdaterState {
  checkNow: StationUpdater["checkNow"];
  install: StationUpdater["install"];
  cancel: StationUpdater["cancel"];
}

const idle: StationUpdater = {
  getState: () => initialUpdaterState,
  subscribe: () => () => undefined,
  setInputs: () => undefined,
  checkNow: async () => undefined,
  install: async () => undefined,
  cancel: async () => undefined,
  dispose: () => undefined,
};

export function useStationUpdater(inputs: StationUpdaterHookInputs, clock?: UpdaterClock): StationUpdaterHandle {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [controller, setController] = useState<StationUpdater>(idle);
  // Made in an effect so that a mount undone and redone (strict mode) ends
  // the first controller and starts a fresh one.
  useEffect(() => {
    const { port } = latest.current;
    if (port === null) {
      setController(idle);
      return;
    }
    const made = createStationUpdater({ ...latest.current, port }, clock);
    setController(made);
    return () => made.dispose();
  }, [inputs.port, clock]);
  useEffect(() => {
    const { port } = inputs;
    if (port !== null) controller.setInputs({ ...inputs, port });
  });
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return useMemo(
    () => ({ ...state, checkNow: controller.checkNow, install: controller.install, cancel: controller.cancel }),
    [state, controller],
  );
}
