import type { Router } from "../http.js";
import { evidenceBookOf } from "../evidence.js";

export function registerEvidenceRoutes(router: Router): void {
  // A sync batch written under offline grants, in its evidence envelope;
  // answered with a receipt, once per batch id.
  router.add("POST", "/station/grants/v1/evidence/scans", (ctx) => evidenceBookOf(ctx.state).deliverScans(ctx.device(), ctx.body));
}
