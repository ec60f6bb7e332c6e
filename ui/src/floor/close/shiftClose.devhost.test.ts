// @vitest-environment node
// The plain shift close on the real database of a development host: the
// refusals, the idempotent repeat, the box clean-up, the reason rule, and
// the closure delivered to the back-office test server by the sync engine.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startBackoffice, type Backoffice } from "../../../../backoffice/src/index";
import { connectedDevhost } from "../../../test/devhost";
import { createStationApiClient } from "../../link/api";
import { createSyncEngine } from "../../link/sync";
import { DEVICE, KEY, MACHINE, syncSeed, SYNC_TABLES } from "../../../test/fixtures/link/sync/syncFixtures";
import { installGrants } from "../../../test/fixtures/floor/journal/journalFixtures";
import { applyMigrations } from "../../store/migrations";
import { acceptCode, completeJob, labelShift, OWNER } from "../../../test/fixtures/store/productLabelFixtures";
import { createStationDb, type StationDb } from "../../store/station-db";
import { closeShiftWithoutGrants, createShiftClosePort, isClosureUniqueViolation, type PlainCloseRequest } from ".";

connectedDevhost();

let db: StationDb;
let bo: Backoffice;
const SHIFT = "shift-close-1";
const NOW = new Date("2026-03-01T10:00:00.000Z");
const request: PlainCloseRequest = { shiftId: SHIFT, deviceId: DEVICE, operatorId: "op-1" };
let ids = 0;
const clock = { now: () => NOW, newId: () => `event-${++ids}` };

beforeAll(async () => {
  bo = await startBackoffice({ seed: syncSeed(), pinIterations: 10_000 });
  db = createStationDb();
  await applyMigrations(db);
});
afterAll(() => bo.close());
beforeEach(async () => {
  await db.run([...SYNC_TABLES, "offline_grant_install_state"].map((t) => `DELETE FROM ${t}`).join("; "));
  await bo.control.reset(syncSeed());
  ids = 0;
});

const addShift = (plannedQty: number | null, status = "active") =>
  db.run("INSERT INTO shift_mirror (id, status, mode, product_id, product_name, planned_qty) VALUES (?, ?, 'production', 'p-1', NULL, ?)", [SHIFT, status, plannedQty]);
const addBox = (boxId: string, closedAt: string | null) =>
  db.run("INSERT INTO boxes_mirror (box_id, shift_id, terminal_id, opened_at, closed_at) VALUES (?, ?, ?, ?, ?)", [boxId, SHIFT, DEVICE, NOW.toISOString(), closedAt]);
async function addCodes(count: number, boxId: string | null = null, from = 0): Promise<void> {
  for (let n = from; n < from + count; n++) {
    await db.run("INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id) VALUES (?, ?, '04601234567893', ?, ?, ?)", [
      n.toString(16).padStart(64, "0"),
      SHIFT,
      `S${n}`,
      NOW.toISOString(),
      boxId,
    ]);
  }
}
const records = () => db.all<Record<string, unknown>>("SELECT event_id, reason_code, actual_qty, closed_box_count, product_name, state FROM shift_close_outbox");
const status = async () => (await db.all<{ status: string }>("SELECT status FROM shift_mirror WHERE id = ?", [SHIFT]))[0]?.status;
const boxes = async () => (await db.all<{ box_id: string }>("SELECT box_id FROM boxes_mirror ORDER BY box_id")).map((r) => r.box_id);

