import { HttpError, type Router } from "../http.js";
import { codeBookOf } from "../codes.js";

export function registerCodeRoutes(router: Router): void {
  // Which of the conflicts named here a manager has reviewed.
  router.add("POST", "/station/conflicts/status", (ctx) => {
    const device = ctx.device();
    return codeBookOf(ctx.state).conflictStatus(device.id, ctx.body);
  });

  // The codes released between two revisions, a page at a time.
  router.add("POST", "/station/codes/releases", (ctx) => {
    ctx.device();
    return codeBookOf(ctx.state).codeReleases(ctx.body);
  });

  // The units the whole line accepted in a shift, and this station's share.
  router.add("GET", "/station/shifts/:id/progress", (ctx) => {
    const device = ctx.device();
    const id = ctx.params.id ?? "";
    const book = codeBookOf(ctx.state);
    const shift = ctx.state.shifts.get(id);
    const visible = shift ? shift.tenantId === device.tenantId : book.counts(id);
    if (!visible) throw new HttpError(404, "Shift not found", "SHIFT_NOT_FOUND");
    return book.progress(id, device.id, ctx.now());
  });
}
