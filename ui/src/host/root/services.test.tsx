import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ApiClientOptions, StationApiClient } from "../../link/api";
import { createCredentialGeneration, isGenerationActive, sealCredentialGeneration } from "../../link/credentialGeneration";
import type { StationConfigRecord } from "../../link/stationConfig";
import type { RootDeps } from "./deps";
import { OFFLINE_GRANT_REFRESH_MS, runOfflineGrantRefresh } from "./offlineGrantRefresh";
import { recoveryStoreAbsent, syncEngineAbsent } from "../../../test/fixtures/host/root/absentServices";
import type { OfflineGrantSteps } from "./servicePorts";
import { useKeepAwake } from "./useKeepAwake";
import { useServerServices, type ServerServiceInputs } from "./useServerServices";
import { HEARTBEAT_MS, useServerTimers, type ServerTimerInputs } from "./useServerTimers";

const enrolled: StationConfigRecord = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", apiKey: "key-1", serverUrl: "http://127.0.0.1:1" };
const db = { run: vi.fn(), all: vi.fn(), atomic: vi.fn() };

function fakeClient(): StationApiClient & { whoamiCalls: number } {
  const client = {
    whoamiCalls: 0,
    get: vi.fn(),
    post: vi.fn(),
    download: vi.fn(),
    whoami: async () => {
      client.whoamiCalls += 1;
      return { ok: true as const };
    },
  };
  return client;
}

function rootDeps(over: Partial<RootDeps> = {}) {
  const made: Array<{ record: StationConfigRecord; options?: ApiClientOptions }> = [];
  const deps = {
    db,
    invoke: vi.fn(async () => "2.1.0"),
    recovery: recoveryStoreAbsent,
    createApiClient: (record: StationConfigRecord, options?: ApiClientOptions) => {
      made.push({ record, options });
      return fakeClient();
    },
    createRosterRefresh: () => async () => "updated" as const,
    createSyncEngine: syncEngineAbsent,
    offlineGrants: null,
    defaultServerOrigin: "http://127.0.0.1:2",
    ...over,
  } as unknown as RootDeps;
  return { deps, made };
}

const active = { owner: null, phase: "active" as const };

describe("the services bound to the enrolled key", () => {
  it("makes a new generation and client for a new key, and drops the old client's reachability reports", () => {
    const { deps, made } = rootDeps();
    const setReachability = vi.fn();
    const inputs: ServerServiceInputs = { record: enrolled, recovery: active, credentialRecoveryRunning: false, setReachability, onCredentialRejected: vi.fn() };
    const { result, rerender } = renderHook((p: ServerServiceInputs) => useServerServices(deps, p), { initialProps: inputs });
    const first = result.current.generation!;
    expect(result.current.boundClient).not.toBeNull();
    // The plain client and the bound one.
    expect(made.filter((m) => m.options?.credentialBoundary)).toHaveLength(1);

    rerender({ ...inputs, record: { ...enrolled, deviceName: "renamed" } });
    expect(result.current.generation).toBe(first);

    rerender({ ...inputs, record: { ...enrolled, apiKey: "key-2" } });
    expect(result.current.generation).not.toBe(first);
    const bound = made.filter((m) => m.options?.credentialBoundary);
    expect(bound).toHaveLength(2);
    bound[0]!.options!.onReachabilityChange!("unreachable");
    expect(setReachability).not.toHaveBeenCalled();
    bound[1]!.options!.onReachabilityChange!("reachable");
    expect(setReachability).toHaveBeenCalledWith("reachable");
  });

  it.each<[string, Partial<ServerServiceInputs>]>([
    ["no enrolment", { record: null }],
    ["a new station", { record: { machineId: "m-1" } }],
    ["a legacy key", { record: { machineId: "m-1", apiKey: "k", serverUrl: "http://127.0.0.1:1" } }],
    ["a recovery row that is not active", { recovery: { owner: null, phase: "sealed" } }],
    ["a credential recovery running", { credentialRecoveryRunning: true }],
  ])("makes no bound client for %s", (_case, over) => {
    const { deps } = rootDeps();
    const inputs: ServerServiceInputs = { record: enrolled, recovery: active, credentialRecoveryRunning: false, setReachability: vi.fn(), onCredentialRejected: vi.fn(), ...over };
    const { result } = renderHook(() => useServerServices(deps, inputs));
    expect(result.current.boundClient).toBeNull();
    expect(result.current.rosterRefresh).toBeNull();
    expect(result.current.syncEngine).toBeNull();
    expect(result.current.syncState).toEqual({ pending: 0, lastSuccessAt: null, stuck: false, conflicts: 0, serialsLeft: 0, shiftProgress: null });
  });

  it("gives a legacy key a plain client for its trusted origin only", () => {
    const { deps, made } = rootDeps();
    renderHook(() =>
      useServerServices(deps, { record: { machineId: "m-1", apiKey: "k", serverUrl: "https://old.example/api" }, recovery: active, credentialRecoveryRunning: false, setReachability: vi.fn(), onCredentialRejected: vi.fn() }),
    );
    expect(made.map((m) => m.record.serverUrl)).toEqual(["https://old.example"]);
  });
});

