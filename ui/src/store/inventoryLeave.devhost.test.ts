// @vitest-environment node
// The inventory leave under offline grants on the real SQLite: the leave
// intent, the fence on inventory events while it is pending, and the
// server's acknowledgement, after the schema was applied twice.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

import { connectedDevhost } from "../../test/devhost";
import { applyMigrations } from "./migrations";
import { clearInventory, count, DEVICE, INVENTORY, joinInventory, one, OPERATOR, OWNERSHIP, POINTER, SNAPSHOT, uuid } from "../../test/fixtures/store/inventoryStoreFixtures";
import { createStationDb } from "./station-db";

connectedDevhost();
const db = createStationDb();

beforeAll(async () => {
  await applyMigrations(db);
  await applyMigrations(db);
});

const CLOSE_EVENT = uuid(70);
const INTENT = "leave-1";

beforeEach(async () => {
  await clearInventory(db);
  for (const table of [
    "offline_grant_inventory_leave_intents", "offline_grant_inventory_leave_commands", "offline_grant_inventory_leave_ack_commands",
    "offline_grant_decisions", "offline_grant_event_commands", "station_device_recovery", "station_device_owners",
  ]) await db.run(`DELETE FROM ${table}`);
  await joinInventory(db);
  await db.run("INSERT INTO offline_grant_decisions (event_id, event_digest, decision_json, result_json) VALUES (?, 'd', '{\"allow\":true}', '{}')", [CLOSE_EVENT]);
});

const leavePayload = (change: Record<string, unknown> = {}) => ({
  intentKey: INTENT, inventoryId: INVENTORY, snapshotId: SNAPSHOT, deviceId: DEVICE, operatorId: OPERATOR, eventId: CLOSE_EVENT,
  credentialOwnership: OWNERSHIP, currentCredentialOwnership: OWNERSHIP, pointerValue: POINTER,
  leavePayload: { pendingEventCount: 0, openBoxCount: 0 }, createdAt: "2026-03-02T11:00:00Z", ...change,
});
let commandNumber = 0;
const leave = (change?: Record<string, unknown>) =>
  db.run("INSERT INTO offline_grant_inventory_leave_commands (command_id, payload_json) VALUES (?, ?)", [`c${++commandNumber}`, JSON.stringify(leavePayload(change))]);
const ackPayload = (change: Record<string, unknown> = {}) => ({
  intentKey: INTENT, pointerValue: POINTER, credentialOwnership: OWNERSHIP, currentCredentialOwnership: OWNERSHIP, receipt: { outcome: "left" }, ...change,
});
const ack = (change?: Record<string, unknown>) =>
  db.run("INSERT INTO offline_grant_inventory_leave_ack_commands (command_id, payload_json) VALUES (?, ?)", [`a${++commandNumber}`, JSON.stringify(ackPayload(change))]);
// An inventory event command for this snapshot and device; with no grants
// installed the event trigger refuses it as another owner's once the fence
// lets it through.
const inventoryEvent = () =>
  db.run("INSERT INTO offline_grant_event_commands (event_id, payload_json) VALUES (?, ?)", [
    uuid(80 + ++commandNumber),
    JSON.stringify({ taskKind: "inventory", taskId: INVENTORY, executionScope: { snapshotId: SNAPSHOT }, owner: { deviceId: DEVICE } }),
  ]);

describe("the inventory leave", () => {
  it("fences inventory events while the leave is pending, and lifts the fence once it is acknowledged", async () => {
    await inventoryEvent().catch((e: unknown) => expect(String(e)).toMatch("OFFLINE_GRANT_STALE_OWNER"));
    await leave();
    expect(await one(db, "SELECT left_at, payload_json FROM offline_grant_inventory_leave_intents")).toEqual({
      left_at: null, payload_json: '{"pendingEventCount":0,"openBoxCount":0}',
    });
    await expect(inventoryEvent()).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_PENDING");
    await ack();
    await expect(inventoryEvent()).rejects.toThrow("OFFLINE_GRANT_STALE_OWNER");
    expect(await count(db, "station_meta", "key = 'active_inventory_floor_task_v1'")).toBe(0);
  });

  it("takes the same acknowledgement twice and refuses another one as changed", async () => {
    await leave();
    await ack();
    const left = await one(db, "SELECT left_at, receipt_json FROM offline_grant_inventory_leave_intents");
    await ack();
    expect(await one(db, "SELECT left_at, receipt_json FROM offline_grant_inventory_leave_intents")).toEqual(left);
    await expect(ack({ pointerValue: JSON.stringify({ other: 1 }) })).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_ACK_CHANGED");
    await expect(ack({ credentialOwnership: "d".repeat(64) })).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_ACK_CHANGED");
    await expect(ack({ receipt: { outcome: "stayed" } })).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_ACK_INVALID");
  });

  it("takes the same leave command again and refuses another pending one", async () => {
    await leave();
    await leave({ createdAt: "2026-03-02T11:05:00Z" });
    expect(await count(db, "offline_grant_inventory_leave_intents")).toBe(1);
    await expect(leave({ intentKey: "leave-2" })).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_CONFLICT");
  });

  it.each([
    ["a twelfth member", { extra: 1 }, "OFFLINE_GRANT_INVENTORY_LEAVE_INVALID"],
    ["events still pending", { leavePayload: { pendingEventCount: 1, openBoxCount: 0 } }, "OFFLINE_GRANT_INVENTORY_LEAVE_INVALID"],
    ["another pointer", { pointerValue: JSON.stringify({ inventoryId: INVENTORY }) }, "OFFLINE_GRANT_INVENTORY_LEAVE_OWNER_CHANGED"],
    ["a close event without an allowing decision", { eventId: uuid(72) }, "OFFLINE_GRANT_INVENTORY_LEAVE_NOT_READY"],
    ["an open box it does not count", { leavePayload: { pendingEventCount: 0, openBoxCount: 1 } }, "OFFLINE_GRANT_INVENTORY_LEAVE_NOT_READY"],
  ])("refuses a leave with %s", async (_, change, text) => {
    await expect(leave(change)).rejects.toThrow(text);
    expect(await count(db, "offline_grant_inventory_leave_intents")).toBe(0);
  });

  it("refuses a leave while an event is still queued, and one whose owner the recovery row no longer holds", async () => {
    await db.run("INSERT INTO inventory_outbox (inventory_id, snapshot_id, event_id, device_sequence, payload_json, created_at) VALUES (?, ?, ?, 1, '{}', 'now')", [INVENTORY, SNAPSHOT, uuid(90)]);
    await expect(leave()).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_NOT_READY");
    await db.run("DELETE FROM inventory_outbox");
    await db.run("INSERT INTO station_device_recovery (id, machine_id, owner_json, phase, active_hash) VALUES (1, 'm', '{}', 'sealing', ?)", [OWNERSHIP]);
    await expect(leave()).rejects.toThrow("OFFLINE_GRANT_INVENTORY_LEAVE_OWNER_CHANGED");
  });
});
