import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../src/index.js";
import { CHECK, DEVICE_A, DEVICE_B, INACTIVE_OPERATOR, KEY_A, KEY_B, KEY_NO_LINE, LINE_A, LINE_B, OPERATOR, OTHER_LINE, REPACK, inventorySeed } from "./inventoryFixtures.js";
import { checkManifest, checkResolved, checkTaskList } from "./inventoryWire.js";

let bo: Backoffice;

beforeAll(async () => {
  bo = await startBackoffice({ seed: inventorySeed(), pinIterations: 10_000 });
});
afterAll(() => bo.close());
afterEach(async () => {
  await bo.control.reset(inventorySeed());
});

async function call(method: string, path: string, body?: unknown, key = KEY_A): Promise<{ status: number; body: any }> {
  const res = await fetch(`${bo.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", "x-api-key": key },
    body: body === undefined ? undefined : body instanceof Uint8Array ? (body as unknown as string) : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? undefined : JSON.parse(text) };
}

const RESOLVE = "/station/inventory-tasks/resolve-barcode";
const join = (id: string, body: unknown, key = KEY_A) => call("POST", `/station/inventories/${id}/join`, body, key);
const invalidUtf8 = (json: string, marker: string) => {
  const bytes = Buffer.from(json, "utf8");
  const at = bytes.indexOf(Buffer.from(marker, "utf8"));
  return Buffer.concat([bytes.subarray(0, at), Buffer.from([0xff]), bytes.subarray(at + marker.length)]);
};

describe("GET /station/inventory-tasks", () => {
  it("lists the open inventories of the device's line by number, in the task record", async () => {
    const { status, body } = await call("GET", "/station/inventory-tasks");
    expect(status).toBe(200);
    expect(checkTaskList(body)).toEqual([
      {
        inventoryId: CHECK,
        inventoryNumber: "INV-A-1",
        productName: "Kefir 1% 900 g",
        productPrintName: "Kefir",
        mode: "check",
        lineId: LINE_A,
        lineName: "Line A",
        productionDateFrom: "2026-02-20",
        productionDateTo: "2026-03-01",
      },
      expect.objectContaining({ inventoryId: REPACK, mode: "repack" }),
    ]);
  });

  it("leaves out a closed inventory, and lists nothing for a device without a line", async () => {
    bo.control.inventories.close(CHECK);
    expect(checkTaskList((await call("GET", "/station/inventory-tasks")).body).map((t) => t.inventoryId)).toEqual([REPACK]);
    expect((await call("GET", "/station/inventory-tasks", undefined, KEY_NO_LINE)).body).toEqual({ items: [] });
    expect((await call("GET", "/station/inventory-tasks", undefined, "")).status).toBe(401);
  });
});

describe("POST /station/inventory-tasks/resolve-barcode", () => {
  it.each<[string, string, string, string | null, boolean]>([
    ["a task of the device's line", "INV-A-1-SHEET", KEY_A, LINE_A, false],
    ["a task of another line", "INV-B-1-SHEET", KEY_A, LINE_A, true],
    ["a task seen by a device without a line", "INV-A-2-SHEET", KEY_NO_LINE, null, true],
  ])("resolves %s with the device's line and the confirmation fact", async (_, barcode, key, lineId, confirm) => {
    const { status, body } = await call("POST", RESOLVE, { barcode }, key);
    expect(status).toBe(200);
    expect(checkResolved(body)).toMatchObject({ deviceLineId: lineId, requiresDifferentLineConfirmation: confirm });
  });

  it("answers 404 for a barcode of no task, or of a closed one", async () => {
    expect((await call("POST", RESOLVE, { barcode: "INV-A-1-SHEET " })).body.code).toBe("INVENTORY_TASK_NOT_FOUND");
    bo.control.inventories.close(OTHER_LINE);
    expect((await call("POST", RESOLVE, { barcode: "INV-B-1-SHEET" })).status).toBe(404);
  });

  it.each<[string, unknown]>([
    ["no barcode", {}],
    ["a barcode that is a number", { barcode: 17 }],
    ["an empty barcode", { barcode: "" }],
    ["a barcode of 4,097 characters", { barcode: "x".repeat(4097) }],
    ["an unknown member", { barcode: "INV-A-1-SHEET", line: LINE_B }],
    ["a list", ["INV-A-1-SHEET"]],
    ["a nesting 10,000 deep", `{"barcode":${"[".repeat(10_000)}${"]".repeat(10_000)}}`],
    ["invalid UTF-8", invalidUtf8(JSON.stringify({ barcode: "INV-A-1-SHEET\ufffd" }), "\ufffd")],
  ])("refuses %s with 400", async (_, body) => {
    expect((await call("POST", RESOLVE, body)).status).toBe(400);
  });
});

describe("POST /station/inventories/{id}/join", () => {
  it("records the device and operator and answers the manifest the bundle serves; a repeated join answers again", async () => {
    const first = await join(CHECK, { operatorId: OPERATOR, barcode: "INV-A-1-SHEET" });
    expect(first.status).toBe(200);
    checkManifest(first.body);
    expect(first.body).toEqual((await call("GET", `/station/inventories/${CHECK}/bundle/manifest`)).body);
    const again = await join(CHECK, { operatorId: OPERATOR });
    expect(again).toEqual(first);
    await join(CHECK, { operatorId: OPERATOR }, KEY_B);
    expect(bo.control.inventories.view(CHECK).joins).toMatchObject([
      { deviceId: DEVICE_A, operatorId: OPERATOR, barcode: "INV-A-1-SHEET", confirmDifferentLine: false },
      { deviceId: DEVICE_A, operatorId: OPERATOR, barcode: null },
      { deviceId: DEVICE_B, operatorId: OPERATOR },
    ]);
  });

  it("asks for the line confirmation for another line's task, and joins with it", async () => {
    const refused = await join(OTHER_LINE, { operatorId: OPERATOR, barcode: "INV-B-1-SHEET" });
    expect(refused).toMatchObject({ status: 409, body: { code: "INVENTORY_LINE_CONFIRMATION_REQUIRED" } });
    expect((await join(OTHER_LINE, { operatorId: OPERATOR, confirmDifferentLine: false })).status).toBe(409);
    const joined = await join(OTHER_LINE, { operatorId: OPERATOR, barcode: "INV-B-1-SHEET", confirmDifferentLine: true });
    expect(joined.status).toBe(200);
    expect(checkManifest(joined.body)).toMatchObject({ inventoryId: OTHER_LINE, lineId: LINE_B, lineName: "Line B" });
    expect(bo.control.inventories.view(OTHER_LINE).joins).toMatchObject([{ deviceId: DEVICE_A, confirmDifferentLine: true }]);
  });

  it.each<[string, () => void, unknown, number, string]>([
    ["another task's barcode", () => {}, { operatorId: OPERATOR, barcode: "INV-A-2-SHEET" }, 409, "INVENTORY_BARCODE_MISMATCH"],
    ["an inactive operator", () => {}, { operatorId: INACTIVE_OPERATOR }, 403, "INVENTORY_OPERATOR_UNAUTHORIZED"],
    ["an operator of no one", () => {}, { operatorId: "c0ffee00-0000-4000-8000-000000000000" }, 403, "INVENTORY_OPERATOR_UNAUTHORIZED"],
    ["a closed inventory", () => bo.control.inventories.close(CHECK), { operatorId: OPERATOR }, 409, "INVENTORY_CLOSED"],
  ])("refuses %s and records nothing", async (_, before, body, status, code) => {
    before();
    expect(await join(CHECK, body)).toMatchObject({ status, body: { code } });
    expect(bo.control.inventories.view(CHECK).joins).toEqual([]);
  });

  it.each<[string, unknown]>([
    ["no operator", { barcode: "INV-A-1-SHEET" }],
    ["an operator that is a number", { operatorId: 5 }],
    ["a confirmation that is a text", { operatorId: OPERATOR, confirmDifferentLine: "yes" }],
    ["an unknown member", { operatorId: OPERATOR, lineId: LINE_A }],
    ["a barcode of 4,097 characters", { operatorId: OPERATOR, barcode: "x".repeat(4097) }],
    ["a list", [OPERATOR]],
    ["invalid UTF-8", invalidUtf8(JSON.stringify({ operatorId: OPERATOR, barcode: "INV-A-1-SHEET\ufffd" }), "\ufffd")],
  ])("refuses %s with 400", async (_, body) => {
    expect((await join(CHECK, body)).status).toBe(400);
    expect(bo.control.inventories.view(CHECK).joins).toEqual([]);
  });

  it("answers 404 for an inventory of no one", async () => {
    expect((await join("c0ffee00-0000-4000-8000-000000000001", { operatorId: OPERATOR })).status).toBe(404);
  });
});
