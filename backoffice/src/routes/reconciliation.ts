import type { Router } from "../http.js";
import { reconciliationBookOf } from "../reconciliation.js";

export function registerReconciliationRoutes(router: Router): void {
  // The server's view of the boxes a station names, one result per box in the same order.
  router.add("POST", "/station/boxes/reconciliation", (ctx) => {
    const device = ctx.device();
    return reconciliationBookOf(ctx.state).reconcile(device.tenantId, ctx.body);
  });
}
