import type { Reply, Router } from "../http.js";
import type { BackofficeState } from "../state.js";
import { closureEvidenceBookOf } from "../closureEvidence.js";
import { syncBookOf } from "../sync.js";

export function registerSyncRoutes(router: Router): void {
  // A sync batch; idempotent by its batch identifier.
  router.add("POST", "/station/scans", (ctx) => {
    const device = ctx.device();
    return syncBookOf(ctx.state).deliverBatch(device.id, ctx.body);
  });

  // A shift closed on the station; idempotent by its event identifier.
  // An accepted closure closes the shift here too.
  router.add("POST", "/station/shift-closures", (ctx) => {
    const device = ctx.device();
    return closedOnAccept(ctx.state, ctx.body, syncBookOf(ctx.state).deliverClosure(device.id, ctx.body));
  });

  // A shift closed under offline grants, as evidence; idempotent by its batch (the closure's event).
  router.add("POST", "/station/grants/v1/evidence/shift-closures", (ctx) => {
    const device = ctx.device();
    const reply = closureEvidenceBookOf(ctx.state).deliver(device, ctx.body);
    const result = (reply.body as { reconciliation: { result: unknown } }).reconciliation.result;
    closedOnAccept(ctx.state, (ctx.body as { payload: unknown }).payload, { body: result });
    return reply;
  });
}

function closedOnAccept(state: BackofficeState, closure: unknown, reply: Reply): Reply {
  const outcome = (reply.body as { outcome?: unknown } | undefined)?.outcome;
  const shiftId = (closure as { shiftId?: unknown } | null)?.shiftId;
  if (outcome === "accepted" && typeof shiftId === "string") {
    const shift = state.shifts.get(shiftId);
    if (shift) shift.status = "closed";
  }
  return reply;
}
