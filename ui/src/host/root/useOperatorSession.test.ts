import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HardwareBridge } from "../../devices/hardware";
import { createFloorWorkRegistry, floorWorkBarrierMs } from "../../link/credentialGeneration";
import type { Operator } from "../../store/roster";
import { defaultHardwareConfig } from "../../devices/hardware/hardwareConfig";
import { IDLE_TIMEOUT_MS } from "../idleTimer";
import { OPERATOR_SWITCH_UNSETTLED, useOperatorSession } from "./useOperatorSession";

const anna: Operator = { operatorId: "op-1", name: "Anna", login: "001", role: "operator", pinHash: "", badgeHash: null, active: true };
const bridge = { onScan: async () => () => undefined } as unknown as HardwareBridge;
const config = defaultHardwareConfig();

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

function session(log = vi.fn(), mayChange: () => boolean = () => true) {
  const floorWork = createFloorWorkRegistry();
  const hook = renderHook(() => useOperatorSession(window, floorWork, bridge, config, log, mayChange));
  act(() => hook.result.current.signIn(anna));
  return { ...hook, floorWork, log };
}

describe("the operator session", () => {
  it("signs out after ten minutes without activity; a key press starts the ten minutes again", async () => {
    const { result } = session();
    await act(() => vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS - 1000));
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    await act(() => vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS - 1000));
    expect(result.current.operator).toBe(anna);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(result.current.operator).toBeNull();
  });

  it("waits for the floor's work to come to rest before the operator leaves", async () => {
    const { result, floorWork } = session();
    let rest!: () => void;
    floorWork.register({ idle: () => new Promise<void>((r) => (rest = r)) });
    let done: Promise<boolean>;
    act(() => void (done = result.current.signOutOperator()));
    expect(result.current.switchState).toBe("settling");
    expect(result.current.operator).toBe(anna);
    await act(async () => rest());
    expect(await done!).toBe(true);
    expect(result.current.operator).toBeNull();
    expect(result.current.switchState).toBe("idle");
  });

  it("keeps the operator when the work does not come to rest, fails with its text, and lets the error be dismissed once the work has come to rest", async () => {
    const { result, floorWork, log } = session();
    let rest!: () => void;
    floorWork.register({ idle: () => new Promise<void>((r) => (rest = r)) });
    let done: Promise<boolean>;
    act(() => void (done = result.current.signOutOperator()));
    const failed = expect(done!).rejects.toThrow(OPERATOR_SWITCH_UNSETTLED);
    await act(() => vi.advanceTimersByTimeAsync(floorWorkBarrierMs));
    await failed;
    expect(result.current.operator).toBe(anna);
    expect(result.current.switchState).toBe("failed");
    expect(log).toHaveBeenCalledWith("station: operator sign-out failed", expect.any(Error));
    // Still quiescing: the error stays.
    act(() => result.current.dismissSwitchError());
    expect(result.current.switchState).toBe("failed");
    await act(async () => rest());
    act(() => result.current.dismissSwitchError());
    expect(result.current.switchState).toBe("idle");
    expect(result.current.operator).toBe(anna);
  });

  it("runs one sign-out at a time: a second one joins the one that runs", async () => {
    const signedOut = vi.fn();
    const floorWork = createFloorWorkRegistry();
    const { result } = renderHook(() => useOperatorSession(window, floorWork, bridge, config, vi.fn(), () => true, signedOut));
    act(() => result.current.signIn(anna));
    let rest!: () => void;
    let waits = 0;
    floorWork.register({ idle: () => (waits++, new Promise<void>((r) => (rest = r))) });
    let first: Promise<boolean>;
    act(() => void (first = result.current.signOutOperator()));
    const second = result.current.signOutOperator();
    expect(second).toBe(first!);
    await act(async () => rest());
    expect(await second).toBe(true);
    expect(waits).toBe(1);
    expect(signedOut).toHaveBeenCalledOnce();
    expect(result.current.operator).toBeNull();
  });

  it("keeps the operator, by hand and when idle, while the floor holds it, and lets go once it no longer does", async () => {
    let held = true;
    const { result } = session(vi.fn(), () => !held);
    expect(await act(() => result.current.signOutOperator())).toBe(false);
    expect(result.current).toMatchObject({ operator: anna, switchState: "idle" });
    await act(() => vi.advanceTimersByTimeAsync(IDLE_TIMEOUT_MS + 1000));
    expect(result.current.operator).toBe(anna);
    held = false;
    expect(await act(() => result.current.signOutOperator())).toBe(true);
    expect(result.current.operator).toBeNull();
  });
});
