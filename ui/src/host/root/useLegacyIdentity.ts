// Runs the identity update of a legacy key while the enrolment is one and
// a trusted origin exists; the state it publishes picks the legacy screen.
// Without the update module (`null`) the state stays unset and a legacy
// key shows the resolving screen.
import { useEffect, useState } from "react";
import type { StationApiClient } from "../../link/api";
import type { StationConfigRecord } from "../stationConfig";
import { isLegacyEnrolment, type LegacyIdentityState } from "./screenChoice";
import type { LegacyIdentityPort } from "./servicePorts";

export function useLegacyIdentity(
  port: LegacyIdentityPort | null,
  record: StationConfigRecord | null,
  client: StationApiClient | null,
  origin: string | null,
): { state: LegacyIdentityState | null; retry: () => void } {
  const [state, setState] = useState<LegacyIdentityState | null>(null);
  const [attempt, setAttempt] = useState(0);
  const legacy = record !== null && isLegacyEnrolment(record);
  useEffect(() => {
    if (!port || !legacy || !record || !client || !origin) return;
    let live = true;
    const stop = port.start({ record, client, origin, publishState: (next) => live && setState(next) });
    return () => {
      live = false;
      stop();
    };
    // The update runs for one enrolment, client and origin; a retry starts it again.
  }, [port, legacy, record, client, origin, attempt]);
  useEffect(() => {
    if (!legacy) setState(null);
  }, [legacy]);
  return { state, retry: () => setAttempt((n) => n + 1) };
}
