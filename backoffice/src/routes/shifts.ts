import type { Router } from "../http.js";
import type { BackofficeState, Shift } from "../state.js";

export function shiftSummary(state: BackofficeState, s: Shift) {
  const product = state.products.get(s.productId);
  return {
    id: s.id,
    number: s.number,
    productName: product?.name ?? null,
    productPrintName: product?.printName ?? null,
    gtin14: product?.gtin14 ?? null,
    plannedDate: s.plannedDate,
    productionDate: s.productionDate,
    plannedQty: s.plannedQty,
    mode: s.mode,
    palletsEnabled: s.palletsEnabled,
    status: s.status,
    counterpartyName: s.counterpartyName,
    productId: s.productId,
    image: null,
  };
}

export function registerShiftRoutes(router: Router): void {
  // The shifts of the station's tenant (and of its line, when it has one);
  // "?status=active" narrows the list, and doubles as the heartbeat of
  // servers that have no heartbeat route.
  router.add("GET", "/shifts", (ctx) => {
    const device = ctx.device();
    const status = ctx.url.searchParams.get("status");
    const items = [...ctx.state.shifts.values()]
      .filter((s) => s.tenantId === device.tenantId)
      .filter((s) => device.lineId === null || s.lineId === null || s.lineId === device.lineId)
      .filter((s) => status === null || s.status === status)
      .map((s) => shiftSummary(ctx.state, s));
    return { body: { items } };
  });
}
