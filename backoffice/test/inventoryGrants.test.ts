// Task grants for inventories: the frozen scope is the manifest the device
// was given with its snapshot id and both digests, and the grant names the
// inventory events and carries the inventory budget lines.
import { createHash } from "node:crypto";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { CHECK, INV_TENANT, KEY_A, KEY_B, OPERATOR, REPACK, inventorySeed } from "./inventoryFixtures.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: inventorySeed({ checkCodes: 40, checkBoxes: { count: 2, size: 5 } }), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(inventorySeed({ checkCodes: 40, checkBoxes: { count: 2, size: 5 } }));
});

async function call(method: string, path: string, body?: unknown, key = KEY_A): Promise<{ status: number; body: any }> {
  const res = await fetch(`${bo.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? undefined : JSON.parse(text) };
}
const grantRequest = (extra: Record<string, unknown>) => ({
  protocol: "offline-grants-v1",
  capability: "offline-grants-v1",
  requestId: "6f1c2b8e-3d4a-4f5b-9c6d-7e8f9a0b1c2d",
  ...extra,
});
const tasks = (taskId: unknown, key = KEY_A) => call("POST", "/station/grants/v1/tasks", grantRequest({ taskKind: "inventory", taskId }), key);
const payload = (token: string) => JSON.parse(Buffer.from(token.split(".")[1]!, "base64url").toString("utf8"));
const strict = () => bo.control.grantIssuer.setPolicy(INV_TENANT, { mode: "strict", revision: "policy-inv" });
const INVENTORY_EVENTS = ["inventory.scan.v1", "inventory.repack.v1", "inventory.box.close.v1", "inventory.close.v1"];

describe("inventory task grants", () => {
  it.each([
    ["a check inventory", CHECK],
    ["a repack inventory, with the device's SSCC block", REPACK],
  ])("freeze %s as the joined device was given it", async (_name, inventoryId) => {
    strict();
    expect((await tasks(inventoryId)).body).toEqual({ status: "denied", reason: "task_not_frozen" });
    const joined = await call("POST", `/station/inventories/${inventoryId}/join`, { operatorId: OPERATOR });
    expect(joined.status).toBe(200);
    const manifest = (await call("GET", `/station/inventories/${inventoryId}/bundle/manifest`)).body;
    expect(manifest).toEqual(joined.body);

    const { status, envelope } = (await tasks(inventoryId)).body;
    expect(status).toBe("issued");
    const [snapshot] = envelope.taskSnapshots;
    expect(snapshot).toMatchObject({ taskKind: "inventory", taskId: inventoryId });
    expect(createHash("sha256").update(snapshot.canonical, "utf8").digest("hex")).toBe(snapshot.snapshotDigest);
    expect(JSON.parse(snapshot.canonical)).toEqual({
      taskKind: "inventory",
      taskId: inventoryId,
      scope: { manifest, snapshotId: manifest.snapshotId, combinedDigest: manifest.combinedDigest, contentDigest: manifest.contentDigest },
    });
    const grant = payload(envelope.grants[0]);
    expect(grant).toMatchObject({ kindOfGrant: "task", taskKind: "inventory", taskId: inventoryId, snapshotDigest: snapshot.snapshotDigest });
    expect(grant.eventTypes).toEqual(INVENTORY_EVENTS);
    expect(grant.budget.map((l: { id: string }) => l.id).sort()).toEqual(
      [
        "inventory.box.close.v1:containers",
        "inventory.box.close.v1:events",
        "inventory.close.v1:events",
        "inventory.repack.v1:events",
        "inventory.repack.v1:units",
        "inventory.scan.v1:events",
        "inventory.scan.v1:units",
      ],
    );
    // The same request is answered with the same token.
    expect((await tasks(inventoryId)).body.envelope.grants).toEqual(envelope.grants);
  });

  it("carries only the inventory lines of a budget a test set", async () => {
    strict();
    bo.control.grantIssuer.setBudget([
      { id: "shift.scan.v1:units", unit: "unit", maximum: 7 },
      { id: "inventory.scan.v1:events", unit: "event", maximum: 100 },
      { id: "inventory.scan.v1:units", unit: "unit", maximum: 3 },
    ]);
    await call("POST", `/station/inventories/${CHECK}/join`, { operatorId: OPERATOR });
    const grant = payload((await tasks(CHECK)).body.envelope.grants[0]);
    expect(grant.budget).toEqual([
      { id: "inventory.scan.v1:events", unit: "event", maximum: 100 },
      { id: "inventory.scan.v1:units", unit: "unit", maximum: 3 },
    ]);
  });

  it("denies a device that did not join, a closed inventory and an id that is not text as not frozen", async () => {
    strict();
    await call("POST", `/station/inventories/${CHECK}/join`, { operatorId: OPERATOR });
    expect((await tasks(CHECK, KEY_B)).body).toEqual({ status: "denied", reason: "task_not_frozen" });
    expect((await tasks(7)).body).toEqual({ status: "denied", reason: "task_not_frozen" });
    bo.control.inventories.close(CHECK);
    expect((await tasks(CHECK)).body).toEqual({ status: "denied", reason: "task_not_frozen" });
  });
});
