// The device replacement watcher of the root: made again whenever the
// database, the bound client, the credential generation or the enrolled
// device changes; it polls at once, every 15 s and whenever the browser is
// online again, and publishes the drain view the floor shows. While draining
// it brings home the shifts closed elsewhere, which the report counts.
import { useEffect, useRef, useState } from "react";
import type { StationApiClient } from "../../link/api";
import type { CredentialGeneration } from "../../link/credentialGeneration";
import { createReplacementWatcher, REPLACEMENT_POLL_MS, type ActiveTask, type ExpectedDevice, type ReplacementDrainView } from "../../link/replacement";
import type { StationDb } from "../../store/station-db";
import { refreshServerClosedShifts } from "../../floor/tasks/shiftList";

export interface DeviceReplacementInputs {
  exec: Pick<StationDb, "run" | "all">;
  client: StationApiClient | null;
  generation: CredentialGeneration | null;
  expectedDevice: ExpectedDevice | null;
  clientBuild: () => Promise<string>;
  activeTask: ActiveTask | null;
  onCancelled: () => void;
  onDrain: () => void;
  /** Refreshes the grant configuration while a new device waits for its boundary. */
  refreshBoundary?: () => Promise<void>;
  window: Window;
  log?: (message: string, error?: unknown) => void;
}

export function useDeviceReplacement(inputs: DeviceReplacementInputs): ReplacementDrainView {
  const { exec, client, generation, expectedDevice, window: win } = inputs;
  const [view, setView] = useState<ReplacementDrainView>({ generation, loaded: false, drain: null });
  const latest = useRef(inputs);
  latest.current = inputs;
  const tenantId = expectedDevice?.tenantId ?? null;
  const deviceId = expectedDevice?.deviceId ?? null;

  useEffect(() => {
    // Nothing to watch before the station is enrolled; this also keeps the
    // drain table unread until start-up has run the lockdown and the schema.
    // The floor goes on meanwhile: no drain is known, and every entry asks
    // the replacement fences itself.
    if (tenantId === null || deviceId === null) {
      setView({ generation, loaded: true, drain: null });
      return;
    }
    const watcher = createReplacementWatcher({
      exec,
      client,
      generation,
      expectedDevice: { tenantId, deviceId },
      clientBuild: () => latest.current.clientBuild(),
      activeTask: () => latest.current.activeTask,
      onCancelled: () => latest.current.onCancelled(),
      onDrain: () => latest.current.onDrain(),
      refreshBoundary: () => latest.current.refreshBoundary?.() ?? Promise.resolve(),
      refreshShiftStates: async () => {
        if (client) await refreshServerClosedShifts(client, exec);
      },
      publish: setView,
      log: (message, error) => latest.current.log?.(message, error),
    });
    const poll = () => void watcher.poll();
    poll();
    const timer = setInterval(poll, REPLACEMENT_POLL_MS);
    win.addEventListener("online", poll);
    return () => {
      watcher.stop();
      clearInterval(timer);
      win.removeEventListener("online", poll);
    };
  }, [exec, client, generation, tenantId, deviceId, win]);

  // Until the watcher of this generation has published, nothing is known.
  return view.generation === generation ? view : { generation, loaded: false, drain: null };
}
