// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { sampleGrantClock, UNTRUSTED_GRANT_CLOCK_SAMPLE, type InvokeFn } from "./grantClock";

const BOOT = "linux:0f9e8d7c-6b5a-4938-8271-6a5b4c3d2e1f";

function answering(value: unknown): InvokeFn {
  return vi.fn(async () => value) as unknown as InvokeFn;
}

describe("sampleGrantClock", () => {
  it("takes a well-formed sample and keeps only its three members", async () => {
    const invoke = answering({ bootId: BOOT, monotonicMs: 0, wallMs: Number.MAX_SAFE_INTEGER, extra: 1 });
    await expect(sampleGrantClock(invoke)).resolves.toEqual({ bootId: BOOT, monotonicMs: 0, wallMs: Number.MAX_SAFE_INTEGER });
    expect(invoke).toHaveBeenCalledWith("grant_clock_sample");
  });

  it.each([
    ["a fractional monotonicMs", { bootId: BOOT, monotonicMs: 12.5, wallMs: 1 }],
    ["a negative monotonicMs", { bootId: BOOT, monotonicMs: -1, wallMs: 1 }],
    ["a negative wallMs", { bootId: BOOT, monotonicMs: 1, wallMs: -1700000000000 }],
    ["a wallMs past the safe integers", { bootId: BOOT, monotonicMs: 1, wallMs: 2 ** 53 }],
    ["a number given as text", { bootId: BOOT, monotonicMs: "5", wallMs: 1 }],
    ["a missing wallMs", { bootId: BOOT, monotonicMs: 1 }],
    ["an empty bootId", { bootId: "", monotonicMs: 1, wallMs: 1 }],
    ["a bootId that is no text", { bootId: 7, monotonicMs: 1, wallMs: 1 }],
    ["NaN", { bootId: BOOT, monotonicMs: Number.NaN, wallMs: 1 }],
    ["null", null],
    ["an array", [BOOT, 1, 1]],
  ])("refuses %s", async (_what, answer) => {
    await expect(sampleGrantClock(answering(answer))).rejects.toBe(UNTRUSTED_GRANT_CLOCK_SAMPLE);
  });

  it.each(["unavailable", "untrusted"])("passes the native error %s on unchanged", async (code) => {
    const invoke = vi.fn(async () => {
      throw code;
    }) as unknown as InvokeFn;
    await expect(sampleGrantClock(invoke)).rejects.toBe(code);
  });
});
