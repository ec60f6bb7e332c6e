// Which way the bridge goes when nobody told it: in a page of neither the
// station window nor the development host there is no station to reach.
import { afterEach, expect, it } from "vitest";
import { disconnect, invoke } from "./index";

afterEach(() => {
  disconnect();
  sessionStorage.clear();
});

it("refuses to guess a station outside the window and without a host token", async () => {
  expect(location.origin).not.toBe("dorvane://localhost");
  await expect(invoke("hello", { name: "x" })).rejects.toThrow(/no station to talk to/);
});

it("offers the native delivery hooks and the probe handle on the window", () => {
  expect(Object.isFrozen(window.__dorvane)).toBe(true);
  expect(Object.keys(window.__dorvane!).sort()).toEqual(["channel", "deliver", "invoke"]);
});
