import { HttpError, type RouteContext, type Router } from "../http.js";
import type { BackofficeState, LabelTemplate, Shift, ShiftStatus, SsccBlock } from "../state.js";
import type { ProductImage } from "../imageStore.js";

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
    image: product?.image ?? null,
  };
}

function templateRecord(state: BackofficeState, id: string | null): Pick<LabelTemplate, "id" | "name" | "spec"> | null {
  const t = id === null ? undefined : state.labelTemplates.get(id);
  return t ? { id: t.id, name: t.name, spec: t.spec } : null;
}

function blockRecord(b: SsccBlock) {
  return {
    issuerPrefix: b.issuerPrefix,
    extensionDigit: b.extensionDigit,
    fromSerial: b.fromSerial,
    toSerial: b.toSerial,
    consumedThroughSerial: b.consumedThroughSerial,
  };
}

// The shift's newest block of the extension digit that is still in force,
// with the first serials of the withdrawn blocks of the same prefix and
// digit, so that the station can drop them from its pool.
function blocksOf(state: BackofficeState, shift: Shift, extensionDigit: number) {
  const current = state.ssccBlocks.filter((b) => b.shiftId === shift.id && b.extensionDigit === extensionDigit && !b.revoked).at(-1);
  if (!current) return { block: null, revokedFrom: [] as number[] };
  const revokedFrom = state.ssccBlocks
    .filter((b) => b.revoked && b.tenantId === shift.tenantId && b.issuerPrefix === current.issuerPrefix && b.extensionDigit === extensionDigit)
    .map((b) => b.fromSerial);
  return { block: blockRecord(current), revokedFrom };
}

/** The shift with its product, templates and SSCC blocks, as the station
 * mirrors it. Members kept undefined in the state (number, production date,
 * product image) are left out, as an older server would. */