describe("the root's timers", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  const timerInputs = (over: Partial<ServerTimerInputs> = {}): ServerTimerInputs => ({
    record: enrolled,
    boundClient: fakeClient(),
    generation: createCredentialGeneration("key-1"),
    rosterRefresh: null,
    grantRefreshTrigger: 0,
    grantRefreshRestart: 0,
    ...over,
  });

  it("beats at once and every minute while the client exists, and stops with it", () => {
    const { deps } = rootDeps();
    const inputs = timerInputs();
    const client = inputs.boundClient as ReturnType<typeof fakeClient>;
    const { rerender } = renderHook((p: ServerTimerInputs) => useServerTimers(deps, p), { initialProps: inputs });
    expect(client.whoamiCalls).toBe(1);
    vi.advanceTimersByTime(HEARTBEAT_MS * 2);
    expect(client.whoamiCalls).toBe(3);
    rerender({ ...inputs, boundClient: null });
    vi.advanceTimersByTime(HEARTBEAT_MS * 3);
    expect(client.whoamiCalls).toBe(3);
  });

  it("refreshes the roster once per refresh made", () => {
    const { deps } = rootDeps();
    const refresh = vi.fn(async () => "updated" as const);
    const inputs = timerInputs({ rosterRefresh: refresh });
    const { rerender } = renderHook((p: ServerTimerInputs) => useServerTimers(deps, p), { initialProps: inputs });
    rerender({ ...inputs });
    expect(refresh).toHaveBeenCalledOnce();
  });

  it("runs the grant refresh at once, on each trigger and every six hours, and not at all without the grant steps", async () => {
    const runs: string[] = [];
    const steps: OfflineGrantSteps = {
      buildReadinessIntent: async () => null,
      sendOfflineGrantReadiness: async () => void runs.push("ready"),
      installOfflineGrantConfiguration: async () => undefined,
      hasInstalledDeviceGrant: async () => true,
      requestOfflineGrants: async () => ({ status: "granted" }),
    };
    const { deps } = rootDeps({ offlineGrants: steps });
    const inputs = timerInputs();
    const { rerender, unmount } = renderHook((p: ServerTimerInputs) => useServerTimers(deps, p), { initialProps: inputs });
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toHaveLength(1);
    rerender({ ...inputs, grantRefreshTrigger: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(OFFLINE_GRANT_REFRESH_MS);
    expect(runs).toHaveLength(3);
    unmount();

    // A restart runs it and starts the six hours over from there.
    const again = renderHook((p: ServerTimerInputs) => useServerTimers(deps, p), { initialProps: inputs });
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(60_000);
    again.rerender({ ...inputs, grantRefreshRestart: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(OFFLINE_GRANT_REFRESH_MS - 60_000);
    expect(runs).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(runs).toHaveLength(6);
    again.unmount();

    const absent = rootDeps();
    const none = renderHook(() => useServerTimers(absent.deps, timerInputs()));
    await vi.advanceTimersByTimeAsync(OFFLINE_GRANT_REFRESH_MS);
    expect(absent.deps.invoke).not.toHaveBeenCalled();
    none.unmount();
  });
});

describe("one offline grant refresh", () => {
  function recorder(over: Partial<OfflineGrantSteps> = {}) {
    const calls: string[] = [];
    const steps: OfflineGrantSteps = {
      buildReadinessIntent: async () => {
        calls.push("intent");
        return { reason: "x" };
      },
      sendOfflineGrantReadiness: async (_c, intent) => void calls.push(intent ? "readiness+intent" : "readiness"),
      installOfflineGrantConfiguration: async (c) => void calls.push(`install ${c.configuredOrigin} ${c.clientBuild} ${JSON.stringify(c.expectedDevice)}`),
      hasInstalledDeviceGrant: async () => (calls.push("has"), false),
      requestOfflineGrants: async () => (calls.push("request"), { status: "granted" }),
      ...over,
    };
    return { calls, steps };
  }
  const inputs = (over: object = {}) => ({
    db,
    client: fakeClient(),
    generation: createCredentialGeneration("key-1"),
    tenantId: "t-1",
    deviceId: "d-1",
    serverUrl: "http://127.0.0.1:1/api",
    readVersion: async () => "2.1.0",
    isRunning: () => true,
    ...over,
  });

  it("reports readiness, installs, asks for grants and reports again", async () => {
    const { calls, steps } = recorder();
    await runOfflineGrantRefresh(steps, inputs());
    expect(calls).toEqual([
      "intent",
      "readiness+intent",
      'install http://127.0.0.1:1 station:2.1.0 {"tenantId":"t-1","deviceId":"d-1","kind":"station"}',
      "has",
      "request",
      "readiness",
    ]);
  });

  it("stops after a denial, and without a version, a run or an active generation", async () => {
    const denied = recorder({ requestOfflineGrants: async () => ({ status: "denied" }) });
    await runOfflineGrantRefresh(denied.steps, inputs());
    expect(denied.calls.at(-1)).toBe("has");
    expect(denied.calls).not.toContain("readiness");

    for (const over of [{ readVersion: () => Promise.reject(new Error("no version")) }, { isRunning: () => false }]) {
      const r = recorder();
      await runOfflineGrantRefresh(r.steps, inputs(over));
      expect(r.calls).toEqual([]);
    }
    const generation = createCredentialGeneration("key-1");
    await sealCredentialGeneration(generation);
    expect(isGenerationActive(generation)).toBe(false);
    const sealed = recorder();
    await runOfflineGrantRefresh(sealed.steps, inputs({ generation }));
    expect(sealed.calls).toEqual([]);
  });

  it("swallows a failing step", async () => {
    const failing = recorder({ installOfflineGrantConfiguration: () => Promise.reject(new Error("offline")) });
    await expect(runOfflineGrantRefresh(failing.steps, inputs())).resolves.toBeUndefined();
    expect(failing.calls).toEqual(["intent", "readiness+intent"]);
  });
});

describe("keep-awake during a production shift", () => {
  it("asks once when the shift becomes active and clears it when the shift is left or replaced", async () => {
    const invoke = vi.fn(async () => undefined);
    const { rerender } = renderHook((p: { shift: string | null }) => useKeepAwake(invoke, p.shift, vi.fn()), { initialProps: { shift: null as string | null } });
    expect(invoke).not.toHaveBeenCalled();
    rerender({ shift: "s-1" });
    rerender({ shift: "s-1" });
    expect(invoke.mock.calls).toEqual([["set_system_awake", { awake: true }]]);
    rerender({ shift: "s-2" });
    rerender({ shift: null });
    expect(invoke.mock.calls.map((c) => (c as unknown[])[1])).toEqual([{ awake: true }, { awake: false }, { awake: true }, { awake: false }]);
  });

  it("logs a refused power request and changes nothing else", async () => {
    const log = vi.fn();
    const invoke = vi.fn(() => Promise.reject(new Error("no bus")));
    const { rerender } = renderHook((p: { shift: string | null }) => useKeepAwake(invoke, p.shift, log), { initialProps: { shift: "s-1" as string | null } });
    rerender({ shift: null });
    await vi.waitFor(() => expect(log.mock.calls.map((c) => c[0])).toEqual(["station: enabling the active-shift power request failed", "station: clearing the active-shift power request failed"]));
  });
});
