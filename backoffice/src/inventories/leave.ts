// A station leaving an inventory: recorded once per request id with the
// facts the station reports (events still pending, boxes still open); the
// same request again is answered alike, with other facts refused.
import { HttpError, type Reply } from "../http.js";
import type { Device, Inventory } from "../state.js";
import { inventoryOfDevice, isoNow, runOf, type Ledger, type LeaveRecord } from "./ledger.js";
import { bad, isRecord, onlyKeys, type Json } from "./requests.js";

export const LEAVE_KEYS = ["pendingEventCount", "openBoxCount"];

/** POST /station/inventories/{id}/leave: idempotent by `requestId`. */
export function leave(ledger: Ledger, device: Device, inventoryId: string, body: unknown): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  if (!isRecord(body)) throw bad("a leave is an object");
  onlyKeys(body, [...LEAVE_KEYS, "requestId"], []);
  const facts = leaveFacts(body);
  const requestId = body.requestId;
  if (typeof requestId !== "string" || requestId.length === 0 || requestId.length > 200) throw bad("requestId must be a text of 1 to 200 characters");
  return { body: recordLeave(ledger, inv, device, requestId, facts, "plain") };
}

export function recordLeave(ledger: Ledger, inv: Inventory, device: Device, requestId: string, facts: { pendingEventCount: number; openBoxCount: number }, route: LeaveRecord["route"]): Json {
  const leaves = runOf(ledger, inv.id).leaves;
  const known = leaves.get(requestId);
  if (known) {
    if (known.deviceId !== device.id || known.pendingEventCount !== facts.pendingEventCount || known.openBoxCount !== facts.openBoxCount) {
      throw new HttpError(409, "The leave request was already made with other facts", "INVENTORY_LEAVE_CONFLICT");
    }
    return { outcome: "left" };
  }
  leaves.set(requestId, { requestId, deviceId: device.id, route, ...facts, at: isoNow(ledger) });
  return { outcome: "left" };
}

export function leaveFacts(body: Json): { pendingEventCount: number; openBoxCount: number } {
  const { pendingEventCount, openBoxCount } = body;
  for (const [name, v] of [["pendingEventCount", pendingEventCount], ["openBoxCount", openBoxCount]] as const) {
    if (typeof v !== "number" || !Number.isSafeInteger(v) || v < 0) throw bad(`${name} must be an integer from 0`);
  }
  return { pendingEventCount: pendingEventCount as number, openBoxCount: openBoxCount as number };
}
