import type { Router } from "../http.js";
import { grantBookOf } from "../grants.js";

export function registerGrantRoutes(router: Router): void {
  // The keyset of this server's origin, or the denial a test asked for.
  router.add("GET", "/station/grants/v1/keyset", (ctx) => {
    ctx.device();
    return { body: grantBookOf(ctx.state).keysetAnswer() };
  });
}
