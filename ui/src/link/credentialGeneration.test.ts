// @vitest-environment node
import { createHash } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  acquireCommitLease,
  createCredentialGeneration,
  createFloorWorkRegistry,
  createWorkGate,
  FloorWorkBarrierTimeoutError,
  generationOwnership,
  quiesceFloorWork,
  rejectCredentialGeneration,
  sealCredentialGeneration,
  waitForFloorWorkIdle,
  type FloorWork,
} from "./credentialGeneration";

describe("credential generations", () => {
  it("seals at once without leases, and waits for every lease otherwise", async () => {
    const idle = createCredentialGeneration("k");
    expect(await sealCredentialGeneration(idle)).toBe(true);
    expect(idle.sealed).toBe(true);
    expect(acquireCommitLease(idle)).toBeUndefined();

    const busy = createCredentialGeneration("k");
    const a = acquireCommitLease(busy)!;
    const b = acquireCommitLease(busy)!;
    let settled = false;
    const sealing = sealCredentialGeneration(busy).then(() => (settled = true));
    expect(busy.phase).toBe("sealing");
    expect(acquireCommitLease(busy)).toBeUndefined(); // no new writes while retiring
    a.release();
    a.release(); // a second release counts nothing
    await Promise.resolve();
    expect([busy.phase, settled]).toEqual(["sealing", false]);
    b.release();
    await sealing;
    expect(busy.phase).toBe("sealed");
  });

  it("refuses a generation it did not make", () => {
    const forged = { phase: "active", sealed: false, rejectionPublished: false } as const;
    expect(() => acquireCommitLease(forged)).toThrow("unknown credential generation");
  });

  it("two concurrent rejections report once", async () => {
    const generation = createCredentialGeneration("k");
    const onRejected = vi.fn();
    const event = { machineId: "m", generation };
    await Promise.all([rejectCredentialGeneration(event, onRejected), rejectCredentialGeneration(event, onRejected)]);
    expect(onRejected).toHaveBeenCalledTimes(1);
  });

  it("a failing persistence fails the sealing call and is tried again by the next", async () => {
    const persist = vi.fn().mockRejectedValueOnce(new Error("disk")).mockResolvedValue(undefined);
    const generation = createCredentialGeneration("k", persist);
    await expect(sealCredentialGeneration(generation)).rejects.toThrow("disk");
    expect(generation.sealed).toBe(true);
    expect(await sealCredentialGeneration(generation)).toBe(false);
    expect(persist).toHaveBeenCalledTimes(2);
  });

  it("the ownership digest depends on the key only", async () => {
    const [a, b, c] = ["k", "k", "other"].map((k) => createCredentialGeneration(k));
    const digest = await generationOwnership(a!);
    expect(digest).toBe(createHash("sha256").update("dorvane:station-credential-owner:v1\u0000k", "utf8").digest("hex"));
    expect(await generationOwnership(b!)).toBe(digest);
    expect(await generationOwnership(c!)).not.toBe(digest);
    expect(await generationOwnership(createCredentialGeneration())).toBeUndefined();
  });
});

// Observes whether a promise has settled without waiting for it.
function track(promise: Promise<unknown>) {
  const seen = { settled: false, error: undefined as unknown };
  promise.then(
    () => (seen.settled = true),
    (error) => {
      seen.settled = true;
      seen.error = error;
    },
  );
  return seen;
}

const never = () => new Promise<void>(() => undefined);

describe("work gate", () => {
  it("counts leases, refuses them once closed and reports idle after the last release", async () => {
    const gate = createWorkGate();
    const a = gate.acquire()!;
    const b = gate.acquire()!;
    const closing = track(gate.close());
    expect(gate.acquire()).toBeUndefined();
    a.release();
    a.release(); // counts once
    await Promise.resolve();
    expect(closing.settled).toBe(false);
    b.release();
    await Promise.resolve();
    expect(closing.settled).toBe(true);

    gate.open();
    const c = gate.acquire();
    expect(c).toBeDefined();
    const idle = track(gate.idle());
    await Promise.resolve();
    expect(idle.settled).toBe(false);
    c!.release();
    await Promise.resolve();
    expect(idle.settled).toBe(true);
  });
});

describe("floor-work registry", () => {
  it("keeps a work listed until each of its registrations is undone", () => {
    const registry = createFloorWorkRegistry();
    const work: FloorWork = { idle: () => Promise.resolve() };
    const other: FloorWork = { idle: () => Promise.resolve() };
    const first = registry.register(work);
    const second = registry.register(work);
    const third = registry.register(other);
    expect(registry.current()).toEqual([work, other]);
    first();
    first(); // undoing the same registration again changes nothing
    expect(registry.current()).toEqual([work, other]);
    second();
    third();
    expect(registry.current()).toEqual([]);
  });
});

describe("floor-work barrier", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("completes at once when there is nothing to wait for", async () => {
    vi.useFakeTimers();
    await expect(quiesceFloorWork([]).wait()).resolves.toBeUndefined();
    await expect(waitForFloorWorkIdle([])).resolves.toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("times out after 5,000 ms with its own error when a work never settles", async () => {
    vi.useFakeTimers();
    const seen = track(quiesceFloorWork([{ idle: () => Promise.resolve() }, { idle: never }]).wait());
    await vi.advanceTimersByTimeAsync(4_999);
    expect(seen.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.error).toBeInstanceOf(FloorWorkBarrierTimeoutError);
    expect(seen.error).toMatchObject({ name: "FloorWorkBarrierTimeoutError", message: "floor work barrier timed out" });
  });

  it("waits for idle works up to the time-out given", async () => {
    vi.useFakeTimers();
    let finish!: () => void;
    const slow: FloorWork = { idle: () => new Promise<void>((resolve) => (finish = resolve)) };
    const late = track(waitForFloorWorkIdle([slow], 100));
    await vi.advanceTimersByTimeAsync(100);
    expect(late.error).toBeInstanceOf(FloorWorkBarrierTimeoutError);

    const inTime = track(waitForFloorWorkIdle([slow], 100));
    await vi.advanceTimersByTimeAsync(50);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(inTime).toEqual({ settled: true, error: undefined });
    expect(vi.getTimerCount()).toBe(0); // the timer does not outlive the wait
  });

  it("closes works that can be closed, idles the others, and fails with a work's own error", async () => {
    vi.useFakeTimers();
    const closable = { idle: vi.fn(never), close: vi.fn(() => Promise.resolve()) };
    const plain = { idle: vi.fn(() => Promise.resolve()) };
    const quiescence = quiesceFloorWork([closable, plain]);
    // Closing begins before anyone waits.
    expect([closable.close.mock.calls.length, closable.idle.mock.calls.length, plain.idle.mock.calls.length]).toEqual([1, 0, 1]);
    await expect(quiescence.wait()).resolves.toBeUndefined();

    const broken: FloorWork = {
      idle: () => {
        throw new Error("queue gone");
      },
    };
    await expect(quiesceFloorWork([plain, broken]).wait()).rejects.toThrow("queue gone");
    expect(vi.getTimerCount()).toBe(0);
  });
});
