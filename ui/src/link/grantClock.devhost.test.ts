// @vitest-environment node
// The sample from the real native command, through the real bridge.
import { afterAll, beforeAll, expect, it } from "vitest";
import { connectedDevhost } from "../../test/devhost";
import { invoke } from "../bridge";
import { sampleGrantClock } from "./grantClock";

connectedDevhost();


it("two samples of one boot share the boot id and the time since boot only moves forward", async () => {
  const first = await sampleGrantClock(invoke);
  const second = await sampleGrantClock(invoke);
  expect(first.bootId).toMatch(/^linux:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  expect(second.bootId).toBe(first.bootId);
  expect(second.monotonicMs).toBeGreaterThanOrEqual(first.monotonicMs);
});
