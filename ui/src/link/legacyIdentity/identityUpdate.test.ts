// The update's run rules, driven by hand: each server answer is a promise
// the test settles, so "in flight" and "stale" are exact moments.
import { describe, expect, it } from "vitest";
import type { RecoveryState } from "../../host/root/recoveryPort";
import { StationApiError } from "../api";
import { ConfigTransitionQueue } from "../configTransitions";
import type { StationConfigRecord } from "../stationConfig";
import { createLegacyIdentityUpdate, type LegacyIdentityState } from "./identityUpdate";

const legacy: StationConfigRecord = { machineId: "m-1", apiKey: "key-1", serverUrl: "not a url" };
const ORIGIN = "http://127.0.0.1:8787";
const identity = { device: { id: "d-1", line: null, name: "Station 1", organizationName: "Dairy", tenantId: "t-1" } };
const completed = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", deviceName: "Station 1", organizationName: "Dairy", apiKey: "key-1", serverUrl: ORIGIN };
const summary = { scans: 2, inventoryScans: 0, productLabels: 0, boxes: 1, exceptions: 0, closes: 0, conflicts: 0, quarantinedLabels: 0, unknownPrints: 0, total: 3 };
const unauthorized = () => new StationApiError(401, "Station credential is not valid", "STATION_CREDENTIAL_INVALID");
const revoked = () => new StationApiError(401, "Station credential revoked", "STATION_CREDENTIAL_REVOKED");

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

function world(options: { sealFails?: boolean } = {}) {
  const queue = new ConfigTransitionQueue();
  const calls: Pending[] = [];
  const client = {
    get: <T,>() =>
      new Promise<T | undefined>((resolve, reject) => calls.push({ resolve: resolve as (v: unknown) => void, reject })),
  };
  let current: StationConfigRecord | null = legacy;
  const file: { record: StationConfigRecord } = { record: legacy };
  const states: Array<LegacyIdentityState | null> = [];
  const published: Array<{ record: StationConfigRecord; recovery: RecoveryState }> = [];
  const sealed: unknown[] = [];
  const fatal: unknown[] = [];
  const log: string[] = [];
  const update = createLegacyIdentityUpdate(
    {
      db: { run: async () => undefined, all: async () => [], atomic: async () => [] },
      queue,
      config: {
        readConfig: async () => file.record,
        writeConfig: async (record) => {
          log.push("write");
          file.record = record;
        },
        clearCredential: async () => {
          log.push("clear");
          const { apiKey: _gone, ...rest } = file.record;
          file.record = rest;
        },
      },
      ensureRecoveryRow: async (_db, record) => {
        log.push(`ensure ${record.deviceId}`);
        return { owner: { serverOrigin: record.serverUrl!, tenantId: record.tenantId!, deviceId: record.deviceId!, kind: "station" }, phase: "active" };
      },
      readRecoverySummary: async () => summary,
      sealLegacyCredential: async (_db, record, clear) => {
        log.push(`seal ${record.apiKey}`);
        if (options.sealFails) throw new Error("Recovery credential changed");
        await clear();
      },
      currentRecord: () => current,
    },
    {
      state: (s) => states.push(s),
      completed: (r) => {
        published.push(r);
        current = r.record;
      },
      sealed: (r) => {
        sealed.push(r);
        current = r.record;
      },
      fatal: (e) => fatal.push(e),
    },
  );
  const settle = () => update.settled();
  return {
    queue,
    calls,
    states,
    published,
    sealed,
    fatal,
    log,
    file,
    update,
    settle,
    start: (record: StationConfigRecord | null = legacy, origin: string | null = ORIGIN) => {
      current = record;
      update.update({ record, client, origin });
    },
    answer: async (value: unknown) => {
      calls.at(-1)!.resolve(value);
      await settle();
    },
    fail: async (error: unknown) => {
      calls.at(-1)!.reject(error);
      await settle();
    },
    state: () => states.at(-1) ?? null,
  };
}

