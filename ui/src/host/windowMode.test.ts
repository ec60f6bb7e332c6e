// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { createWindowModeController, type WindowModeSnapshot } from "./windowMode";

// An invoke whose every call waits until the test answers it.
function fakeInvoke() {
  const calls: { command: string; resolve: () => void; reject: (e: unknown) => void }[] = [];
  const invoke = vi.fn(
    (command: string) =>
      new Promise<unknown>((resolve, reject) => {
        calls.push({ command, resolve: () => resolve(null), reject });
      }),
  );
  return { invoke, calls, commands: () => calls.map((c) => c.command) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup() {
  const native = fakeInvoke();
  const logError = vi.fn();
  const controller = createWindowModeController({ invoke: native.invoke, logError });
  const seen: WindowModeSnapshot[] = [];
  controller.subscribe((s) => seen.push(s));
  return { native, logError, controller, seen };
}

async function locked(setupResult: ReturnType<typeof setup>) {
  setupResult.controller.start();
  await flush();
  setupResult.native.calls[0]!.resolve();
  await setupResult.controller.whenSettled();
}

describe("the window-mode controller", () => {
  it("asks for lockdown on start and publishes pending, then locked", async () => {
    const s = setup();
    expect(s.controller.getSnapshot()).toEqual({ mode: "windowed", pending: false, error: null });
    await locked(s);
    expect(s.native.commands()).toEqual(["enter_lockdown"]);
    expect(s.seen).toEqual([
      { mode: "windowed", pending: true, error: null },
      { mode: "locked", pending: false, error: null },
    ]);
  });

  it("runs one command when enter is pressed twice", async () => {
    const s = setup();
    const first = s.controller.enter();
    const second = s.controller.enter();
    await flush();
    s.native.calls[0]!.resolve();
    await Promise.all([first, second]);
    expect(s.native.commands()).toEqual(["enter_lockdown"]);
    expect(s.controller.getSnapshot().mode).toBe("locked");
  });

  it("runs exit again after a failed exit, keeping the mode shown and the error until the retry", async () => {
    const s = setup();
    await locked(s);
    const failed = s.controller.exit();
    await flush();
    s.native.calls[1]!.reject("window operation refused");
    await failed;
    expect(s.controller.getSnapshot()).toEqual({ mode: "locked", pending: false, error: "exit" });
    expect(s.logError).toHaveBeenCalledWith("station: exit_lockdown failed", "window operation refused");

    const retry = s.controller.exit();
    await flush();
    expect(s.controller.getSnapshot()).toEqual({ mode: "locked", pending: true, error: null });
    s.native.calls[2]!.resolve();
    await retry;
    expect(s.native.commands()).toEqual(["enter_lockdown", "exit_lockdown", "exit_lockdown"]);
    expect(s.controller.getSnapshot()).toEqual({ mode: "windowed", pending: false, error: null });
  });

  it("after a failure, a request of the other target also runs its command", async () => {
    const s = setup();
    await locked(s);
    const failed = s.controller.exit();
    await flush();
    s.native.calls[1]!.reject("no");
    await failed;
    const enter = s.controller.enter();
    await flush();
    s.native.calls[2]!.resolve();
    await enter;
    expect(s.native.commands()).toEqual(["enter_lockdown", "exit_lockdown", "enter_lockdown"]);
    expect(s.controller.getSnapshot()).toEqual({ mode: "locked", pending: false, error: null });
  });

  it("exit then enter before the exit finished runs both, in order, and ends locked", async () => {
    const s = setup();
    await locked(s);
    const exit = s.controller.exit();
    const enter = s.controller.enter();
    await flush();
    expect(s.native.commands()).toEqual(["enter_lockdown", "exit_lockdown"]);
    s.native.calls[1]!.resolve();
    await flush();
    expect(s.native.commands()).toEqual(["enter_lockdown", "exit_lockdown", "enter_lockdown"]);
    s.native.calls[2]!.resolve();
    await Promise.all([exit, enter]);
    expect(s.controller.getSnapshot()).toEqual({ mode: "locked", pending: false, error: null });
  });

  it("clears an error once, and only when there is one", async () => {
    const s = setup();
    s.controller.clearError();
    expect(s.seen).toEqual([]);
    const enter = s.controller.enter();
    await flush();
    s.native.calls[0]!.reject("no");
    await enter;
    s.controller.clearError();
    expect(s.seen.at(-1)).toEqual({ mode: "windowed", pending: false, error: null });
    expect(s.seen).toHaveLength(3);
  });

  it("does nothing in development mode", async () => {
    const native = fakeInvoke();
    const controller = createWindowModeController({ dev: true, invoke: native.invoke });
    expect(controller.isLockdownEnabled()).toBe(false);
    controller.start();
    await controller.enter();
    await controller.exit();
    expect(native.invoke).not.toHaveBeenCalled();
  });

  it("keeps working after a listener throws", async () => {
    const s = setup();
    const unsubscribe = s.controller.subscribe(() => {
      throw new Error("broken screen");
    });
    await locked(s);
    unsubscribe();
    const exit = s.controller.exit();
    await flush();
    s.native.calls[1]!.resolve();
    await exit;
    expect(s.controller.getSnapshot().mode).toBe("windowed");
  });
});
