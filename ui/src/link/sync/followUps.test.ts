import { describe, expect, it, vi } from "vitest";
import { createCredentialGeneration } from "../credentialGeneration";
import { followUpSteps, runFollowUps, STATION_FOLLOW_UPS, type FollowUpContext, type FollowUpSlots } from "./followUps";

const context = (): FollowUpContext => ({
  db: { run: vi.fn(), all: vi.fn(async () => []), atomic: vi.fn() } as unknown as FollowUpContext["db"],
  client: { post: vi.fn(), get: vi.fn() },
  generation: createCredentialGeneration(),
  now: () => 0,
  ok: () => true,
  ownerWrite: vi.fn(),
  leasedWrite: vi.fn(),
});

function slots(log: string[], fail: Partial<Record<keyof FollowUpSlots, boolean>> = {}, again: keyof FollowUpSlots | null = null): FollowUpSlots {
  const step = (name: keyof FollowUpSlots) => async () => {
    log.push(name);
    if (fail[name]) throw new Error(`${name} failed`);
    return name === again ? { again: true } : undefined;
  };
  return {
    conflictStatus: step("conflictStatus"),
    codeReleases: step("codeReleases"),
    validationOccurrences: step("validationOccurrences"),
    boxReconciliation: step("boxReconciliation"),
    shiftProgress: step("shiftProgress"),
  };
}

describe("the follow-ups after a delivery run", () => {
  it("run in their order; a failure is reported with its text and the next step still runs", async () => {
    const log: string[] = [];
    const failures: Array<[string, boolean, string]> = [];
    let again = 0;
    await runFollowUps(followUpSteps(slots(log, { conflictStatus: true, boxReconciliation: true }, "codeReleases")), context(), {
      mayRun: () => true,
      failed: async (step, err) => {
        failures.push([step.failure, step.retry, (err as Error).message]);
        return false;
      },
      again: () => void again++,
    });
    expect(log).toEqual(["conflictStatus", "codeReleases", "validationOccurrences", "boxReconciliation", "shiftProgress"]);
    expect(failures).toEqual([
      ["station: conflict status reconciliation failed", false, "conflictStatus failed"],
      ["station: box reconciliation pending", true, "boxReconciliation failed"],
    ]);
    expect(again).toBe(1);
  });

  it("stop when the run may not go on (interrupted, sealed, a retry scheduled) or a failure ends them", async () => {
    const log: string[] = [];
    let allowed = 2;
    await runFollowUps(followUpSteps(slots(log)), context(), { mayRun: () => allowed-- > 0, failed: async () => false, again: () => undefined });
    expect(log).toEqual(["conflictStatus", "codeReleases"]);
    log.length = 0;
    await runFollowUps(followUpSteps(slots(log, { codeReleases: true })), context(), { mayRun: () => true, failed: async () => true, again: () => undefined });
    expect(log).toEqual(["conflictStatus", "codeReleases"]);
  });

  it("leave out empty slots; the station's own list holds the box reconciliation", () => {
    expect(followUpSteps(STATION_FOLLOW_UPS).map((s) => s.name)).toContain("boxReconciliation");
    expect(followUpSteps({ ...slots([]), codeReleases: null, shiftProgress: null }).map((s) => s.name)).toEqual([
      "conflictStatus",
      "validationOccurrences",
      "boxReconciliation",
    ]);
  });

  it("skip the box reconciliation of a generation without a key: nothing is read or sent", async () => {
    const c = context();
    await STATION_FOLLOW_UPS.boxReconciliation!(c);
    expect(c.db.all).not.toHaveBeenCalled();
    expect(c.client.post).not.toHaveBeenCalled();
  });
});