describe("the plain close of a shift that prints product labels", () => {
  beforeEach(() => db.run("DELETE FROM product_label_accept_commands; DELETE FROM validation_occurrences"));
  const owned = { ...request, credentialOwnership: OWNER };

  it("needs a credential, the one that owns its jobs, and every job completed", async () => {
    await labelShift(db, SHIFT, "active");
    await expect(closeShiftWithoutGrants(db, request, clock)).rejects.toThrow("PRODUCT_LABEL_CREDENTIAL_REQUIRED");
    await expect(closeShiftWithoutGrants(db, { ...owned, credentialOwnership: "" }, clock)).rejects.toThrow("PRODUCT_LABEL_CREDENTIAL_REQUIRED");
    const job = await acceptCode(db, "C1", { shiftId: SHIFT });
    await expect(closeShiftWithoutGrants(db, { ...owned, credentialOwnership: "b".repeat(64) }, clock)).rejects.toThrow("PRODUCT_LABEL_CREDENTIAL_MISMATCH");
    await expect(closeShiftWithoutGrants(db, owned, clock)).rejects.toThrow("PRODUCT_LABEL_UNRESOLVED");
    expect(await records()).toEqual([]);
    await completeJob(db, job);
    expect(await closeShiftWithoutGrants(db, owned, clock)).toMatchObject({ shiftId: SHIFT, actualQty: 1 });
    expect(await status()).toBe("closed");
  });

  it("leaves a shift whose policy prints nothing to the plain rules", async () => {
    await labelShift(db, SHIFT, "active", { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null });
    expect(await closeShiftWithoutGrants(db, request, clock)).toMatchObject({ shiftId: SHIFT });
  });
});

describe("the plain shift close", () => {
  it("answers the same closure when repeated and keeps one record", async () => {
    await addShift(null);
    await addBox("box-a", NOW.toISOString());
    await addCodes(3, "box-a");
    const first = await closeShiftWithoutGrants(db, request, clock);
    expect(first).toEqual({
      eventId: "event-1",
      shiftId: SHIFT,
      productId: "p-1",
      productName: "",
      plannedQtySnapshot: null,
      actualQty: 3,
      closedBoxCount: 1,
      reasonCode: null,
      closedAt: NOW.toISOString(),
    });
    expect(await closeShiftWithoutGrants(db, request, clock)).toEqual(first);
    expect(await records()).toEqual([{ event_id: "event-1", reason_code: null, actual_qty: 3, closed_box_count: 1, product_name: "", state: "pending" }]);
    expect(await status()).toBe("closed");
  });

  it("deletes an empty open box and is blocked by one holding a code", async () => {
    await addShift(null);
    await addBox("box-empty", null);
    await addBox("box-one", null);
    await addCodes(1, "box-one");
    await expect(closeShiftWithoutGrants(db, request, clock)).rejects.toThrow(/^Close the open box before closing the shift$/);
    expect(await records()).toEqual([]);
    expect(await boxes()).toEqual(["box-empty", "box-one"]);
    expect(await status()).toBe("active");

    await db.run("UPDATE boxes_mirror SET closed_at = ? WHERE box_id = 'box-one'", [NOW.toISOString()]);
    expect((await closeShiftWithoutGrants(db, request, clock)).closedBoxCount).toBe(1);
    expect(await boxes()).toEqual(["box-one"]);
  });

  it("asks for a reason when the count misses the plan, then stores the one given", async () => {
    await addShift(100);
    await addCodes(98);
    await expect(closeShiftWithoutGrants(db, request, clock)).rejects.toThrow(/^A close reason is required$/);
    await expect(closeShiftWithoutGrants(db, { ...request, reasonCode: "tired" }, clock)).rejects.toThrow(/^A close reason is required$/);
    expect(await records()).toEqual([]);
    const closed = await closeShiftWithoutGrants(db, { ...request, reasonCode: "planned_quantity_error" }, clock);
    expect(closed).toMatchObject({ plannedQtySnapshot: 100, actualQty: 98, reasonCode: "planned_quantity_error" });
    expect(await records()).toMatchObject([{ reason_code: "planned_quantity_error", actual_qty: 98 }]);
  });

  it("refuses an unknown reason even when the plan is met", async () => {
    await addShift(2);
    await addCodes(2);
    await expect(closeShiftWithoutGrants(db, { ...request, reasonCode: "tired" }, clock)).rejects.toThrow(/^Unknown close reason$/);
    expect(await records()).toEqual([]);
  });

  it.each([
    ["a closed shift", "closed", "Shift is already closed"],
    ["a missing shift", null, "Shift is not available offline"],
  ])("refuses %s", async (_name, shiftStatus, message) => {
    if (shiftStatus !== null) await addShift(null, shiftStatus);
    await expect(closeShiftWithoutGrants(db, request, clock)).rejects.toThrow(new RegExp(`^${message}$`));
    expect(await records()).toEqual([]);
  });

  it("is refused once offline grants are installed", async () => {
    await addShift(null);
    await installGrants(db);
    await expect(closeShiftWithoutGrants(db, request, clock)).rejects.toThrow(/^offline grant-aware shift close owner required$/);
    expect(await records()).toEqual([]);
  });

  it("answers the record a racing close committed between its read and its insert", async () => {
    await addShift(null);
    // Another writer's close lands just before this one's write.
    const racing: StationDb = {
      ...db,
      all: (sql, values) => db.all(sql, values),
      run: (sql, values) => db.run(sql, values),
      atomic: async (statements) => {
        if (statements[0]?.sql.includes("INSERT INTO shift_close_outbox")) {
          await db.run(
            `INSERT INTO shift_close_outbox (event_id, shift_id, device_id, operator_id, product_id, product_name, actual_qty, closed_box_count, closed_at)
VALUES ('event-other', ?, 'd', 'op-2', 'p-1', '', 0, 0, ?)`,
            [SHIFT, NOW.toISOString()],
          );
        }
        return db.atomic(statements);
      },
    };
    expect((await closeShiftWithoutGrants(racing, request, clock)).eventId).toBe("event-other");
    expect((await records()).map((r) => r.event_id)).toEqual(["event-other"]);
    expect(await status()).toBe("closed");
  });

  it.each([
    ["UNIQUE constraint failed: shift_close_outbox.shift_id", true],
    ["unique constraint failed: index 'shift_close_outbox_shift_id_uq'", true],
    ["UNIQUE constraint failed: shift_close_outbox.event_id", false],
    ["disk I/O error", false],
  ])("reads %s as the closure race: %s", (message, race) => {
    expect(isClosureUniqueViolation(new Error(message))).toBe(race);
  });
});