describe("when the update runs", () => {
  it("runs by itself for a legacy enrolment with an origin, and only once while in flight", () => {
    const w = world();
    w.start();
    w.start();
    w.update.retry();
    w.update.online();
    expect(w.calls).toHaveLength(1);
    expect(w.state()).toBe("resolving");
  });

  it.each([
    ["no origin", legacy, null],
    ["an enrolment with a device id", { ...legacy, deviceId: "d-1" }, ORIGIN],
    ["an enrolment without key", { machineId: "m-1", serverUrl: ORIGIN }, ORIGIN],
    ["no enrolment yet", null, ORIGIN],
  ])("does not run with %s", (_case, record, origin) => {
    const w = world();
    w.start(record, origin);
    expect(w.calls).toHaveLength(0);
    expect(w.states).toEqual([]);
  });

  it("a degraded update runs again on the retry and on `online`, one attempt each", async () => {
    const w = world();
    w.start();
    await w.fail(new TypeError("Failed to fetch"));
    expect(w.state()).toBe("degraded");
    // A new render with the same inputs is no reason to try again.
    w.start();
    expect(w.calls).toHaveLength(1);
    w.update.online();
    w.update.online();
    expect(w.calls).toHaveLength(2);
    await w.fail(new StationApiError(503, "Service Unavailable"));
    expect(w.state()).toBe("degraded");
    w.update.retry();
    expect(w.calls).toHaveLength(3);
  });

  it.each([
    ["a network failure", new TypeError("Failed to fetch")],
    ["a time-out", new DOMException("timed out", "TimeoutError")],
    ["a server error", new StationApiError(500, "Internal Server Error")],
    ["a 403", new StationApiError(403, "Forbidden", "FORBIDDEN")],
    ["a malformed answer", undefined],
  ])("%s leaves the update degraded, the key in place", async (_case, error) => {
    const w = world();
    w.start();
    if (error === undefined) await w.answer({ device: { ...identity.device, line: undefined } });
    else await w.fail(error);
    expect(w.state()).toBe("degraded");
    expect(w.log).toEqual([]);
    expect(w.file.record).toEqual(legacy);
  });

  it("a 401 without revocation is rejected for good: no retry, no `online`, no new render starts it", async () => {
    const w = world();
    w.start();
    await w.fail(unauthorized());
    expect(w.state()).toBe("rejected");
    w.update.retry();
    w.update.online();
    w.start();
    expect(w.calls).toHaveLength(1);
    expect(w.log).toEqual([]);
    expect(w.file.record.apiKey).toBe("key-1");
  });

  it("a 401 without code is rejected too", async () => {
    const w = world();
    w.start();
    await w.fail(new StationApiError(401, "Unauthorized"));
    expect(w.state()).toBe("rejected");
    expect(w.sealed).toEqual([]);
  });

  it("a refused enrolment that comes back later is still not asked again", async () => {
    const w = world();
    w.start();
    await w.fail(unauthorized());
    const other = { ...legacy, apiKey: "key-2" };
    w.start(other);
    expect(w.calls).toHaveLength(2);
    await w.fail(new TypeError("Failed to fetch"));
    w.start(legacy);
    expect(w.state()).toBe("rejected");
    expect(w.calls).toHaveLength(2);
  });
});

describe("what a result does", () => {
  it("an identity answer is written, the recovery row reconciled, the enrolment published and the state cleared", async () => {
    const w = world();
    w.start();
    await w.answer(identity);
    expect(w.log).toEqual(["write", "ensure d-1"]);
    expect(w.file.record).toEqual(completed);
    expect(w.published).toEqual([{ record: completed, recovery: { owner: { serverOrigin: ORIGIN, tenantId: "t-1", deviceId: "d-1", kind: "station" }, phase: "active" } }]);
    expect(w.states).toEqual(["resolving", null]);
  });

  it("a revoked key is sealed with the clear step, read again, published owner-unresolved and rejected", async () => {
    const w = world();
    w.start();
    await w.fail(revoked());
    expect(w.log).toEqual(["seal key-1", "clear"]);
    expect(w.sealed).toEqual([{ record: { machineId: "m-1", serverUrl: "not a url" }, recovery: { owner: null, phase: "owner_unresolved" }, summary }]);
    expect(w.state()).toBe("rejected");
    expect(w.fatal).toEqual([]);
  });

  it("a failed seal of a revoked key is fatal", async () => {
    const w = world({ sealFails: true });
    w.start();
    await w.fail(revoked());
    expect(w.fatal).toHaveLength(1);
    expect(w.sealed).toEqual([]);
  });

  it("an answer after a newer transition began is dropped: nothing written, nothing published", async () => {
    const w = world();
    w.start();
    w.queue.begin();
    await w.answer(identity);
    expect(w.log).toEqual([]);
    expect(w.published).toEqual([]);
  });

  it("an answer after the enrolment changed is dropped, and so is a refusal", async () => {
    const w = world();
    w.start();
    w.start({ ...legacy, apiKey: "key-2" }, null);
    await w.answer(identity);
    expect(w.log).toEqual([]);
    expect(w.published).toEqual([]);

    const v = world();
    v.start();
    v.start({ ...legacy, apiKey: "key-2" }, null);
    await v.fail(revoked());
    expect(v.log).toEqual([]);
    expect(v.state()).toBe(null);
  });

  it("a revocation overtaken by a newer transition seals nothing", async () => {
    const w = world();
    w.start();
    w.queue.seal();
    await w.fail(revoked());
    expect(w.log).toEqual([]);
    expect(w.sealed).toEqual([]);
  });

  it("after stop nothing more is published", async () => {
    const w = world();
    w.start();
    w.update.stop();
    await w.answer(identity);
    expect(w.published).toEqual([]);
    expect(w.log).toEqual([]);
  });
});
