import type { Router } from "../http.js";
import { replacementBookOf } from "../replacement.js";

export function registerReplacementRoutes(router: Router): void {
  // The station's replacement intent: none, the active intent, or its tombstone.
  router.add("GET", "/station/device-replacement-intent/v1", (ctx) => {
    const device = ctx.device();
    return replacementBookOf(ctx.state).intentAnswer(device, ctx.url.searchParams.get("knownIntentId"));
  });

  // A readiness report of a draining station, judged once per request id.
  router.add("POST", "/station/device-replacement-readiness", (ctx) => {
    const device = ctx.device();
    return replacementBookOf(ctx.state).readinessAnswer(device, ctx.body);
  });

  // A replaced device paired again reports the evidence it still holds.
  router.add("POST", "/station/replacement-recovery/readiness", (ctx) => {
    const device = ctx.device();
    return replacementBookOf(ctx.state).recoveryReadinessAnswer(device, ctx.body);
  });

  // The station recorded the tombstone of its replacement.
  router.add("POST", "/station/device-replacement-intent/v1/acknowledge", (ctx) => {
    const device = ctx.device();
    return replacementBookOf(ctx.state).acknowledge(device, ctx.body);
  });
}