export function shiftBundle(state: BackofficeState, shift: Shift) {
  const product = state.products.get(shift.productId);
  if (!product) throw new HttpError(409, "Shift product is missing", "SHIFT_PRODUCT_MISSING");
  const labelTemplate = templateRecord(state, shift.labelTemplateId);
  const box = blocksOf(state, shift, 0);
  const pallet = shift.palletsEnabled ? blocksOf(state, shift, 1) : { block: null, revokedFrom: [] as number[] };
  return {
    shift: {
      id: shift.id,
      status: shift.status,
      mode: shift.mode,
      productId: product.id,
      productName: product.name,
      lineId: shift.lineId,
      lineName: shift.lineId === null ? null : (state.lines.get(shift.lineId)?.name ?? null),
      counterpartyId: shift.counterpartyId,
      counterpartyName: shift.counterpartyName,
      labelTemplateId: shift.labelTemplateId,
      labelTemplateName: labelTemplate?.name ?? null,
      plannedQty: shift.plannedQty,
      plannedDate: shift.plannedDate,
      productionDate: shift.productionDate,
      boxCapacity: shift.boxCapacity,
      palletBoxCapacity: shift.palletBoxCapacity,
      palletsEnabled: shift.palletsEnabled,
      openedAt: shift.openedAt,
      number: shift.number,
      numberMonthKey: shift.numberMonthKey,
      numberSeq: shift.numberSeq,
      validationPrint: shift.validationPrint ?? { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null },
      ssccIssuerCounterpartyId: shift.ssccIssuerCounterpartyId,
      boxLabelTemplateId: shift.boxLabelTemplateId,
      palletLabelTemplateId: shift.palletLabelTemplateId,
      createdFrom: shift.createdFrom,
      stationCloseAccess: shift.stationCloseAccess ?? { kind: "single_device", ownerDeviceId: null },
    },
    product: {
      id: product.id,
      gtin14: product.gtin14,
      name: product.name,
      printName: product.printName,
      productGroup: product.productGroup ?? null,
      boxCapacity: product.boxCapacity ?? null,
      palletBoxCapacity: product.palletBoxCapacity ?? null,
      status: product.status ?? "active",
      defaultCounterpartyId: product.defaultCounterpartyId ?? null,
      defaultLabelTemplateId: product.defaultLabelTemplateId ?? null,
      egaisCode: product.egaisCode ?? null,
      shelfLifeDays: product.shelfLifeDays ?? null,
      image: product.image,
    },
    counterpartyGln: shift.counterpartyGln,
    labelTemplate,
    boxLabelTemplate: templateRecord(state, shift.boxLabelTemplateId),
    palletLabelTemplate: templateRecord(state, shift.palletLabelTemplateId),
    sscc: box.block,
    palletSscc: pallet.block,
    ssccRevokedFrom: box.revokedFrom,
    palletSsccRevokedFrom: pallet.revokedFrom,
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

  const visibleShift = (ctx: RouteContext): Shift => {
    const device = ctx.device();
    const shift = ctx.state.shifts.get(ctx.params.id ?? "");
    const visible = shift && shift.tenantId === device.tenantId && (device.lineId === null || shift.lineId === null || shift.lineId === device.lineId);
    if (!shift || !visible) throw new HttpError(404, "Shift not found", "SHIFT_NOT_FOUND");
    return shift;
  };

  // The full bundle hands the shift its SSCC blocks; the reference bundle
  // describes the same shift for a refresh. This server keeps both equal.
  router.add("GET", "/shifts/:id/bundle", (ctx) => ({ body: shiftBundle(ctx.state, visibleShift(ctx)) }));
  router.add("GET", "/shifts/:id/reference-bundle", (ctx) => ({ body: shiftBundle(ctx.state, visibleShift(ctx)) }));
}

const STATUSES: readonly ShiftStatus[] = ["planned", "active", "closing", "closed"];
const DATE = /^\d{4}-\d{2}-\d{2}$/;

function isImage(value: unknown): value is ProductImage {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  const whole = (n: unknown) => Number.isSafeInteger(n) && (n as number) >= 0;
  return typeof v.checksum === "string" && typeof v.contentType === "string" && whole(v.byteSize) && whole(v.width) && whole(v.height);
}

/** What a test changes about shifts as the cabinet would. For the members
 * a bundle may leave out, `undefined` means "leave it out". */
export class ShiftControl {
  constructor(private readonly state: BackofficeState) {}

  private shift(shiftId: string): Shift {
    const shift = this.state.shifts.get(shiftId);
    if (!shift) throw new Error(`unknown shift ${shiftId}`);
    return shift;
  }

  setStatus(shiftId: string, status: ShiftStatus): void {
    if (!STATUSES.includes(status)) throw new Error(`not a shift status: ${String(status)}`);
    this.shift(shiftId).status = status;
  }

  setProductionDate(shiftId: string, date: string | null | undefined): void {
    if (typeof date === "string" && !DATE.test(date)) throw new Error(`not a date: ${date}`);
    if (date !== undefined && date !== null && typeof date !== "string") throw new Error("not a date");
    this.shift(shiftId).productionDate = date;
  }

  setNumber(shiftId: string, number: string | null | undefined): void {
    if (number !== undefined && number !== null && (typeof number !== "string" || number === "")) throw new Error("not a shift number");
    this.shift(shiftId).number = number;
  }

  /** The image of the shift's product: a record, null (no image) or undefined (not sent). */
  setImage(shiftId: string, image: ProductImage | null | undefined): void {
    if (image !== undefined && image !== null && !isImage(image)) throw new Error("not an image record");
    const product = this.state.products.get(this.shift(shiftId).productId);
    if (!product) throw new Error("the shift has no product");
    product.image = image === undefined || image === null ? image : { ...image };
  }

  addSsccBlock(block: Omit<SsccBlock, "revoked" | "consumedThroughSerial"> & Partial<Pick<SsccBlock, "consumedThroughSerial">>): void {
    this.shift(block.shiftId);
    this.state.ssccBlocks.push({ consumedThroughSerial: null, ...block, revoked: false });
  }

  /** Withdraws a block; later bundles list its first serial as revoked. */
  revokeSsccBlock(issuerPrefix: string, extensionDigit: number, fromSerial: number): void {
    const block = this.state.ssccBlocks.find(
      (b) => b.issuerPrefix === issuerPrefix && b.extensionDigit === extensionDigit && b.fromSerial === fromSerial,
    );
    if (!block) throw new Error(`no SSCC block ${issuerPrefix}/${extensionDigit}/${fromSerial}`);
    block.revoked = true;
  }

  /** The same operations over the HTTP control API; null for another operation. */
  http(op: string, body: Record<string, unknown>): { body: unknown } | null {
    const has = (key: string) => Object.prototype.hasOwnProperty.call(body, key);
    const shiftId = String(body.shiftId);
    switch (op) {
      case "POST /shifts/status":
        this.setStatus(shiftId, body.status as ShiftStatus);
        return { body: { ok: true } };
      case "POST /shifts/production-date":
        this.setProductionDate(shiftId, has("productionDate") ? (body.productionDate as string | null) : undefined);
        return { body: { ok: true } };
      case "POST /shifts/number":
        this.setNumber(shiftId, has("number") ? (body.number as string | null) : undefined);
        return { body: { ok: true } };
      case "POST /shifts/image":
        this.setImage(shiftId, has("image") ? (body.image as ProductImage | null) : undefined);
        return { body: { ok: true } };
      case "POST /sscc/blocks":
        this.addSsccBlock(body as unknown as SsccBlock);
        return { body: { ok: true } };
      case "POST /sscc/revoke":
        this.revokeSsccBlock(String(body.issuerPrefix), Number(body.extensionDigit), Number(body.fromSerial));
        return { body: { ok: true } };
      default:
        return null;
    }
  }
}
