import type { Router } from "../http.js";
import { closureEvidenceBookOf } from "../closureEvidence.js";
import { syncBookOf } from "../sync.js";

export function registerSyncRoutes(router: Router): void {
  // A sync batch; idempotent by its batch identifier.
  router.add("POST", "/station/scans", (ctx) => {
    const device = ctx.device();
    return syncBookOf(ctx.state).deliverBatch(device.id, ctx.body);
  });

  // A shift closed on the station; idempotent by its event identifier.
  router.add("POST", "/station/shift-closures", (ctx) => {
    const device = ctx.device();
    return syncBookOf(ctx.state).deliverClosure(device.id, ctx.body);
  });

  // A shift closed under offline grants, as evidence; idempotent by its batch (the closure's event).
  router.add("POST", "/station/grants/v1/evidence/shift-closures", (ctx) => {
    const device = ctx.device();
    return closureEvidenceBookOf(ctx.state).deliver(device, ctx.body);
  });
}
