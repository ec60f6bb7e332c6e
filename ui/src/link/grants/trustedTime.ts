// Trusted time for grant decisions: the server's time at the last anchor
// plus the monotonic time elapsed since, in the same boot. It never runs
// back past a time already used, and a wall clock set back below a reading
// already accepted withdraws it until the next anchor.
import type { ClockSample } from "../grantClock";

export interface GrantClockState {
  serverMs: number;
  monotonicMs: number;
  bootId: string | null;
  highWaterMs: number;
  wallHighWaterMs: number;
}

export type TrustedTime = { trusted: true; now: number } | { trusted: false; reason: "clock_untrusted" };

const UNTRUSTED: TrustedTime = { trusted: false, reason: "clock_untrusted" };

export function isSafeCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export function trustedTime(state: GrantClockState | null | undefined, sample: ClockSample | null | undefined): TrustedTime {
  if (!state || !sample) return UNTRUSTED;
  const counts = [state.serverMs, state.monotonicMs, state.highWaterMs, state.wallHighWaterMs, sample.monotonicMs, sample.wallMs];
  if (!counts.every(isSafeCount)) return UNTRUSTED;
  if (typeof state.bootId !== "string" || state.bootId === "" || sample.bootId !== state.bootId) return UNTRUSTED;
  if (state.highWaterMs < state.serverMs) return UNTRUSTED;
  if (sample.monotonicMs < state.monotonicMs || sample.wallMs < state.wallHighWaterMs) return UNTRUSTED;
  const elapsed = sample.monotonicMs - state.monotonicMs;
  if (elapsed > Number.MAX_SAFE_INTEGER - state.serverMs) return UNTRUSTED;
  const now = state.serverMs + elapsed;
  if (now < state.highWaterMs) return UNTRUSTED;
  return { trusted: true, now };
}
