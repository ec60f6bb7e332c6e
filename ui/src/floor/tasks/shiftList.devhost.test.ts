// @vitest-environment node
// The shift list and shift entry against the test server and the station's
// real database: statuses, local closures, open and rejoin, and which
// failures of a rejoin count as being offline.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SHIFT_WORLD, shiftWorld, startBackoffice, type Backoffice, type SeedData } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient, StationApiError } from "../../link/api";
import { createCredentialGeneration } from "../../link/credentialGeneration";
import { downloadShiftBundle } from "../../link/shiftBundle/download";
import { applyMigrations } from "../../store/migrations";
import { createStationDb, type StationDb } from "../../store/station-db";
import {
  markServerClosed,
  mergeLocalClosures,
  openOrEnterShift,
  parseShiftList,
  readLocalClosures,
  readRejoinableShifts,
  resolveShiftBarcode,
  shownShifts,
  SHIFT_CLOSED_MESSAGE,
  type ShiftSummary,
} from "./shiftList";

connectedDevhost();

const W = SHIFT_WORLD;
const KEY = "device-key-1";
const OTHER_KEY = "device-key-2";
const seed = (): SeedData => ({
  tenants: [{ id: "t-1", organizationName: "Org" }],
  lines: [{ id: "line-1", tenantId: "t-1", name: "Line 1" }],
  devices: [
    { id: "device-1", tenantId: "t-1", name: "Station", lineId: "line-1", apiKey: KEY },
    { id: "device-2", tenantId: "t-1", name: "Station 2", lineId: "line-1", apiKey: OTHER_KEY },
  ],
  ...shiftWorld({ tenantId: "t-1", lineId: "line-1" }, "2026-12-16"),
});

let bo: Backoffice;
let db: StationDb;
beforeAll(async () => {
  bo = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await db.run("DELETE FROM shift_close_outbox");
  await db.run("DELETE FROM shift_mirror");
  await bo.control.reset(seed());
  bo.control.clearFaults();
  bo.control.clearRequests();
});

// A short time-out, since one case lets the server hang; the other calls answer at once.
const client = (key = KEY, url = bo.url) => createStationApiClient({ machineId: "m-1", serverUrl: url, apiKey: key }, { timeoutMs: 5_000 });
const list = async () => parseShiftList(await client().get("/shifts"));
const listed = async (id: string) => (await list()).find((s) => s.id === id)!;

const closure = (shiftId: string, state: string) =>
  db.run(
    "INSERT INTO shift_close_outbox (event_id, shift_id, device_id, product_id, product_name, actual_qty, closed_box_count, closed_at, state) VALUES (?, ?, 'device-1', 'p', 'P', 1, 0, '2026-12-16T10:00:00Z', ?)",
    [`e-${shiftId}`, shiftId, state],
  );

describe("the list", () => {
  it("shows the seeded shifts with their statuses", async () => {
    const items = await list();
    expect(Object.fromEntries(items.map((s) => [s.id, s.status]))).toEqual({
      [W.shifts.aggregationWithPallets]: "planned",
      [W.shifts.aggregation]: "active",
      [W.shifts.validation]: "planned",
    });
  });

  it("shows a shift closed here as closing while its closure waits, and hides it once delivered", async () => {
    const items = await list();
    await closure(W.shifts.aggregation, "pending");
    let merged = mergeLocalClosures(items, await readLocalClosures(db, items.map((s) => s.id)));
    expect(merged.find((s) => s.id === W.shifts.aggregation)?.status).toBe("closing");
    await db.run("UPDATE shift_close_outbox SET state = 'acknowledged'");
    merged = mergeLocalClosures(items, await readLocalClosures(db, items.map((s) => s.id)));
    expect(shownShifts(merged).map((s) => s.id)).not.toContain(W.shifts.aggregation);
  });

  it("marks a shift the server closed as closed in the mirror", async () => {
    expect(await downloadShiftBundle(client(), db, W.shifts.aggregation, createCredentialGeneration(KEY))).toBe(true);
    bo.control.shiftEntry.close(W.shifts.aggregation);
    await markServerClosed(db, await list());
    expect(await db.all("SELECT status FROM shift_mirror WHERE id = ?", [W.shifts.aggregation])).toEqual([{ status: "closed" }]);
    expect((await readLocalClosures(db, [W.shifts.aggregation])).get(W.shifts.aggregation)).toBe("closed");
  });

  it("resolves a scanned form against the list; a closed shift's form is refused", async () => {
    const items = await list();
    const form = (id: string) => `  dorvane:shift:v1:${id.toUpperCase()}\n`;
    expect(resolveShiftBarcode(form(W.shifts.aggregation), items)).toMatchObject({ kind: "select", shift: { id: W.shifts.aggregation } });
    bo.control.shiftEntry.close(W.shifts.aggregation);
    expect(resolveShiftBarcode(form(W.shifts.aggregation), await list())).toEqual({ kind: "message", key: "shifts.barcodeClosed" });
  });
});

