// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { StationApiError } from "../api";
import { createCredentialGeneration, sealCredentialGeneration } from "../credentialGeneration";
import type { RosterDb } from "../../store/roster";
import { createRosterRefresh, syncOperatorRoster } from "./rosterRefresh";

// The database is not reached on these paths; any use of it fails the test.
const untouchedDb: RosterDb = {
  run: () => Promise.reject(new Error("database used")),
  all: () => Promise.reject(new Error("database used")),
};

describe("the roster refresh", () => {
  it("starts one request for two calls while the first is in flight, and a new one after it settled", async () => {
    let fail!: (e: unknown) => void;
    const get = vi.fn(() => new Promise<undefined>((_, reject) => (fail = reject)));
    const refresh = createRosterRefresh({ get } as never, untouchedDb, createCredentialGeneration("k"), () => {});
    const first = refresh();
    const second = refresh();
    expect(second).toBe(first);
    expect(get).toHaveBeenCalledTimes(1);
    expect(get).toHaveBeenCalledWith("/station/operators");
    fail(new StationApiError(503, "Service Unavailable"));
    await expect(first).resolves.toBe("unavailable");
    await Promise.resolve();
    void refresh();
    expect(get).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["a refused answer", new StationApiError(403, "device not allowed"), { status: 403, message: "device not allowed" }],
    ["a network failure", new TypeError("fetch failed"), { status: null, message: "fetch failed" }],
    ["a thrown text", "boom", { status: null, message: "unknown error" }],
  ])("logs %s and answers unavailable", async (_name, error, detail) => {
    const log = vi.fn();
    const api = { get: () => Promise.reject(error) };
    await expect(syncOperatorRoster(api as never, untouchedDb, undefined, log)).resolves.toBe("unavailable");
    expect(log).toHaveBeenCalledWith("station: operator roster sync failed", { category: "operator_roster_sync", ...detail });
  });

  it("answers unavailable, and writes nothing, when the credential retired before the answer came", async () => {
    const generation = createCredentialGeneration("k");
    let answer!: (v: unknown) => void;
    const api = { get: () => new Promise((r) => (answer = r)) };
    const log = vi.fn();
    const result = syncOperatorRoster(api as never, untouchedDb, generation, log);
    await sealCredentialGeneration(generation);
    answer({ items: [] });
    await expect(result).resolves.toBe("unavailable");
    expect(log).not.toHaveBeenCalled();
  });

  it.each([
    ["no items", {}],
    ["items that are no list", { items: { operatorId: "" } }],
    ["no body", undefined],
  ])("logs an answer with %s as a failure", async (_name, body) => {
    const log = vi.fn();
    const api = { get: async () => body };
    await expect(syncOperatorRoster(api as never, untouchedDb, undefined, log)).resolves.toBe("unavailable");
    expect(log).toHaveBeenCalledWith("station: operator roster sync failed", {
      category: "operator_roster_sync",
      status: null,
      message: "Invalid operator roster",
    });
  });
});
