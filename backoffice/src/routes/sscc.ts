import { HttpError, type Router } from "../http.js";
import { ssccBookOf } from "../sscc.js";

export function registerSsccRoutes(router: Router): void {
  // More box serials for a shift of the caller's tenant. The answer lists
  // every box block the shift holds, so a station that lost an answer loses
  // no serials by asking again.
  router.add("POST", "/shifts/:id/sscc/top-up", (ctx) => {
    const device = ctx.device();
    const shift = ctx.state.shifts.get(ctx.params.id!);
    if (!shift || shift.tenantId !== device.tenantId) throw new HttpError(404, "Shift not found", "SHIFT_NOT_FOUND");
    return ssccBookOf(ctx.state).topUp(shift.id, shift.tenantId);
  });
}
