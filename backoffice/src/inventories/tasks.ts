// The inventory tasks a station is offered: the open tasks of its line, the
// task a sheet's barcode names on any line of the tenant, and the join that
// records the device and operator and answers the device's manifest.
import { HttpError, type Reply } from "../http.js";
import type { Device, Inventory } from "../state.js";
import { inventoryOfDevice, isoNow, runOf, type Ledger } from "./ledger.js";
import { bad, isRecord, onlyKeys, type Json } from "./requests.js";
import { manifestFor, nonEmpty } from "./snapshot.js";

function taskWire(ledger: Ledger, inv: Inventory): Json {
  const product = ledger.state.products.get(inv.productId);
  return {
    inventoryId: inv.id,
    inventoryNumber: inv.number,
    productName: product?.name ?? "",
    productPrintName: nonEmpty(product?.printName),
    mode: inv.mode,
    lineId: inv.lineId,
    lineName: ledger.state.lines.get(inv.lineId)?.name ?? "",
    productionDateFrom: inv.productionDateFrom,
    productionDateTo: inv.productionDateTo,
  };
}

/** GET /station/inventory-tasks: the open inventories of the device's line. */
export function tasks(ledger: Ledger, device: Device): Reply {
  const items = [...ledger.state.inventories.values()]
    .filter((inv) => inv.tenantId === device.tenantId && inv.status === "open" && device.lineId !== null && inv.lineId === device.lineId)
    .sort((a, b) => (a.number < b.number ? -1 : a.number > b.number ? 1 : 0))
    .map((inv) => taskWire(ledger, inv));
  return { body: { items } };
}

/** POST /station/inventory-tasks/resolve-barcode: the open task whose sheet carries the barcode, of any line of the tenant. */
export function resolveBarcode(ledger: Ledger, device: Device, body: unknown): Reply {
  if (!isRecord(body)) throw bad("a barcode request is an object");
  onlyKeys(body, ["barcode"], []);
  const barcode = body.barcode;
  if (typeof barcode !== "string" || barcode.length === 0 || barcode.length > 4096) throw bad("barcode must be a text of 1 to 4096 characters");
  const inv = [...ledger.state.inventories.values()].find((i) => i.tenantId === device.tenantId && i.status === "open" && i.barcode !== null && i.barcode === barcode);
  if (!inv) throw new HttpError(404, "No inventory task has this barcode", "INVENTORY_TASK_NOT_FOUND");
  return { body: { task: taskWire(ledger, inv), deviceLineId: device.lineId, requiresDifferentLineConfirmation: device.lineId !== inv.lineId } };
}

/** POST /station/inventories/{id}/join: records the device and operator, answers the device's manifest. */
export function join(ledger: Ledger, device: Device, inventoryId: string, body: unknown): Reply {
  const inv = inventoryOfDevice(ledger, device, inventoryId);
  if (!isRecord(body)) throw bad("a join is an object");
  onlyKeys(body, ["operatorId"], ["barcode", "confirmDifferentLine"]);
  const { operatorId, barcode, confirmDifferentLine } = body;
  if (typeof operatorId !== "string" || operatorId.length === 0 || operatorId.length > 200) throw bad("operatorId must be a text of 1 to 200 characters");
  if (barcode !== undefined && (typeof barcode !== "string" || barcode.length === 0 || barcode.length > 4096)) throw bad("barcode must be a text of 1 to 4096 characters");
  if (confirmDifferentLine !== undefined && typeof confirmDifferentLine !== "boolean") throw bad("confirmDifferentLine must be a boolean");
  const operator = ledger.state.operators.find((o) => o.operatorId === operatorId && o.tenantId === device.tenantId);
  if (!operator || !operator.active) throw new HttpError(403, "Operator may not join this inventory", "INVENTORY_OPERATOR_UNAUTHORIZED");
  if (inv.status !== "open") throw new HttpError(409, "Inventory is closed", "INVENTORY_CLOSED");
  if (barcode !== undefined && barcode !== inv.barcode) throw new HttpError(409, "The barcode is not this inventory's", "INVENTORY_BARCODE_MISMATCH");
  if (device.lineId !== inv.lineId && confirmDifferentLine !== true) {
    throw new HttpError(409, "Task is assigned to another line", "INVENTORY_LINE_CONFIRMATION_REQUIRED");
  }
  runOf(ledger, inv.id).joins.push({ deviceId: device.id, operatorId, barcode: barcode ?? null, confirmDifferentLine: confirmDifferentLine === true, at: isoNow(ledger) });
  return { body: manifestFor(ledger, inv, device.id) };
}
