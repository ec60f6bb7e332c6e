// One trusted-time sample from the native side: the boot it was taken in,
// the milliseconds since that boot and the wall clock. The grant decisions
// build their trusted time from successive samples; an answer that could not
// be used exactly as a JavaScript number is never taken.
import { invoke as bridgeInvoke } from "../bridge";

export interface ClockSample {
  bootId: string;
  monotonicMs: number;
  wallMs: number;
}

export type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The native side answers "unavailable" or "untrusted" itself; this text is
// the interface's own refusal of an answer. Callers treat all three alike:
// there is no trusted time.
export const UNTRUSTED_GRANT_CLOCK_SAMPLE = "untrusted grant clock sample";

function isClockCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export async function sampleGrantClock(invoke: InvokeFn = bridgeInvoke): Promise<ClockSample> {
  // A command error is passed on as the native text.
  const answer = (await invoke("grant_clock_sample")) as Record<string, unknown> | null;
  if (
    typeof answer !== "object" ||
    answer === null ||
    Array.isArray(answer) ||
    typeof answer.bootId !== "string" ||
    answer.bootId.length === 0 ||
    !isClockCount(answer.monotonicMs) ||
    !isClockCount(answer.wallMs)
  ) {
    throw UNTRUSTED_GRANT_CLOCK_SAMPLE;
  }
  return { bootId: answer.bootId, monotonicMs: answer.monotonicMs, wallMs: answer.wallMs };
}
