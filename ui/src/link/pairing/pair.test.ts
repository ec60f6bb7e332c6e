// @vitest-environment node
// Redeeming codes at the real back-office test server on loopback.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { catalogues } from "../../foundation/texts";
import { PAIRING_ERRORS, pairingErrorTextKey, type PairingError } from "./errors";
import { pairRecoveredStation, pairStation, type PairingOutcome } from "./pair";
import { CODE, LINE, LINE_NAME, ORGANISATION, OTHER_STATION, pairingSeed, STATION, TENANT } from "../../../test/fixtures/link/pairing/pairingFixtures";
import type { StationOwner } from "./owner";

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: pairingSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  bo.control.dropHung();
  await bo.control.reset(pairingSeed());
});

const errorOf = (outcome: PairingOutcome): PairingError | "ok" => (outcome.ok ? "ok" : outcome.error);
const pairCalls = () => bo.control.requests({ method: "POST", path: "/station/pair" });
const owner = (): StationOwner => ({ serverOrigin: new URL(bo.url).origin, tenantId: TENANT, deviceId: STATION, kind: "station" });

// A server that answers every request with the same raw bytes.
async function rawServer(status: number, body: Buffer | string, type = "application/json"): Promise<{ url: string; server: Server }> {
  const server = createServer((_req, res) => res.writeHead(status, { "content-type": type }).end(body));
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, server };
}

describe("pairStation", () => {
  it("redeems the seeded code into a provisioning with identity, key, server and roster", async () => {
    const outcome = await pairStation(bo.url, CODE);
    if (!outcome.ok) throw new Error(`refused: ${outcome.error}`);
    const p = outcome.provisioning;
    expect(p).toMatchObject({ tenantId: TENANT, organizationName: ORGANISATION, lineId: LINE, lineName: LINE_NAME, serverUrl: bo.url });
    expect(p.apiKey).not.toBe("");
    expect(p.operators.map((o) => [o.login, o.active, o.badgeHash !== null])).toEqual([
      ["001", true, true],
      ["002", false, false],
    ]);
    expect(pairCalls()[0]!.body).toBe(JSON.stringify({ code: CODE }));
  });

  it.each([["1234567"], ["123456789"], ["4091827a"], [""], [" 40918273"]])("refuses %j without a request", async (code) => {
    expect(errorOf(await pairStation(bo.url, code))).toBe("invalid");
    expect(pairCalls()).toEqual([]);
  });

  it.each<[string, () => void, PairingError]>([
    ["an unknown code", () => {}, "invalid"],
    ["an expired code", () => bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, expiresAt: 0 }), "expired"],
    ["a locked code", () => bo.control.issuePairingCode({ code: "11112222", tenantId: TENANT, locked: true }), "locked"],
  ])("maps %s", async (_, arrange, expected) => {
    arrange();
    expect(errorOf(await pairStation(bo.url, "11112222"))).toBe(expected);
  });

  it("is rate limited after repeated wrong codes, and then refuses the right code too", async () => {
    const wrong = ["00000001", "00000002", "00000003", "00000004", "00000005"];
    for (const code of wrong) expect(errorOf(await pairStation(bo.url, code))).toBe("invalid");
    expect(errorOf(await pairStation(bo.url, CODE))).toBe("rate_limited");
  });

  it.each<[string, Parameters<Backoffice["control"]["fault"]>[0], PairingError]>([
    ["an HTML 502 of a proxy", { path: "/station/pair", status: 502, html: true }, "unavailable"],
    ["a refusal with an unknown code", { path: "/station/pair", status: 400, body: { code: "PAIR_SOMETHING_NEW" } }, "invalid"],
    ["a refusal whose code is not a text", { path: "/station/pair", status: 400, body: { code: 7 } }, "unavailable"],
    ["a refusal that is a JSON array", { path: "/station/pair", status: 400, body: [{ code: "PAIR_LOCKED" }] }, "unavailable"],
    ["a success that does not parse", { path: "/station/pair", status: 200, malformed: true }, "invalid_response"],
    ["a dropped connection", { path: "/station/pair", drop: "before" }, "unavailable"],
  ])("answers %s", async (_, fault, expected) => {
    bo.control.fault(fault);
    expect(errorOf(await pairStation(bo.url, CODE))).toBe(expected);
  });

  it("refuses a success answer with an extra top-level member or a version", async () => {
    const real = await pairStation(bo.url, CODE);
    if (!real.ok) throw new Error("seeded code refused");
    const answer = {
      device: { id: STATION, name: "n", tenantId: TENANT, organizationName: "o", line: null },
      credential: { apiKey: "k", serverUrl: bo.url },
      operators: [],
    };
    for (const extra of [{ extra: true }, { version: 1 }]) {
      bo.control.fault({ path: "/station/pair", status: 200, body: { ...answer, ...extra }, times: 1 });
      expect(errorOf(await pairStation(bo.url, CODE))).toBe("invalid_response");
    }
    bo.control.fault({ path: "/station/pair", status: 200, body: answer, times: 1 });
    expect(errorOf(await pairStation(bo.url, CODE))).toBe("ok");
  });

  it("answers unavailable when nothing listens, when aborted and when the server stalls past the time-out", async () => {
    const { url, server } = await rawServer(200, "{}");
    await new Promise((done) => server.close(done));
    expect(errorOf(await pairStation(url, CODE))).toBe("unavailable");

    const aborted = new AbortController();
    aborted.abort();
    expect(errorOf(await pairStation(bo.url, CODE, aborted.signal))).toBe("unavailable");

    bo.control.fault({ path: "/station/pair", hang: true });
    const waiting = pairStation(bo.url, CODE, undefined, { timeoutMs: 1000 });
    await bo.control.waitForRequest({ path: "/station/pair", outcome: "hung" });
    expect(errorOf(await waiting)).toBe("unavailable");
  });

  it.each<[string, Buffer | string, number]>([
    ["invalid UTF-8", Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d]), 200],
    ["deeply nested arrays", "[".repeat(100_000) + "]".repeat(100_000), 200],
    ["a body larger than any answer", Buffer.alloc(9 * 1024 * 1024, 0x20), 200],
    ["a wrongly typed answer", JSON.stringify({ device: "station", credential: [], operators: {} }), 200],
    ["a refusal of invalid UTF-8", Buffer.from([0xc3, 0x28]), 400],
  ])("meets hostile answers (%s) with a clear error", async (_, body, status) => {
    const { url, server } = await rawServer(status, body);
    try {
      expect(errorOf(await pairStation(url, CODE))).toBe(status === 200 ? "invalid_response" : "unavailable");
    } finally {
      await new Promise((done) => server.close(done));
    }
  });

  it.each<[PairingError, string]>([
    ["invalid", "This pairing code is not valid."],
    ["expired", "This pairing code has expired."],
    ["locked", "This pairing code is locked."],
    ["rate_limited", "Too many pairing attempts. Try again later."],
    ["unavailable", "The station could not reach the server. Check the connection and try again."],
    ["invalid_response", "The server returned an invalid pairing response."],
    ["setup_required", "Station API setup is required before pairing."],
    ["service", "Could not connect. Check the URL and key."],
    ["mismatch", "The code belongs to another device, organization or server. Saved data remains protected."],
    ["update_required", "Update the server to restore this device. Saved data remains protected."],
    ["owner_unresolved", "The owner of saved data could not be confirmed. Contact support; connecting another device cannot restore it."],
  ])("shows %s with its text", (error, english) => {
    expect(catalogues.en.enroll.errors[error]).toBe(english);
    expect(PAIRING_ERRORS).toContain(error);
    expect(pairingErrorTextKey(error)).toBe(`enroll.errors.${error}`);
  });
});

