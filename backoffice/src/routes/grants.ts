import { replacementBookOf } from "../replacement.js";
import { HttpError, type RouteContext, type Router } from "../http.js";
import { GRANT_PROTOCOL, grantBookOf } from "../grants.js";
import { grantIssuerOf } from "../grantIssue.js";

// The request body every grant call carries: the protocol, the capability
// and a request id.
function grantRequest(ctx: RouteContext): Record<string, unknown> {
  const body = ctx.body as Record<string, unknown> | undefined;
  if (
    typeof body !== "object" ||
    body === null ||
    body.protocol !== GRANT_PROTOCOL ||
    body.capability !== GRANT_PROTOCOL ||
    typeof body.requestId !== "string"
  ) {
    throw new HttpError(400, "Grant request is not valid", "BAD_REQUEST");
  }
  return body;
}

export function registerGrantRoutes(router: Router): void {
  // The keyset of this server's origin, or the denial a test asked for.
  router.add("GET", "/station/grants/v1/keyset", (ctx) => {
    ctx.device();
    return { body: grantBookOf(ctx.state).keysetAnswer() };
  });

  router.add("POST", "/station/grants/v1/configuration", (ctx) => {
    const device = ctx.device();
    grantRequest(ctx);
    // A replacement device hears its boundary again, with this answer's server time.
    const configuration = grantIssuerOf(ctx.state).configuration(device);
    const replacement = replacementBookOf(ctx.state).boundaryOf(device.id, configuration.serverTime);
    return { body: replacement ? { ...configuration, replacement } : configuration };
  });

  router.add("POST", "/station/grants/v1/device", (ctx) => {
    const device = ctx.device();
    grantRequest(ctx);
    return { body: grantIssuerOf(ctx.state).deviceAnswer(device) };
  });

  router.add("POST", "/station/grants/v1/tasks", (ctx) => {
    const device = ctx.device();
    const body = grantRequest(ctx);
    return { body: grantIssuerOf(ctx.state).taskAnswer(device, body.taskKind, body.taskId) };
  });

  router.add("POST", "/station/grants/v1/readiness", (ctx) => grantIssuerOf(ctx.state).readinessAnswer(ctx.device(), ctx.body));
}
