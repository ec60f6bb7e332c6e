import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { API_KEY, DEVICE, OTHER_KEY, TENANT, testSeed } from "./fixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: testSeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(testSeed());
});

const request = (extra: Record<string, unknown> = {}) => ({
  protocol: "offline-grants-v1",
  capability: "offline-grants-v1",
  requestId: "6f1c2b8e-3d4a-4f5b-9c6d-7e8f9a0b1c2d",
  ...extra,
});
const post = async (path: string, body: unknown, key = API_KEY) => {
  const res = await fetch(`${bo.url}/station/grants/v1/${path}`, {
    method: "POST",
    headers: { "x-api-key": key },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, body: (await res.json()) as any };
};
const payload = (token: string) => JSON.parse(Buffer.from(token.split(".")[1]!, "base64url").toString("utf8"));
const strict = () => bo.control.grantIssuer.setPolicy(TENANT, { mode: "strict", revision: "policy-7" });

describe("grant configuration", () => {
  it("names the owner with epoch 1, observe without a policy, and the keyset of this origin", async () => {
    const { status, body } = await post("configuration", request());
    expect(status).toBe(200);
    expect(body).toMatchObject({
      protocol: "offline-grants-v1",
      owner: { tenantId: TENANT, deviceId: DEVICE, kind: "station", credentialEpoch: 1 },
      mode: "observe",
      policyRevision: null,
      keyset: { origin: new URL(bo.url).origin },
    });
    expect(body.serverTime).toBe(Math.trunc(body.serverTime));
  });

  it("raises the epoch with each recovery pairing", async () => {
    for (const code of ["55556666", "55557777"]) {
      bo.control.issuePairingCode({ code, tenantId: TENANT, deviceId: DEVICE });
      const res = await fetch(`${bo.url}/station/pair/recovery`, {
        method: "POST",
        body: JSON.stringify({ version: 1, code, expected: { tenantId: TENANT, deviceId: DEVICE, kind: "station" } }),
      });
      expect(res.status).toBe(200);
    }
    expect(bo.control.grantIssuer.epochOf(DEVICE)).toBe(3);
  });

  it.each([
    ["no body", ""],
    ["text that is not JSON", "{"],
    ["another protocol", request({ protocol: "offline-grants-v2" })],
    ["a request id that is not text", request({ requestId: 5 })],
    ["an array", [request()]],
  ])("refuses %s with 400", async (_name, body) => {
    for (const path of ["configuration", "device", "tasks"]) {
      expect((await post(path, body)).status).toBe(400);
    }
  });
});

describe("device and task grants", () => {
  it("denies with policy_not_configured while the tenant has no policy", async () => {
    expect((await post("device", request())).body).toEqual({ status: "denied", reason: "policy_not_configured" });
    expect((await post("tasks", request({ taskKind: "shift", taskId: "s-active" }))).body).toEqual({ status: "denied", reason: "policy_not_configured" });
  });

  it("issues the same token for a repeated request and a new one once the window changes", async () => {
    strict();
    const first = (await post("device", request())).body;
    expect(first.envelope).toMatchObject({ mode: "strict", taskSnapshots: [], owner: { deviceId: DEVICE, credentialEpoch: 1 } });
    const again = (await post("device", request())).body;
    expect(again.envelope.grants).toEqual(first.envelope.grants);
    bo.control.grantIssuer.setWindows({ device: { startOffsetMs: -1000, lengthMs: 60_000 } });
    const changed = (await post("device", request())).body.envelope.grants[0];
    expect(payload(changed).grantId).not.toBe(payload(first.envelope.grants[0]).grantId);
    expect(payload(changed).startNotAfter - payload(changed).notBefore).toBe(60_000);
  });

  it("freezes a task snapshot whose digest is that of its canonical text and whose grant names it", async () => {
    strict();
    bo.control.grantIssuer.setBudget([{ id: "shift.scan.v1:units", unit: "unit", maximum: 3 }]);
    const { envelope } = (await post("tasks", request({ taskKind: "shift", taskId: "s-active" }))).body;
    const [snapshot] = envelope.taskSnapshots;
    expect(createHash("sha256").update(snapshot.canonical).digest("hex")).toBe(snapshot.snapshotDigest);
    const canonical = JSON.parse(snapshot.canonical);
    expect(canonical).toMatchObject({ taskKind: "shift", taskId: "s-active", scope: { shift: { id: "s-active", createdFrom: "admin" } } });
    const grant = payload(envelope.grants[0]);
    expect(grant).toMatchObject({ kindOfGrant: "task", taskId: "s-active", snapshotDigest: snapshot.snapshotDigest, budget: [{ maximum: 3 }] });
  });

  it("denies a task that is not active or not the tenant's as not frozen", async () => {
    strict();
    for (const taskId of ["s-planned", "nobody", 7]) {
      expect((await post("tasks", request({ taskKind: "shift", taskId }))).body).toEqual({ status: "denied", reason: "task_not_frozen" });
    }
  });

  it("spoils only the next answer", async () => {
    strict();
    bo.control.grantIssuer.spoilNextAnswer({ forge: { payload: { deviceId: "device-2" } } });
    expect(payload((await post("device", request())).body.envelope.grants[0]).deviceId).toBe("device-2");
    expect(payload((await post("device", request())).body.envelope.grants[0]).deviceId).toBe(DEVICE);
  });
});

describe("readiness", () => {
  const report = (installed: unknown = { mode: "strict", policyRevision: "policy-7", keysetRevision: "r1", verifiedGrantId: null }) => ({
    protocol: "offline-grants-v1",
    capability: "offline-grants-readiness-v1",
    requestId: "6f1c2b8e-3d4a-4f5b-9c6d-7e8f9a0b1c2d",
    clientBuild: "station:1.0.0",
    storageRevision: 1,
    installed,
  });

  it("acknowledges a report with its request id and keeps it", async () => {
    strict();
    const { status, body } = await post("readiness", report(), OTHER_KEY);
    expect(status).toBe(200);
    expect(body).toMatchObject({ requestId: report().requestId, accepted: true, matchesCurrentConfiguration: true, verifiedGrantMatched: false });
    expect(bo.control.grantIssuer.readiness).toHaveLength(1);
  });

  it("answers scripted failures first, then acknowledges", async () => {
    bo.control.grantIssuer.failNextReadiness([500]);
    expect((await post("readiness", report())).status).toBe(500);
    expect((await post("readiness", report())).status).toBe(200);
  });

  it.each([["no installed state", report(null)], ["another capability", { ...report(), capability: "x" }], ["a number", 5]])(
    "refuses %s with 400",
    async (_name, body) => {
      expect((await post("readiness", body)).status).toBe(400);
    },
  );
});
