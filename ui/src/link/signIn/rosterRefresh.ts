// Keeps the local operator roster in step with the server. Sign-in works
// from the local copy, so a failed refresh is logged and answered as
// "unavailable"; it never fails the caller.
import { isGenerationActive, type CredentialGeneration } from "../credentialGeneration";
import { StationApiError, type StationApiClient } from "../api";
import { replaceOperatorRoster, type RosterDb } from "../../store/roster";

export type RosterSyncResult = "updated" | "unavailable";

export const ROSTER_SYNC_FAILED_LOG = "station: operator roster sync failed";

export type RosterLog = (message: string, detail: { category: string; status: number | null; message: string }) => void;

const defaultLog: RosterLog = (message, detail) => console.warn(message, detail);

export async function syncOperatorRoster(
  api: Pick<StationApiClient, "get">,
  db: RosterDb,
  generation?: CredentialGeneration,
  log: RosterLog = defaultLog,
): Promise<RosterSyncResult> {
  try {
    const answer = await api.get<{ items?: unknown }>("/station/operators");
    const options = generation ? { isCurrent: () => isGenerationActive(generation) } : {};
    await replaceOperatorRoster(db, answer?.items, options);
    // A roster fetched under a key retired meanwhile was not made visible.
    return generation && !isGenerationActive(generation) ? "unavailable" : "updated";
  } catch (error) {
    log(ROSTER_SYNC_FAILED_LOG, {
      category: "operator_roster_sync",
      status: error instanceof StationApiError ? error.status : null,
      message: error instanceof Error ? error.message : "unknown error",
    });
    return "unavailable";
  }
}

/**
 * A refresh that runs at most once at a time: a call while one is in flight
 * joins it, so the online event and the sign-in screen asking together make
 * one request.
 */
export function createRosterRefresh(
  api: Pick<StationApiClient, "get">,
  db: RosterDb,
  generation: CredentialGeneration,
  log?: RosterLog,
): () => Promise<RosterSyncResult> {
  let inFlight: Promise<RosterSyncResult> | null = null;
  return () => {
    if (inFlight) return inFlight;
    const run = syncOperatorRoster(api, db, generation, log);
    inFlight = run;
    void run.finally(() => {
      if (inFlight === run) inFlight = null;
    });
    return run;
  };
}
