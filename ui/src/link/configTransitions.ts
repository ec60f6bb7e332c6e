import { configCommands, type StationConfigRecord } from "./stationConfig";

// Changes of the enrolment (pairing, identity back-fill, credential
// rejection and reset) read, call out and then publish a new record. They
// run one at a time, and one begun before the enrolment was replaced, or
// before the screen that began it went away, is not published.

export interface TransitionGeneration {
  readonly value: number;
}

export type CommitOutcome = "committed" | "stale";

export interface CommitRequest<T> {
  generation: TransitionGeneration;
  /** Whether the record the transition started from is still the current one. */
  isOriginCurrent: () => boolean;
  transition: () => Promise<T>;
  publish: (result: T) => void;
}

export const TRANSITION_SUPERSEDED_MESSAGE = "config transition superseded";

export class ConfigTransitionQueue {
  private currentGeneration = 0;
  private tail: Promise<unknown> = Promise.resolve();

  begin(): TransitionGeneration {
    this.currentGeneration += 1;
    return { value: this.currentGeneration };
  }

  /** Makes every generation handed out so far stale. */
  seal(): void {
    this.currentGeneration += 1;
  }

  isCurrent(generation: TransitionGeneration): boolean {
    return generation.value === this.currentGeneration;
  }

  commit<T>(request: CommitRequest<T>): Promise<CommitOutcome> {
    const stillCurrent = () => this.isCurrent(request.generation) && request.isOriginCurrent();
    const run = this.tail.then(async (): Promise<CommitOutcome> => {
      if (!stillCurrent()) return "stale";
      const result = await request.transition();
      // The transition's own effects stay; only publishing is withheld.
      if (!stillCurrent()) return "stale";
      request.publish(result);
      return "committed";
    });
    // A failed transition fails its own commit and never the ones behind it.
    this.tail = run.catch(() => undefined);
    return run;
  }

  /** A plain transition: begun now, published unless something newer began meanwhile. */
  async run<T>(transition: () => Promise<T>, publish: (result: T) => void = () => {}): Promise<T> {
    const generation = this.begin();
    let result: T | undefined;
    const outcome = await this.commit({
      generation,
      isOriginCurrent: () => true,
      transition: async () => (result = await transition()),
      publish,
    });
    if (outcome === "stale") throw new Error(TRANSITION_SUPERSEDED_MESSAGE);
    return result as T;
  }
}

export type RunTransition = <T>(transition: () => Promise<T>, publish?: (result: T) => void) => Promise<T>;

export interface ResetCredentialDeps {
  clearCredential?: () => Promise<void>;
  readConfig?: () => Promise<StationConfigRecord>;
  runTransition?: RunTransition;
  publishConfig?: (record: StationConfigRecord) => void;
}

const runDirectly: RunTransition = async (transition, publish) => {
  const result = await transition();
  publish?.(result);
  return result;
};

/**
 * Forgets the device key and checks that nothing else of the enrolment
 * changed. A legacy enrolment (a key without a device id) is refused before
 * anything is cleared: without the device id the station could not be
 * recognised again.
 */
export async function resetCredential(current: StationConfigRecord, deps: ResetCredentialDeps = {}): Promise<StationConfigRecord> {
  if (current.apiKey && !current.deviceId) throw new Error("legacy station identity is not durable");
  const defaults = deps.clearCredential && deps.readConfig ? undefined : configCommands();
  const clearCredential = deps.clearCredential ?? defaults!.clearCredential;
  const readConfig = deps.readConfig ?? defaults!.readConfig;
  const runTransition = deps.runTransition ?? runDirectly;
  return runTransition(async () => {
    await clearCredential();
    const next = await readConfig();
    if (
      next.machineId !== current.machineId ||
      next.deviceId !== current.deviceId ||
      next.serverUrl !== current.serverUrl ||
      Boolean(next.apiKey)
    ) {
      throw new Error("credential reset contract violation");
    }
    return next;
  }, deps.publishConfig);
}
