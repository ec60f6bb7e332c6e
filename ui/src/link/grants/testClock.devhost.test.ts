// @vitest-environment node
// The development host's test clock: a file, read again at every sample,
// shifts the machine's clocks, and trusted time follows what it says.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, it } from "vitest";
import { connectedDevhost } from "../../../test/devhost";
import { invoke } from "../../bridge";
import { sampleGrantClock } from "../grantClock";
import { trustedTime } from "./trustedTime";

const dir = mkdtempSync(join(tmpdir(), "dorvane-test-clock-"));
const file = join(dir, "clock.json");
const HOUR = 3_600_000;
const OTHER_BOOT = "0f0e0d0c-0b0a-4908-8706-050403020100";

connectedDevhost(["--test-clock", file]);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const setClock = (value: unknown) => writeFileSync(file, typeof value === "string" ? value : JSON.stringify(value));

async function sampleBetween() {
  const before = Date.now();
  const sample = await sampleGrantClock(invoke);
  return { sample, before, after: Date.now() };
}

it("answers the machine's clocks without a file, the shifted ones with it, and follows each change of the file", async () => {
  rmSync(file, { force: true });
  const plain = await sampleBetween();
  expect(plain.sample.wallMs).toBeGreaterThanOrEqual(plain.before);
  expect(plain.sample.wallMs).toBeLessThanOrEqual(plain.after);

  setClock({ wallOffsetMs: -HOUR });
  const setBack = await sampleBetween();
  expect(setBack.sample.bootId).toBe(plain.sample.bootId);
  expect(setBack.sample.wallMs).toBeGreaterThanOrEqual(setBack.before - HOUR);
  expect(setBack.sample.wallMs).toBeLessThanOrEqual(setBack.after - HOUR);

  setClock({ sinceBootOffsetMs: HOUR });
  const later = await sampleBetween();
  expect(later.sample.monotonicMs).toBeGreaterThanOrEqual(plain.sample.monotonicMs + HOUR);
  expect(later.sample.wallMs).toBeGreaterThanOrEqual(later.before);

  setClock({ bootId: OTHER_BOOT });
  const rebooted = await sampleBetween();
  expect(rebooted.sample.bootId).toBe(`linux:${OTHER_BOOT}`);
});

it("withdraws trusted time when the file sets the wall clock back or reboots, and lets an hour pass", async () => {
  setClock({});
  const first = await sampleGrantClock(invoke);
  const anchor = { serverMs: 1_000_000, monotonicMs: first.monotonicMs, bootId: first.bootId, highWaterMs: 1_000_000, wallHighWaterMs: first.wallMs };

  setClock({ sinceBootOffsetMs: HOUR });
  const hourLater = trustedTime(anchor, await sampleGrantClock(invoke));
  expect(hourLater.trusted).toBe(true);
  if (hourLater.trusted) expect(hourLater.now).toBeGreaterThanOrEqual(1_000_000 + HOUR);

  setClock({ wallOffsetMs: -HOUR });
  expect(trustedTime(anchor, await sampleGrantClock(invoke))).toEqual({ trusted: false, reason: "clock_untrusted" });

  setClock({ bootId: OTHER_BOOT });
  expect(trustedTime(anchor, await sampleGrantClock(invoke))).toEqual({ trusted: false, reason: "clock_untrusted" });
});

it.each([
  ["not JSON", "{", "unavailable"],
  ["an unknown member", { hours: 1 }, "unavailable"],
  ["a fractional offset", { wallOffsetMs: 0.5 }, "unavailable"],
  ["a boot id that is no UUID", { bootId: "boot" }, "unavailable"],
  ["a wall clock before its epoch", { wallOffsetMs: -Date.now() - HOUR }, "untrusted"],
])("refuses the sample with %s in the file", async (_name, content, error) => {
  setClock(content);
  await expect(sampleGrantClock(invoke)).rejects.toBe(error);
});
