// @vitest-environment node
import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import {
  acquireCommitLease,
  createCredentialGeneration,
  generationOwnership,
  rejectCredentialGeneration,
  sealCredentialGeneration,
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
    a.release();
    a.release(); // a second release counts nothing
    await Promise.resolve();
    expect([busy.phase, settled]).toEqual(["sealing", false]);
    b.release();
    await sealing;
    expect(busy.phase).toBe("sealed");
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
