// Waiting for something a test expects to happen outside the test's own
// code (a label at the printer, a request at the server, a run of the sync
// engine): the wait ends when it happens, as soon as a state that rules it
// out is seen, or after a bound sized for a loaded two-core machine. Its
// failure says what was awaited and what was seen, so a fault reports in
// seconds and reads plainly instead of running into the test's own limit.
import { PATIENCE_MS } from "./patience";

// Taken when the module loads, before any test fakes the timers: a bound
// must pass in real time whatever clock the code under test runs on.
const realSetTimeout = globalThis.setTimeout.bind(globalThis);
const realNow = Date.now.bind(Date);

/** How often a wait looks again at the state it waits on. */
const LOOK_AGAIN_MS = 20;

/** Answers why the awaited thing can no longer happen, or null while it still can. */
export type Contrary = () => string | null | Promise<string | null>;

export interface WaitOptions {
  /** A state that rules the awaited thing out; checked while waiting. */
  contrary?: Contrary;
  /** What was seen, for the message when the bound passes. */
  seen?: () => string | Promise<string>;
  /** The bound; the shared patience unless given. */
  patienceMs?: number;
}

export class WaitFailed extends Error {
  override readonly name = "WaitFailed";
}

const spoken = (ms: number) => (ms >= 1000 ? `${Math.round(ms / 1000)} s` : `${ms} ms`);

const pause = (ms: number) => new Promise<void>((resolve) => realSetTimeout(resolve, ms));

async function describeSeen(seen: WaitOptions["seen"]): Promise<string> {
  if (!seen) return "";
  try {
    return `; saw ${await seen()}`;
  } catch (error) {
    return `; what was seen could not be read (${String(error)})`;
  }
}

/**
 * Resolves with `promise`, or fails when `contrary` reports a state that
 * rules it out or when the bound passes first. A rejection of `promise`
 * passes through unchanged.
 */
export async function within<T>(promise: Promise<T>, what: string, options: WaitOptions = {}): Promise<T> {
  const patienceMs = options.patienceMs ?? PATIENCE_MS;
  const giveUpAt = realNow() + patienceMs;
  const settled = promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );
  for (;;) {
    const outcome = await Promise.race([settled, pause(LOOK_AGAIN_MS).then(() => null)]);
    if (outcome !== null) {
      if ("error" in outcome) throw outcome.error;
      return outcome.value;
    }
    const contrary = options.contrary ? await options.contrary() : null;
    if (contrary !== null) throw new WaitFailed(`waited for ${what}, but ${contrary}`);
    if (realNow() >= giveUpAt) {
      throw new WaitFailed(`waited ${spoken(patienceMs)} for ${what}${await describeSeen(options.seen)}`);
    }
  }
}

/**
 * Looks at `read` until `done` holds for what it answers, or fails as
 * `within` does; the last value read is what the message shows as seen.
 */
export async function until<T>(
  what: string,
  read: () => T | Promise<T>,
  done: (value: T) => boolean,
  options: Omit<WaitOptions, "seen"> & { show?: (value: T) => string } = {},
): Promise<T> {
  const patienceMs = options.patienceMs ?? PATIENCE_MS;
  const giveUpAt = realNow() + patienceMs;
  const show = options.show ?? ((value: T) => JSON.stringify(value));
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    const contrary = options.contrary ? await options.contrary() : null;
    if (contrary !== null) throw new WaitFailed(`waited for ${what}, but ${contrary}`);
    if (realNow() >= giveUpAt) throw new WaitFailed(`waited ${spoken(patienceMs)} for ${what}; saw ${show(value)}`);
    await pause(LOOK_AGAIN_MS);
  }
}
