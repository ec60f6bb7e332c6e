import { HttpError, type RouteContext, type Router } from "../http.js";
import type { Shift } from "../state.js";
import { validationBookOf } from "../validation.js";

export function registerValidationRoutes(router: Router): void {
  const visibleShift = (ctx: RouteContext): Shift => {
    const device = ctx.device();
    const shift = ctx.state.shifts.get(ctx.params.id ?? "");
    const visible = shift && shift.tenantId === device.tenantId && (device.lineId === null || shift.lineId === null || shift.lineId === device.lineId);
    if (!shift || !visible) throw new HttpError(404, "Shift not found", "SHIFT_NOT_FOUND");
    return shift;
  };

  // The published history of the codes relevant to a printing shift, a page at a time.
  router.add("GET", "/shifts/:id/code-history", (ctx) => validationBookOf(ctx.state).history(visibleShift(ctx), ctx.url.searchParams, ctx.now()));

  // Which of the station's accepted codes were the first acceptance, a reprocessing or a conflict.
  router.add("POST", "/station/validation-occurrences/status", (ctx) => {
    const device = ctx.device();
    return validationBookOf(ctx.state).occurrenceStatus(device.id, device.tenantId, ctx.body);
  });
}
