import { isUtf8 } from "node:buffer";
import { HttpError, type RouteContext, type Router } from "../http.js";
import { inventoryBookOf } from "../inventories.js";

// A JSON body whose bytes are not UTF-8 is refused rather than read with
// replacement characters: a code or an id changed in transit must not be
// taken for another one.
function body(ctx: RouteContext): unknown {
  if (!isUtf8(ctx.raw)) throw new HttpError(400, "Request body is not valid UTF-8", "BAD_REQUEST");
  return ctx.body;
}

export function registerInventoryRoutes(router: Router): void {
  const book = (ctx: RouteContext) => inventoryBookOf(ctx.state);

  // The open inventory tasks of the calling device's line.
  router.add("GET", "/station/inventory-tasks", (ctx) => book(ctx).tasks(ctx.device()));

  // A scanned task barcode: the task of any line of the tenant, with the line fact.
  router.add("POST", "/station/inventory-tasks/resolve-barcode", (ctx) => book(ctx).resolveBarcode(ctx.device(), body(ctx)));

  // Joining records the device and operator and answers the device's manifest.
  router.add("POST", "/station/inventories/:id/join", (ctx) => book(ctx).join(ctx.device(), ctx.params.id!, body(ctx)));

  router.add("GET", "/station/inventories/:id/bundle/manifest", (ctx) => book(ctx).manifest(ctx.device(), ctx.params.id!));
  router.add("GET", "/station/inventories/:id/bundle/codes", (ctx) => book(ctx).codePage(ctx.device(), ctx.params.id!, ctx.url));

  // Scan events; idempotent by batch id (a resend is a replay).
  router.add("POST", "/station/inventories/:id/event-batches", (ctx) => book(ctx).deliverBatch(ctx.device(), ctx.params.id!, body(ctx)));
  router.add("POST", "/station/grants/v1/evidence/inventories/:id/event-batches", (ctx) => book(ctx).deliverBatchEvidence(ctx.device(), ctx.params.id!, body(ctx)));

  router.add("GET", "/station/inventories/:id/progress", (ctx) => book(ctx).progress(ctx.device(), ctx.params.id!, ctx.url));

  // Leaving; idempotent by request id (the evidence form: by its batch id).
  router.add("POST", "/station/inventories/:id/leave", (ctx) => book(ctx).leave(ctx.device(), ctx.params.id!, body(ctx)));
  router.add("POST", "/station/grants/v1/evidence/inventories/:id/leave", (ctx) => book(ctx).leaveEvidence(ctx.device(), ctx.params.id!, body(ctx)));
}
