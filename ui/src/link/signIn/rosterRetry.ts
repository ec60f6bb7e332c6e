// One more try after a failed check: the operator may have been added at the
// server a moment ago, so a station that is online fetches the roster once
// and checks again.
import type { RosterSyncResult } from "./rosterRefresh";
import type { Operator } from "../../store/roster";

export type RetryResult = { kind: "signedIn"; operator: Operator } | { kind: "miss" } | { kind: "unavailable" };

export type RetryMessage = "refreshing" | "refreshUnavailable";

export interface RetryOptions {
  online: boolean;
  refreshRoster?: () => Promise<RosterSyncResult>;
  check: () => Promise<Operator | null>;
  /** Told what to show while the retry runs. */
  onMessage: (message: RetryMessage) => void;
}

export async function rosterRefreshRetry(options: RetryOptions): Promise<RetryResult> {
  if (!options.online || !options.refreshRoster) return { kind: "miss" };
  options.onMessage("refreshing");
  if ((await options.refreshRoster()) === "unavailable") {
    options.onMessage("refreshUnavailable");
    return { kind: "unavailable" };
  }
  const operator = await options.check();
  return operator ? { kind: "signedIn", operator } : { kind: "miss" };
}
