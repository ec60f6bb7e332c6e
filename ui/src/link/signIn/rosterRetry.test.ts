// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { operator } from "../../../test/fixtures/store/roster/rosterFixtures";
import { rosterRefreshRetry, type RetryMessage } from "./rosterRetry";

describe("rosterRefreshRetry", () => {
  const anna = operator("op-1");

  it.each<[string, boolean, boolean]>([
    ["offline", false, true],
    ["without a refresh", true, false],
  ])("is a miss %s, without a refresh or a second check", async (_, online, withRefresh) => {
    const refreshRoster = vi.fn(async () => "updated" as const);
    const check = vi.fn(async () => anna);
    const messages: RetryMessage[] = [];
    const result = await rosterRefreshRetry({ online, refreshRoster: withRefresh ? refreshRoster : undefined, check, onMessage: (m) => messages.push(m) });
    expect(result).toEqual({ kind: "miss" });
    expect([refreshRoster.mock.calls.length, check.mock.calls.length, messages]).toEqual([0, 0, []]);
  });

  it.each<[string, "updated" | "unavailable", typeof anna | null, unknown, RetryMessage[], number]>([
    ["signs in after a refresh", "updated", anna, { kind: "signedIn", operator: anna }, ["refreshing"], 1],
    ["is a miss when the refreshed roster does not match", "updated", null, { kind: "miss" }, ["refreshing"], 1],
    ["stops when the refresh is unavailable", "unavailable", anna, { kind: "unavailable" }, ["refreshing", "refreshUnavailable"], 0],
  ])("%s", async (_, refreshed, matched, expected, shown, checks) => {
    const check = vi.fn(async () => matched);
    const messages: RetryMessage[] = [];
    const result = await rosterRefreshRetry({ online: true, refreshRoster: async () => refreshed, check, onMessage: (m) => messages.push(m) });
    expect(result).toEqual(expected);
    expect(messages).toEqual(shown);
    expect(check).toHaveBeenCalledTimes(checks);
  });
});
