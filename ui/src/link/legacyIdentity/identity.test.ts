import { afterEach, describe, expect, it, vi } from "vitest";
import { createStationApiClient, StationApiError } from "../api";
import {
  BACKFILL_PRECONDITION_FAILED,
  INVALID_IDENTITY_RESPONSE,
  backfillLegacyIdentity,
  legacyIdentityOrigin,
  parseStationIdentity,
} from "./identity";

const device = { id: "d-1", line: { id: "l-1", name: "Line 1" }, name: "Station 1", organizationName: "Dairy", tenantId: "t-1" };
const answer = (change: Record<string, unknown> = {}) => ({ device: { ...device, ...change } });
const without = (name: keyof typeof device) => {
  const copy: Record<string, unknown> = { ...device };
  delete copy[name];
  return { device: copy };
};
let deep: unknown = "x";
for (let i = 0; i < 5_000; i++) deep = [deep];

describe("parseStationIdentity", () => {
  it("takes an answer with a line and one whose line is null", () => {
    expect(parseStationIdentity(answer())).toEqual({ device });
    expect(parseStationIdentity(answer({ line: null }))).toEqual({ device: { ...device, line: null } });
  });

  it.each([
    ["no answer", undefined],
    ["null", null],
    ["a list", [answer()]],
    ["a text", JSON.stringify(answer())],
    ["no device", {}],
    ["a member beside device", { ...answer(), status: "ok" }],
    ["device null", { device: null }],
    ["device a list", { device: [device] }],
    ["device without line (instead of null)", without("line")],
    ["device without id", without("id")],
    ["device without name", without("name")],
    ["device without tenantId", without("tenantId")],
    ["device without organizationName", without("organizationName")],
    ["an extra device member", answer({ kind: "station" })],
    ["an id that is a number", answer({ id: 7 })],
    ["an empty id", answer({ id: "" })],
    ["an empty tenant", answer({ tenantId: "" })],
    ["a name that is null", answer({ name: null })],
    ["an organisation that is an object", answer({ organizationName: { ru: "x" } })],
    ["a line that is a text", answer({ line: "Line 1" })],
    ["a line that is a list", answer({ line: [] })],
    ["a line without name", answer({ line: { id: "l-1" } })],
    ["a line with an extra member", answer({ line: { id: "l-1", name: "Line 1", code: "L1" } })],
    ["a line with an empty id", answer({ line: { id: "", name: "Line 1" } })],
    ["a line name that is a number", answer({ line: { id: "l-1", name: 1 } })],
    ["a huge name", answer({ name: "n".repeat(1_000_000) })],
    ["a lone surrogate", answer({ name: "Station \ud800" })],
    ["a reversed surrogate pair", answer({ name: "\udc00\ud800" })],
    ["the replacement character of invalid UTF-8", answer({ organizationName: "Dairy \ufffd" })],
    ["a control character", answer({ id: "d-1\n" })],
    ["a NUL", answer({ tenantId: "t\u00001" })],
    ["deep nesting in place of the device", { device: deep }],
    ["deep nesting in place of the line", answer({ line: deep })],
    ["an object with another prototype", { device: Object.assign(Object.create({ inherited: 1 }), device) }],
  ])("refuses %s", (_case, value) => {
    expect(() => parseStationIdentity(value)).toThrow(INVALID_IDENTITY_RESPONSE);
  });

  it("keeps a name of letters beyond the basic plane", () => {
    expect(parseStationIdentity(answer({ name: "Станция 𝟕" })).device.name).toBe("Станция 𝟕");
  });
});

