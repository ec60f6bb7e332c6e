// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { parseServerOrigin } from "./serverOrigin";
import { configCommands, hasCredential, recordFromNative, type InvokeFn, type StationConfigRecord } from "./stationConfig";

describe("the configuration bridge", () => {
  it("reads the native record into camel case, leaving absent and non-text members out", async () => {
    const invoke = vi.fn(async () => ({ machine_id: "m-1", api_key: "k", server_url: "https://bo.example", line_id: null, extra: "x" })) as unknown as InvokeFn;
    expect(await configCommands(invoke).readConfig()).toEqual({ machineId: "m-1", apiKey: "k", serverUrl: "https://bo.example" });
    expect(invoke).toHaveBeenCalledWith("read_config");
  });

  it("writes cfg in snake case without members that are absent", async () => {
    const invoke = vi.fn(async () => null) as unknown as InvokeFn;
    const record: StationConfigRecord = { machineId: "m-1", deviceName: "Line 2", lineId: "l-2" };
    await configCommands(invoke).writeConfig(record);
    expect(invoke).toHaveBeenCalledWith("write_config", { cfg: { machine_id: "m-1", device_name: "Line 2", line_id: "l-2" } });
  });

  it("passes the native error texts on unchanged", async () => {
    const invoke = vi.fn(async () => {
      throw "station config is unreadable";
    }) as unknown as InvokeFn;
    const commands = configCommands(invoke);
    await expect(commands.readConfig()).rejects.toBe("station config is unreadable");
    await expect(commands.writeConfig({ machineId: "m" })).rejects.toBe("station config is unreadable");
    await expect(commands.clearCredential()).rejects.toBe("station config is unreadable");
  });

  it("refuses a native record without a machine id", () => {
    expect(() => recordFromNative({ api_key: "k" })).toThrow("station config without machine_id");
  });

  it.each([
    [{ machineId: "m" }, false],
    [{ machineId: "m", apiKey: "k" }, false],
    [{ machineId: "m", apiKey: "", serverUrl: "https://bo" }, false],
    [{ machineId: "m", apiKey: "k", serverUrl: "" }, false],
    [{ machineId: "m", apiKey: "k", serverUrl: "https://bo" }, true],
  ])("hasCredential(%j) is %s", (record, expected) => {
    expect(hasCredential(record)).toBe(expected);
  });
});

describe("server origins", () => {
  it.each([
    [undefined, null],
    [null, null],
    ["   ", null],
    ["not a url", null],
    ["https://bo.example:8443/station/api?x=1#f", "https://bo.example:8443"],
    ["http://127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["HTTPS://BO.Example/", "https://bo.example"],
    ["https://user@bo.example", null],
    ["https://:secret@bo.example", null],
    ["ftp://bo.example", null],
    ["javascript:alert(1)", null],
  ])("parseServerOrigin(%j) is %j", (text, origin) => {
    expect(parseServerOrigin(text)).toBe(origin);
  });
});