describe("open and rejoin", () => {
  it("opens a planned shift and rejoins an active one", async () => {
    const opened = await openOrEnterShift(client(), await listed(W.shifts.validation), "list");
    expect(opened).toMatchObject({ offline: false, shift: { id: W.shifts.validation, status: "active" } });
    const rejoined = await openOrEnterShift(client(), await listed(W.shifts.aggregation), "task_barcode");
    expect(rejoined.offline).toBe(false);
    const sent = bo.control.requests({ method: "POST" }).map((r) => [r.path, JSON.parse(r.body || "{}")]);
    expect(sent).toEqual([
      [`/shifts/${W.shifts.validation}/open`, { entryMethod: "list" }],
      [`/shifts/${W.shifts.aggregation}/enter`, { entryMethod: "task_barcode" }],
    ]);
  });

  it.each([
    ["the server is down", { drop: "before" as const }],
    ["the server answers 503", { status: 503, body: { message: "maintenance" } }],
    ["the server answers 500", { status: 500 }],
  ])("rejoins offline with the listed shift when %s", async (_name, fault) => {
    const shift = await listed(W.shifts.aggregation);
    bo.control.fault({ method: "POST", path: "/shifts/:id/enter", ...fault });
    expect(await openOrEnterShift(client(), shift, "list")).toEqual({ shift, offline: true });
  });

  it("rejoins offline when no server listens at all", async () => {
    const shift = await listed(W.shifts.aggregation);
    const gone = await startBackoffice({ seed: seed(), pinIterations: 10_000 });
    const url = gone.url;
    await gone.close();
    expect(await openOrEnterShift(client(KEY, url), shift, "list")).toEqual({ shift, offline: true });
  });

  it("shows another station's hold on the shift as the server's refusal", async () => {
    const shift = await listed(W.shifts.aggregation);
    await openOrEnterShift(client(OTHER_KEY), shift, "list");
    const refusal = await openOrEnterShift(client(), shift, "list").catch((e: unknown) => e);
    expect(refusal).toBeInstanceOf(StationApiError);
    expect(refusal).toMatchObject({ status: 403, message: "The shift is being worked on another station." });
  });

  it.each([
    ["404", { status: 404, body: { message: "Shift not found", code: "SHIFT_NOT_FOUND" } }, 404, "Shift not found"],
    ["401", { status: 401, body: { message: "Unauthorized" } }, 401, "Unauthorized"],
    ["409 update required", { status: 409, body: { message: "Update the station", code: "STATION_UPDATE_REQUIRED" } }, 409, "Update the station"],
  ])("takes a %s as a refusal, not as being offline", async (_name, fault, status, message) => {
    const shift = await listed(W.shifts.aggregation);
    bo.control.fault({ method: "POST", path: "/shifts/:id/enter", ...fault });
    await expect(openOrEnterShift(client(), shift, "list")).rejects.toMatchObject({ status, message });
  });

  it("reports a shift closed in the back office as closed", async () => {
    const shift = await listed(W.shifts.aggregation);
    bo.control.shiftEntry.close(W.shifts.aggregation);
    await expect(openOrEnterShift(client(), shift, "list")).rejects.toMatchObject({ status: 409, message: SHIFT_CLOSED_MESSAGE });
  });

  it.each([
    ["an answer for another shift", { id: "someone-else", mode: "aggregation", status: "active" }],
    ["an answer without an id", { mode: "aggregation", status: "active" }],
    ["an answer that is a list", [1, 2, 3]],
  ])("refuses %s", async (_name, body) => {
    const shift: ShiftSummary = await listed(W.shifts.validation);
    bo.control.fault({ method: "POST", path: "/shifts/:id/open", status: 200, body });
    await expect(openOrEnterShift(client(), shift, "list")).rejects.toThrow("Invalid shift entry response");
  });
});

describe("the shifts offered while the list cannot load", () => {
  const mirror = (id: string, status: string, number: unknown = "N-1") =>
    db.run("INSERT INTO shift_mirror (id, status, mode, product_id, number, opened_at) VALUES (?, ?, 'aggregation', 'p-none', ?, '2026-12-16T06:00:00Z')", [
      id,
      status,
      number as string,
    ]);

  it("are the mirrored active shifts with their summaries; damaged or not active rows are left out", async () => {
    expect(await downloadShiftBundle(client(), db, W.shifts.aggregation, createCredentialGeneration(KEY))).toBe(true);
    await mirror("planned-one", "planned");
    await mirror("x".repeat(600), "active");
    await mirror("numbered-oddly", "active", 42);
    await mirror("with-\u0000-nul", "active", "n".repeat(513));
    const offered = await readRejoinableShifts(db);
    expect(offered.map((s) => s.id).sort()).toEqual([W.shifts.aggregation, "numbered-oddly", "with-\u0000-nul"].sort());
    const kefir = offered.find((s) => s.id === W.shifts.aggregation)!;
    const listedKefir = await listed(W.shifts.aggregation);
    expect(kefir).toMatchObject({ status: "active", mode: "aggregation", number: listedKefir.number, gtin14: listedKefir.gtin14, productId: listedKefir.productId });
    expect(offered.find((s) => s.id === "numbered-oddly")).toMatchObject({ number: "42", productName: null, image: null });
    expect(offered.find((s) => s.id === "with-\u0000-nul")).toMatchObject({ number: null });
    expect(resolveShiftBarcode(`dorvane:shift:v1:${W.shifts.aggregation}`, offered)).toMatchObject({ kind: "select", shift: { id: W.shifts.aggregation } });
  });

  it("show a shift closed here as closing while its closure waits", async () => {
    await mirror("closing-here", "active");
    await closure("closing-here", "pending");
    expect((await readRejoinableShifts(db)).map((s) => [s.id, s.status])).toEqual([["closing-here", "closing"]]);
  });
});
