// @vitest-environment node
import { describe, expect, it } from "vitest";
import { operator, PIN_HASH } from "../../../test/fixtures/store/roster/rosterFixtures";
import { pairingErrorFromBody } from "./errors";
import { ownerFromConfig, parseStationOwner, sameStationOwner, stationOwnerKey } from "./owner";
import { parseProvisioning } from "./provisioning";

const anna = operator("op-1", { name: "Anna", badgeHash: PIN_HASH });
const answer = () => ({
  device: { id: "d-1", name: "Station", tenantId: "t-1", organizationName: "Org", line: { id: "l-1", name: "Line 1" } },
  credential: { apiKey: "key", serverUrl: "https://mes.example/api" },
  operators: [anna],
});
const FENCE = { version: 1, executionId: "A1B2C3D4-0000-4000-8000-000000000001", credentialEpoch: 3, newWorkAllowedAt: 2000, serverTime: 1000 };
const PURPOSE = {
  version: 1,
  purpose: "replacement_evidence_recovery",
  operatorRoster: "preserve_sealed",
  executionId: "a1b2c3d4-0000-4000-8000-000000000001",
  intentId: "a1b2c3d4-0000-4000-8000-000000000002",
  credentialEpoch: 1,
  requestedAt: "2030-01-01T00:00:00Z",
  expiresAt: "2030-01-02T00:00:00.000Z",
};

type Answer = ReturnType<typeof answer>;

describe("parseProvisioning", () => {
  it("turns an answer into the provisioning to install", () => {
    expect(parseProvisioning(answer())).toEqual({
      deviceId: "d-1",
      deviceName: "Station",
      tenantId: "t-1",
      organizationName: "Org",
      lineId: "l-1",
      lineName: "Line 1",
      apiKey: "key",
      serverUrl: "https://mes.example/api",
      operators: [anna],
    });
    const noLine = parseProvisioning({ ...answer(), device: { ...answer().device, line: null } });
    expect(noLine).not.toHaveProperty("lineId");
    expect(noLine).not.toHaveProperty("lineName");
  });

  it("keeps a replacement boundary and an evidence purpose that pass their checks", () => {
    const p = parseProvisioning({ ...answer(), replacement: FENCE, recovery: PURPOSE });
    expect(p?.replacement).toEqual({ ...FENCE, executionId: FENCE.executionId.toLowerCase() });
    expect(p?.recovery).toEqual(PURPOSE);
  });

  const salt15 = `pbkdf2$sha256$100000$${btoa("x".repeat(15))}$${PIN_HASH.split("$")[4]}`;
  it.each<[string, (a: Answer) => unknown]>([
    ["not an object", () => [answer()]],
    ["null", () => null],
    ["an extra top-level member", (a) => ({ ...a, extra: 1 })],
    ["a version member", (a) => ({ ...a, version: 1 })],
    ["no operators", ({ operators: _, ...rest }) => rest],
    ["an extra device member", (a) => ({ ...a, device: { ...a.device, kind: "station" } })],
    ["an empty device name", (a) => ({ ...a, device: { ...a.device, name: "" } })],
    ["a line without a name", (a) => ({ ...a, device: { ...a.device, line: { id: "l-1" } } })],
    ["a line with an empty id", (a) => ({ ...a, device: { ...a.device, line: { id: "", name: "L" } } })],
    ["an empty key", (a) => ({ ...a, credential: { ...a.credential, apiKey: "" } })],
    ["a server URL with a user", (a) => ({ ...a, credential: { ...a.credential, serverUrl: "https://u:p@mes.example" } })],
    ["a server URL of another scheme", (a) => ({ ...a, credential: { ...a.credential, serverUrl: "ftp://mes.example" } })],
    ["a server URL that is not a URL", (a) => ({ ...a, credential: { ...a.credential, serverUrl: "mes.example" } })],
    ["an operator whose salt is 15 bytes", (a) => ({ ...a, operators: [{ ...anna, pinHash: salt15 }] })],
    ["an operator with 10,000,001 iterations", (a) => ({ ...a, operators: [{ ...anna, pinHash: PIN_HASH.replace("100000", "10000001") }] })],
    ["an operator with an extra member", (a) => ({ ...a, operators: [{ ...anna, pin: "1234" }] })],
    ["a boundary with a member too many", (a) => ({ ...a, replacement: { ...FENCE, extra: 1 } })],
    ["a boundary with epoch 0", (a) => ({ ...a, replacement: { ...FENCE, credentialEpoch: 0 } })],
    ["a null boundary", (a) => ({ ...a, replacement: null })],
    ["a purpose that expires when issued", (a) => ({ ...a, recovery: { ...PURPOSE, expiresAt: PURPOSE.requestedAt } })],
    ["a purpose with a local time", (a) => ({ ...a, recovery: { ...PURPOSE, requestedAt: "2030-01-01T00:00:00+03:00" } })],
  ])("refuses %s", (_, change) => {
    expect(parseProvisioning(change(answer()))).toBeNull();
  });
});

describe("pairingErrorFromBody", () => {
  it.each<[unknown, string]>([
    [{ code: "PAIR_RECOVERY_MISMATCH" }, "mismatch"],
    [{ code: "PAIR_INVALID", message: "x" }, "invalid"],
    [{ code: "PAIR_EXPIRED" }, "expired"],
    [{ code: "PAIR_LOCKED" }, "locked"],
    [{ code: "PAIR_RATE_LIMITED" }, "rate_limited"],
    [{ code: "toString" }, "invalid"],
    [{ code: "" }, "invalid"],
    [{ message: "no code" }, "unavailable"],
    [{ code: null }, "unavailable"],
    [null, "unavailable"],
    ["PAIR_LOCKED", "unavailable"],
  ])("maps %j to %s", (body, expected) => {
    expect(pairingErrorFromBody(body)).toBe(expected);
  });
});

describe("StationOwner", () => {
  const record = { machineId: "m", serverUrl: "HTTPS://Mes.Example:443/api/", tenantId: "t-1", deviceId: "d-1" };

  it("is built from an enrolment with server, tenant and device, and keyed by its JSON text in fixed order", () => {
    const owner = ownerFromConfig(record)!;
    expect(stationOwnerKey(owner)).toBe('{"serverOrigin":"https://mes.example","tenantId":"t-1","deviceId":"d-1","kind":"station"}');
    const reordered = { kind: "station", deviceId: "d-1", tenantId: "t-1", serverOrigin: "https://mes.example" } as const;
    expect(stationOwnerKey(reordered)).toBe(stationOwnerKey(owner));
    expect(sameStationOwner(owner, parseStationOwner(JSON.parse(stationOwnerKey(owner))))).toBe(true);
    expect(sameStationOwner(owner, { ...owner, deviceId: "d-2" })).toBe(false);
    expect(sameStationOwner(owner, null)).toBe(false);
  });

  it.each([["serverUrl"], ["tenantId"], ["deviceId"]])("is missing without %s", (member) => {
    expect(ownerFromConfig({ ...record, [member]: undefined })).toBeNull();
    expect(ownerFromConfig({ ...record, [member]: "" })).toBeNull();
  });

  it("refuses outside owners that are not exactly the four members in normal form", () => {
    const good = { serverOrigin: "https://mes.example", tenantId: "t", deviceId: "d", kind: "station" };
    expect(parseStationOwner(good)).toEqual(good);
    for (const bad of [{ ...good, extra: 1 }, { ...good, kind: "handheld" }, { ...good, serverOrigin: "https://mes.example/" }, [good], "x"]) {
      expect(parseStationOwner(bad)).toBeNull();
    }
  });
});
