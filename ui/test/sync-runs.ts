// Waiting for a run of the sync engine to end against the test server. A
// run delivers what was pending and ends; one that sends a batch again
// after the server accepted it is not clearing what it delivered and would
// go on for ever, so the wait fails at once and names the batch.
import type { Backoffice } from "../../backoffice/src/index";
import { within, type Contrary } from "./waiting";

function batchIdOf(body: string): string | null {
  try {
    const parsed: unknown = JSON.parse(body);
    if (typeof parsed !== "object" || parsed === null) return null;
    const id = (parsed as Record<string, unknown>).batchId;
    return typeof id === "string" ? id : null;
  } catch {
    return null;
  }
}

/** A batch posted again, after `since`, once the server itself had answered it with success. */
export function resentAfterAcceptance(bo: Backoffice, since: number): Contrary {
  return () => {
    const accepted = new Set<string>();
    for (const entry of bo.control.requests({ method: "POST" })) {
      if (entry.seq <= since) continue;
      const id = batchIdOf(entry.body);
      if (id === null) continue;
      const key = `${entry.path} ${id}`;
      if (accepted.has(key)) return `batch ${JSON.stringify(id)} went to ${entry.path} again after the server accepted it`;
      // Only the server's own answers: a scripted fault is no acceptance.
      if (entry.outcome === "answered" && entry.status !== undefined && entry.status >= 200 && entry.status < 300) accepted.add(key);
    }
    return null;
  };
}

const lastSeq = (bo: Backoffice) => bo.control.requests().at(-1)?.seq ?? 0;

/**
 * Runs `start` (a nudge, a move of the fake clock) and waits for `idle`;
 * `seen` describes the local state for the message when the bound passes.
 */
export async function syncRunEnds(
  bo: Backoffice,
  start: () => Promise<unknown> | void,
  idle: () => Promise<void>,
  seen?: () => Promise<string>,
): Promise<void> {
  const since = lastSeq(bo);
  await within(Promise.resolve(start()), "the sync engine's clock to move", { contrary: resentAfterAcceptance(bo, since) });
  await within(idle(), "the sync run to end", { contrary: resentAfterAcceptance(bo, since), ...(seen ? { seen } : {}) });
}