describe("legacyIdentityOrigin", () => {
  const DEFAULT = "https://cabinet.example";
  it.each([
    ["a legacy key with an http(s) address: its origin", { machineId: "m", apiKey: "k", serverUrl: "http://127.0.0.1:8787/api/" }, "http://127.0.0.1:8787"],
    ["a legacy key with an address that is no URL: the default", { machineId: "m", apiKey: "k", serverUrl: "not a url" }, DEFAULT],
    ["a legacy key with another scheme: the default", { machineId: "m", apiKey: "k", serverUrl: "ftp://old.example" }, DEFAULT],
    ["a legacy key with user info: the default", { machineId: "m", apiKey: "k", serverUrl: "https://user:pw@old.example" }, DEFAULT],
    ["a legacy key without address: the default", { machineId: "m", apiKey: "k" }, DEFAULT],
    ["an enrolment with a device id: none", { machineId: "m", apiKey: "k", deviceId: "d", serverUrl: "https://x.example" }, null],
    ["an enrolment without key: none", { machineId: "m", serverUrl: "https://x.example" }, null],
  ])("%s", (_case, record, expected) => {
    expect(legacyIdentityOrigin(record, DEFAULT)).toBe(expected);
  });

  it("has none when neither address is usable", () => {
    expect(legacyIdentityOrigin({ machineId: "m", apiKey: "k", serverUrl: "ftp://x" }, "")).toBeNull();
  });
});

describe("backfillLegacyIdentity", () => {
  const enrolment = { machineId: "m-1", apiKey: "key-1", serverUrl: "http://127.0.0.1:8787" };
  const client = (value: unknown) => ({ get: vi.fn(async () => value) as never });

  it("answers the completed record, keeping machine id, key and the origin in use", async () => {
    const c = client(answer());
    await expect(backfillLegacyIdentity(c, enrolment)).resolves.toEqual({
      machineId: "m-1",
      deviceId: "d-1",
      tenantId: "t-1",
      deviceName: "Station 1",
      organizationName: "Dairy",
      apiKey: "key-1",
      serverUrl: "http://127.0.0.1:8787",
      lineId: "l-1",
      lineName: "Line 1",
    });
    expect(c.get).toHaveBeenCalledWith("/station/identity");
  });

  it("leaves line id and name out for a device without a line", async () => {
    const record = await backfillLegacyIdentity(client(answer({ line: null })), enrolment);
    expect(record).not.toHaveProperty("lineId");
    expect(record).not.toHaveProperty("lineName");
  });

  it.each([
    ["no key", { machineId: "m-1", serverUrl: "http://127.0.0.1:8787" }],
    ["an empty key", { ...enrolment, apiKey: "" }],
    ["no server URL", { machineId: "m-1", apiKey: "key-1" }],
    ["a device id already", { ...enrolment, deviceId: "d-0" }],
  ])("refuses an enrolment with %s before asking anything", async (_case, record) => {
    const c = client(answer());
    await expect(backfillLegacyIdentity(c, record)).rejects.toThrow(BACKFILL_PRECONDITION_FAILED);
    expect(c.get).not.toHaveBeenCalled();
  });

  it("passes a refusal of the server on unchanged", async () => {
    const refusal = new StationApiError(401, "Station credential revoked", "STATION_CREDENTIAL_REVOKED");
    const c = { get: vi.fn(async () => Promise.reject(refusal)) as never };
    await expect(backfillLegacyIdentity(c, enrolment)).rejects.toBe(refusal);
  });

  describe("over the API client, with answers as bytes", () => {
    afterEach(() => vi.unstubAllGlobals());
    const over = (body: BodyInit, type = "application/json") => {
      vi.stubGlobal("fetch", vi.fn(async () => new Response(body, { status: 200, headers: { "Content-Type": type } })));
      return backfillLegacyIdentity(createStationApiClient(enrolment), enrolment);
    };
    const bytes = (text: string, ...raw: number[]) => {
      const head = new TextEncoder().encode(text);
      return new Uint8Array([...head, ...raw, ...new TextEncoder().encode('","line":null,"name":"n","organizationName":"o","tenantId":"t"}}')]);
    };

    it.each([
      ["invalid UTF-8 in a text", () => over(bytes('{"device":{"id":"d', 0xc3, 0x28))],
      ["an overlong UTF-8 sequence", () => over(bytes('{"device":{"id":"d', 0xc0, 0xaf))],
      ["a body that is no JSON", () => over("<html>proxy error</html>", "text/html")],
      ["an empty body", () => over("")],
      ["a lone surrogate escape", () => over(JSON.stringify(answer()).replace('"d-1"', '"d\\ud800"'))],
      ["deeply nested JSON", () => over('{"device":' + "[".repeat(100_000) + "]".repeat(100_000) + "}")],
    ])("%s is an invalid identity answer", async (_case, run) => {
      await expect(run()).rejects.toThrow(INVALID_IDENTITY_RESPONSE);
    });
  });
});
