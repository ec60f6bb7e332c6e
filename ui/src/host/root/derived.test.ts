import { describe, expect, it } from "vitest";
import { serverOriginSetting, BUILT_IN_SERVER_ORIGIN } from "../serverSettings";
import { vi } from "vitest";
import { generationKey, isOwnerActive, legacyIdentityOrigin, pairingServerUrl, setupRepair, stationName } from "./derived";

const DEFAULT = "http://127.0.0.1:8787";
const enrolled = { machineId: "m-1", deviceId: "d-1", tenantId: "t-1", apiKey: "key", serverUrl: "https://line.example/api/" };

describe("the root's derived values", () => {
  it.each([
    ["a new station pairs with the default server", { machineId: "m-1" }, DEFAULT],
    ["an enrolled device pairs again with its own server", enrolled, "https://line.example"],
    ["a legacy key pairs with the default server", { machineId: "m-1", apiKey: "k", serverUrl: "https://old.example" }, DEFAULT],
    ["a stored address with user info is refused", { ...enrolled, serverUrl: "https://user:pw@line.example" }, null],
  ])("pairing server: %s", (_case, record, expected) => {
    expect(pairingServerUrl(record, DEFAULT)).toBe(expected);
  });

  it.each([
    ["no key", { machineId: "m-1" }, null],
    ["a device id", enrolled, null],
    ["a legacy key with its own server", { machineId: "m-1", apiKey: "k", serverUrl: "https://old.example/x" }, "https://old.example"],
    ["a legacy key with an unusable server", { machineId: "m-1", apiKey: "k", serverUrl: "ftp://old.example" }, DEFAULT],
  ])("legacy identity origin: %s", (_case, record, expected) => {
    expect(legacyIdentityOrigin(record, DEFAULT)).toBe(expected);
  });

  it("makes a generation only while owner-active with every member of the key", () => {
    expect(isOwnerActive(enrolled, { owner: null, phase: "active" })).toBe(true);
    expect(isOwnerActive(enrolled, { owner: null, phase: "sealed" })).toBe(false);
    expect(isOwnerActive({ machineId: "m-1" }, { owner: null, phase: "active" })).toBe(false);
    expect(generationKey(enrolled, true)).not.toBeNull();
    expect(generationKey(enrolled, false)).toBeNull();
    for (const member of ["apiKey", "deviceId", "tenantId", "serverUrl"] as const) {
      expect(generationKey({ ...enrolled, [member]: undefined }, true), member).toBeNull();
    }
    expect(generationKey({ ...enrolled, apiKey: "other" }, true)).not.toBe(generationKey(enrolled, true));
  });

  it("names the station by its device name, else device id, else machine id", () => {
    expect(stationName({ ...enrolled, deviceName: "Line station" })).toBe("Line station");
    expect(stationName(enrolled)).toBe("d-1");
    expect(stationName({ machineId: "m-1" })).toBe("m-1");
  });

  it.each([
    [undefined, BUILT_IN_SERVER_ORIGIN],
    ["", BUILT_IN_SERVER_ORIGIN],
    ["http://127.0.0.1:8787/", "http://127.0.0.1:8787"],
    ["javascript:alert(1)", BUILT_IN_SERVER_ORIGIN],
    ["https://admin:pw@evil.example", BUILT_IN_SERVER_ORIGIN],
  ])("the default server setting %j", (value, expected) => {
    expect(serverOriginSetting(value)).toBe(expected);
  });
});

describe("re-pairing offered by the floor's setup", () => {
  it("gives a legacy enrolment the blocked reason and never the reset", () => {
    expect(setupRepair({ machineId: "m-1", apiKey: "k", serverUrl: "https://old.example" }, vi.fn(), vi.fn(), "blocked")).toEqual({ repairBlockedReason: "blocked" });
  });

  it("offers nothing while the floor has no reset", () => {
    expect(setupRepair(enrolled, undefined, vi.fn(), "blocked")).toEqual({});
  });

  it("closes setup only after a reset that succeeded", async () => {
    const close = vi.fn();
    const failing = setupRepair(enrolled, () => Promise.reject(new Error("no")), close, "blocked");
    await expect(failing.resetCredential!()).rejects.toThrow("no");
    expect(close).not.toHaveBeenCalled();
    const working = setupRepair(enrolled, async () => undefined, close, "blocked");
    await working.resetCredential!();
    expect(close).toHaveBeenCalledOnce();
  });
});
