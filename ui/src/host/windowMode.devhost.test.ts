// @vitest-environment node
// The controller with the real command surface. The development host has no
// station window, so the native side refuses both lockdown commands; the
// controller must show the failure and keep the mode it had.
import { afterAll, beforeAll, expect, it, vi } from "vitest";
import { connectedDevhost } from "../../test/devhost";
import { createWindowModeController } from "./windowMode";

connectedDevhost();


it("shows a refused lockdown as an enter error with the mode unchanged, and tries again on the next request", async () => {
  const logError = vi.fn();
  const controller = createWindowModeController({ logError });
  controller.start();
  await controller.whenSettled();
  expect(controller.getSnapshot()).toEqual({ mode: "windowed", pending: false, error: "enter" });
  expect(logError).toHaveBeenCalledTimes(1);
  const [message, nativeError] = logError.mock.calls[0]!;
  expect(message).toBe("station: enter_lockdown failed");
  expect(typeof nativeError).toBe("string");

  await controller.enter();
  expect(logError).toHaveBeenCalledTimes(2);
});
