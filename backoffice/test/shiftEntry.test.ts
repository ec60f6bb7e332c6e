import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ENTRY_LEASE_MS, SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../src/index.js";
import { API_KEY, DEVICE, LINE, OTHER_DEVICE, OTHER_KEY, TENANT } from "./fixtures.js";

const W = SHIFT_WORLD;

function seed(): SeedData {
  return {
    tenants: [{ id: TENANT, organizationName: "Test Org" }],
    lines: [{ id: LINE, tenantId: TENANT, name: "Line A" }],
    devices: [
      { id: DEVICE, tenantId: TENANT, name: "Station 1", lineId: LINE, apiKey: API_KEY },
      { id: OTHER_DEVICE, tenantId: TENANT, name: "Station 2", lineId: LINE, apiKey: OTHER_KEY },
    ],
    ...shiftWorld({ tenantId: TENANT, lineId: LINE }, "2026-12-16"),
  };
}

let bo: Backoffice;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000, now: "2026-12-16T08:00:00.000Z" });
});
afterAll(() => bo.close());
afterEach(async () => {
  bo.control.setTime("2026-12-16T08:00:00.000Z");
  await bo.control.reset(seed());
});

async function post(path: string, body: unknown, key = API_KEY): Promise<{ status: number; body: any }> {
  const res = await fetch(`${bo.url}${path}`, {
    method: "POST",
    headers: { "x-api-key": key, "content-type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

const control = async (path: string, body: unknown) => {
  const res = await fetch(`${bo.url}/__control${path}`, {
    method: "POST",
    headers: { "x-control-token": bo.controlToken, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
};

describe("open and enter", () => {
  it("opens a planned shift: it becomes active, this station holds the lease at epoch 1", async () => {
    bo.control.setTime("2026-12-16T08:00:00.000Z", { frozen: true });
    const { status, body } = await post(`/shifts/${W.shifts.validation}/open`, { entryMethod: "list" });
    expect(status).toBe(200);
    expect(body).toMatchObject({ id: W.shifts.validation, status: "active", mode: "validation", entryMethod: "list" });
    expect(body.entryLease).toMatchObject({ deviceId: DEVICE, epoch: 1 });
    expect(bo.control.state.shifts.get(W.shifts.validation)?.openedAt).toBe("2026-12-16T08:00:00.000Z");
  });

  it("raises the epoch on every entry by the holder", async () => {
    const first = await post(`/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "task_barcode" });
    const second = await post(`/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "list" });
    expect([first.body.entryLease.epoch, second.body.entryLease.epoch]).toEqual([1, 2]);
    expect(bo.control.shiftEntry.entry(W.shifts.aggregation)).toMatchObject({ epoch: 2, lease: { deviceId: DEVICE } });
  });

  it("refuses a second station's entry while the lease is held, and lets it in once the lease ran out", async () => {
    await post(`/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "list" });
    const refused = await post(`/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "list" }, OTHER_KEY);
    expect(refused).toEqual({ status: 403, body: { message: "The shift is being worked on another station.", code: "SHIFT_ENTRY_HELD" } });
    const openRefused = await post(`/shifts/${W.shifts.aggregation}/open`, {}, OTHER_KEY);
    expect(openRefused.status).toBe(403);

    bo.control.advanceTime(ENTRY_LEASE_MS + 1);
    const later = await post(`/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "list" }, OTHER_KEY);
    expect(later.status).toBe(200);
    expect(later.body.entryLease).toMatchObject({ deviceId: OTHER_DEVICE, epoch: 2 });
  });

  it("lets a second station in after the back office released the entry", async () => {
    await post(`/shifts/${W.shifts.aggregation}/enter`, {});
    expect((await control("/shifts/release-entry", { shiftId: W.shifts.aggregation })).status).toBe(200);
    expect((await post(`/shifts/${W.shifts.aggregation}/enter`, {}, OTHER_KEY)).status).toBe(200);
  });

  it("refuses entry to a shift the back office closed, with no code", async () => {
    await post(`/shifts/${W.shifts.aggregation}/enter`, {});
    expect(await control("/shifts/close", { shiftId: W.shifts.aggregation })).toEqual({ status: 200, body: { ok: true } });
    for (const route of ["enter", "open"]) {
      expect(await post(`/shifts/${W.shifts.aggregation}/${route}`, {})).toEqual({ status: 409, body: { message: "This shift is closed." } });
    }
    expect((await control("/shifts/entry", { shiftId: W.shifts.aggregation })).body).toEqual({ epoch: 1, lease: null });
  });

  it("refuses to enter a shift that was never opened", async () => {
    const { status, body } = await post(`/shifts/${W.shifts.validation}/enter`, {});
    expect(status).toBe(409);
    expect(body.code).toBe("SHIFT_NOT_OPEN");
  });

  it.each([
    ["an unknown shift", "/shifts/nope/enter", {}, API_KEY, 404],
    ["no key", `/shifts/${W.shifts.aggregation}/enter`, {}, "wrong-key", 401],
    ["an unknown entry method", `/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "guess" }, API_KEY, 400],
    ["an entry method of the wrong type", `/shifts/${W.shifts.aggregation}/enter`, { entryMethod: ["list"] }, API_KEY, 400],
    ["a body that is an array", `/shifts/${W.shifts.aggregation}/open`, [1, 2], API_KEY, 400],
    ["a body that is not JSON", `/shifts/${W.shifts.aggregation}/open`, "{\"entryMethod\":", API_KEY, 400],
    ["a deeply nested body", `/shifts/${W.shifts.aggregation}/open`, "[".repeat(5000) + "]".repeat(5000), API_KEY, 400],
    ["an id with an encoded slash", `/shifts/${encodeURIComponent("a/b")}/enter`, {}, API_KEY, 404],
  ])("refuses %s", async (_name, path, body, key, status) => {
    expect((await post(path, body, key)).status).toBe(status);
  });

  it("control calls name an unknown shift as an error", async () => {
    expect((await control("/shifts/close", { shiftId: "nope" })).status).toBe(400);
    expect((await control("/shifts/close", { shiftId: 42 })).status).toBe(400);
  });
});
