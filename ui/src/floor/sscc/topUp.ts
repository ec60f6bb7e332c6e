// The loop that asks the server for more box serials while a production
// shift runs and its pool runs low. Its failures are never shown: the floor
// goes on with the serials left, and a box close answers `no-serials` when
// none are left.
import { apiPath, StationApiError, type StationApiClient } from "../../link/api";
import { acquireCommitLease, isGenerationActive, type CredentialGeneration } from "../../link/credentialGeneration";
import {
  BOX_EXTENSION_DIGIT,
  checkSsccBlock,
  checkSsccRevocations,
  countSsccSerialsLeft,
  deleteSsccBlocks,
  insertSsccBlock,
  type SsccBlock,
  type SsccPoolDb,
} from "../../store/sscc/pool";

export const SSCC_TOP_UP_THRESHOLD = 400;
export const SSCC_TOP_UP_FIRST_RETRY_MS = 15_000;
export const SSCC_TOP_UP_MAX_RETRY_MS = 60_000;
export const SSCC_TOP_UP_RECHECK_MS = 60_000;
export const SSCC_TOP_UP_OFFLINE_WAIT_MS = 15_000;

export const INVALID_SSCC_TOP_UP_RESPONSE = "Invalid box SSCC top-up response";
export const INVALID_SSCC_ISSUER_PROBLEM = "Invalid box SSCC issuer problem";

export type SsccIssuerProblem = null | "org_gln_missing" | "issuer_gln_missing";

export interface SsccTopUpAnswer {
  blocks: SsccBlock[];
  revokedFrom: number[];
  issuerProblem: SsccIssuerProblem;
}

export interface SsccTopUp {
  /** Asks for a run now, unless one is due on a timer; one more follows a run in flight. */
  nudge(): void;
  /** Ends the loop: the timer and any follow-up run are dropped. */
  stop(): void;
  /** Resolves once no run is in flight (a run due on a timer is not waited for). */
  idle(): Promise<void>;
}

export interface SsccTopUpOptions {
  /** Whether the browser reports a network; `navigator.onLine` by default. */
  isOnline?: () => boolean;
}

const ISSUER_PROBLEMS: readonly unknown[] = [null, "org_gln_missing", "issuer_gln_missing"];

/** Checks a top-up answer for the shift's issuer prefix; any fault throws with its text. */
export function checkSsccTopUpAnswer(answer: unknown, issuerPrefix: string): SsccTopUpAnswer {
  const v = typeof answer === "object" && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
  if (!v || !Array.isArray(v.blocks) || !Array.isArray(v.revokedFrom)) throw new Error(INVALID_SSCC_TOP_UP_RESPONSE);
  if (!ISSUER_PROBLEMS.includes(v.issuerProblem)) throw new Error(INVALID_SSCC_ISSUER_PROBLEM);
  const blocks = (v.blocks as unknown[]).map((block) => checkSsccBlock(block, issuerPrefix, BOX_EXTENSION_DIGIT));
  const revokedFrom = checkSsccRevocations(v.revokedFrom);
  return { blocks, revokedFrom, issuerProblem: v.issuerProblem as SsccIssuerProblem };
}

const browserOnline = (): boolean => typeof navigator === "undefined" || navigator.onLine !== false;

export function createSsccTopUp(
  client: Pick<StationApiClient, "post">,
  db: SsccPoolDb,
  shiftId: string,
  issuerPrefix: string,
  generation: CredentialGeneration,
  waitForShiftBundleDownloads: () => Promise<void>,
  isCurrent: () => boolean,
  options: SsccTopUpOptions = {},
): SsccTopUp {
  const isOnline = options.isOnline ?? browserOnline;
  let stopped = false;
  // A 404 means the server offers no top-up for this shift: the loop ends
  // until it is created anew.
  let notOffered = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inFlight: Promise<void> | null = null;
  let followUp = false;
  let retryDelay = SSCC_TOP_UP_FIRST_RETRY_MS;

  const live = () => !stopped && !notOffered && isCurrent() && isGenerationActive(generation);

  // A timer never schedules a second one while one is pending.
  const schedule = (ms: number) => {
    if (timer !== null || !live()) return;
    timer = setTimeout(() => {
      timer = null;
      if (inFlight) followUp = true;
      else start();
    }, ms);
  };

  const serialsLeft = () => countSsccSerialsLeft(db, issuerPrefix, BOX_EXTENSION_DIGIT);

  async function store(answer: SsccTopUpAnswer): Promise<boolean> {
    await waitForShiftBundleDownloads();
    const lease = acquireCommitLease(generation);
    if (!lease) return false;
    try {
      const resent = new Set(answer.blocks.map((b) => b.fromSerial));
      await deleteSsccBlocks(
        db,
        issuerPrefix,
        BOX_EXTENSION_DIGIT,
        answer.revokedFrom.filter((first) => !resent.has(first)),
      );
      for (const block of answer.blocks) await insertSsccBlock(db, block);
      return true;
    } finally {
      lease.release();
    }
  }

  async function run(): Promise<void> {
    if (!live()) return;
    if (!isOnline()) {
      schedule(SSCC_TOP_UP_OFFLINE_WAIT_MS);
      return;
    }
    try {
      if ((await serialsLeft()) > SSCC_TOP_UP_THRESHOLD) return;
      const answer = checkSsccTopUpAnswer(await client.post(apiPath`/shifts/${shiftId}/sscc/top-up`), issuerPrefix);
      if (!(await store(answer))) return;
      retryDelay = SSCC_TOP_UP_FIRST_RETRY_MS;
      if ((await serialsLeft()) <= SSCC_TOP_UP_THRESHOLD) schedule(SSCC_TOP_UP_RECHECK_MS);
    } catch (err) {
      if (err instanceof StationApiError && err.status === 404) {
        notOffered = true;
        return;
      }
      schedule(retryDelay);
      retryDelay = Math.min(retryDelay * 2, SSCC_TOP_UP_MAX_RETRY_MS);
    }
  }

  function start(): void {
    inFlight = run().finally(() => {
      inFlight = null;
      // A run that left a timer behind has its next run already planned.
      if (followUp && timer === null && live()) {
        followUp = false;
        start();
      } else {
        followUp = false;
      }
    });
  }

  return {
    nudge() {
      if (!live() || timer !== null) return;
      if (inFlight) followUp = true;
      else start();
    },
    stop() {
      stopped = true;
      followUp = false;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    async idle() {
      while (inFlight) await inFlight;
    },
  };
}