describe("the floor's shift-close port", () => {
  it("closes the plain way, with a credential generation too while no grants are installed", async () => {
    await addShift(null);
    await createShiftClosePort(db, clock).close(request, true);
    expect(await status()).toBe("closed");
    expect(await records()).toHaveLength(1);
  });

  it("refuses a close without a credential generation under installed grants and writes nothing", async () => {
    await addShift(null);
    await installGrants(db);
    await expect(createShiftClosePort(db, clock).close(request, true)).rejects.toThrow(/^offline grant-aware shift close owner required$/);
    expect(await records()).toEqual([]);
    expect(await status()).toBe("active");
  });
});

describe("a closure made here", () => {
  it("is delivered to the server once and then leaves the outbox", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await addShift(5);
    await addCodes(5);
    await closeShiftWithoutGrants(db, request, clock);
    const engine = createSyncEngine({
      exec: db,
      client: createStationApiClient({ machineId: MACHINE, serverUrl: bo.url, apiKey: KEY }),
      machineId: MACHINE,
      onState: () => undefined,
    });
    try {
      engine.nudge();
      await engine.idle();
      engine.nudge();
      await engine.idle();
    } finally {
      engine.stop();
      await engine.idle();
      vi.restoreAllMocks();
    }
    const posts = bo.control.requests({ method: "POST", path: "/station/shift-closures" });
    expect(posts).toHaveLength(1);
    expect(JSON.parse(posts[0]!.body)).toEqual({
      eventId: "event-1",
      shiftId: SHIFT,
      operatorId: "op-1",
      plannedQtySnapshot: 5,
      actualQty: 5,
      closedBoxCount: 0,
      reasonCode: null,
      closedAt: NOW.toISOString(),
    });
    expect(await records()).toEqual([]);
    expect(await status()).toBe("closed");
  });
});