describe("pairRecoveredStation", () => {
  const recoveryCalls = () => bo.control.requests({ method: "POST", path: "/station/pair/recovery" });

  it("gives the saved owner its identity back under a fresh key", async () => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, deviceId: STATION });
    const outcome = await pairRecoveredStation(bo.url, "55556666", owner());
    if (!outcome.ok) throw new Error(`refused: ${outcome.error}`);
    expect(outcome.provisioning).toMatchObject({ deviceId: STATION, deviceName: "Station 7", tenantId: TENANT, lineName: LINE_NAME });
    expect(JSON.parse(recoveryCalls()[0]!.body)).toEqual({
      version: 1,
      code: "55556666",
      expected: { tenantId: TENANT, deviceId: STATION, kind: "station" },
    });
  });

  it("shows mismatch for a code of another device", async () => {
    bo.control.issuePairingCode({ code: "55556666", tenantId: TENANT, deviceId: OTHER_STATION });
    expect(errorOf(await pairRecoveredStation(bo.url, "55556666", owner()))).toBe("mismatch");
  });

  it("never sends a code to a server other than the owner's", async () => {
    const elsewhere = { ...owner(), serverOrigin: "https://mes.example" };
    expect(errorOf(await pairRecoveredStation(bo.url, "55556666", elsewhere))).toBe("mismatch");
    expect(errorOf(await pairRecoveredStation(bo.url, "5555666", owner()))).toBe("invalid");
    expect(recoveryCalls()).toEqual([]);
  });

  it.each([404, 405])("asks for a server update when recovery is answered %i", async (status) => {
    bo.control.fault({ path: "/station/pair/recovery", status, body: { code: "PAIR_INVALID" } });
    expect(errorOf(await pairRecoveredStation(bo.url, "55556666", owner()))).toBe("update_required");
  });

  it.each<[string, (answer: Record<string, any>) => unknown, PairingError | "ok"]>([
    ["the answer as sent", (a) => a, "ok"],
    ["no version", ({ version: _, ...rest }) => rest, "invalid_response"],
    ["version 2", (a) => ({ ...a, version: 2 }), "invalid_response"],
    ["an unknown member inside the device", (a) => ({ ...a, device: { ...a.device, extra: 1 } }), "invalid_response"],
    ["a device id that is not a UUID", (a) => ({ ...a, device: { ...a.device, id: "device-7" } }), "invalid_response"],
    ["a handheld", (a) => ({ ...a, device: { ...a.device, kind: "handheld" } }), "mismatch"],
    ["another tenant", (a) => ({ ...a, device: { ...a.device, tenantId: "t-other" } }), "mismatch"],
    ["another server URL", (a) => ({ ...a, credential: { ...a.credential, serverUrl: "https://mes.example" } }), "mismatch"],
  ])("checks the recovery answer: %s", async (_, change, expected) => {
    const answer = {
      version: 1,
      device: { id: STATION, name: "Station 7", kind: "station", tenantId: TENANT, organizationName: ORGANISATION, line: { id: LINE, name: LINE_NAME } },
      credential: { apiKey: "fresh", serverUrl: bo.url },
      operators: [],
    };
    bo.control.fault({ path: "/station/pair/recovery", status: 200, body: change(answer) });
    expect(errorOf(await pairRecoveredStation(bo.url, "55556666", owner()))).toBe(expected);
  });
});
