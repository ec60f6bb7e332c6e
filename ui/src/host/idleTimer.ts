// Signs the operator out after ten minutes without a pointer, key, touch or
// scan. The sign-out may refuse (a shift being entered, a print pending, an
// inventory task); `onIdle` then answers false and the timer arms again, so
// the station is not left signed in for good once the work is done.

export const IDLE_TIMEOUT_MS = 600_000;

const ACTIVITY_EVENTS = ["pointerdown", "keydown", "touchstart"] as const;

export interface IdleTimer {
  start(): void;
  stop(): void;
  activity(): void;
}

/** `false` (or a promise of it) means the sign-out did not happen. */
export type IdleHandler = () => void | boolean | Promise<void | boolean>;

export function createIdleTimer(target: Pick<EventTarget, "addEventListener" | "removeEventListener">, onIdle: IdleHandler, timeoutMs = IDLE_TIMEOUT_MS): IdleTimer {
  let armed = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // Each arming has its own number, so a refusal answered after a stop or
  // a new start does not arm the timer behind the caller's back.
  let arming = 0;

  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const schedule = () => {
    cancel();
    timer = setTimeout(expire, timeoutMs);
  };

  const onActivity = () => {
    if (armed) schedule();
  };

  const rearmAfterRefusal = (mine: number) => {
    if (arming !== mine) return;
    armed = true;
    schedule();
  };

  function expire() {
    timer = null;
    armed = false;
    const mine = arming;
    let outcome: ReturnType<IdleHandler>;
    try {
      outcome = onIdle();
    } catch {
      rearmAfterRefusal(mine);
      return;
    }
    if (outcome === false) rearmAfterRefusal(mine);
    else if (outcome instanceof Promise)
      outcome.then(
        (answer) => {
          if (answer === false) rearmAfterRefusal(mine);
        },
        () => rearmAfterRefusal(mine),
      );
  }

  const stop = () => {
    arming += 1;
    armed = false;
    cancel();
    for (const name of ACTIVITY_EVENTS) target.removeEventListener(name, onActivity);
  };

  return {
    start() {
      stop();
      armed = true;
      for (const name of ACTIVITY_EVENTS) target.addEventListener(name, onActivity);
      schedule();
    },
    stop,
    activity: onActivity,
  };
}
