import { createHash, randomUUID } from "node:crypto";
import { HttpError, type RouteContext, type Router } from "../http.js";
import type { BackofficeState, Device, LabelTemplate, Product, Shift } from "../state.js";
import { canonicalJson, formatNumber, monthKey } from "../seed.js";
import { gs1CheckDigit } from "../gs1.js";
import { shiftSummary } from "./shifts.js";

// What a station needs to make a shift of its own: the product found by its
// GTIN, the label templates it may choose from, the tenant's planning
// configuration, and the creation itself. A shift made so carries the
// origin "station" and its number ends in "/S".

export const DUPLICATE_DM_PROTOCOL = "validation-dm-duplicate-v1";
export const REPROCESSING_PROTOCOL = "validation-reprocessing-v1";

export interface PlanningConfig {
  validationPrintProtocol: string | null;
  validationReprocessingProtocol: string | null;
}

const SEARCH_LIMIT = 50;
const SSCC_BLOCK_SIZE = 1000;
const DATE = /^\d{4}-\d{2}-\d{2}$/;

/** The tenant-wide settings the cabinet keeps for new shifts. */
export class NewShiftBook {
  private readonly configs = new Map<string, PlanningConfig>();

  clear(): void {
    this.configs.clear();
  }

  /** Both protocols unless a test says otherwise. */
  planningConfig(tenantId: string): PlanningConfig {
    return this.configs.get(tenantId) ?? { validationPrintProtocol: DUPLICATE_DM_PROTOCOL, validationReprocessingProtocol: REPROCESSING_PROTOCOL };
  }

  setPlanningConfig(tenantId: string, config: Partial<PlanningConfig>): PlanningConfig {
    const next = { ...this.planningConfig(tenantId), ...config };
    for (const value of Object.values(next)) if (value !== null && typeof value !== "string") throw new Error("a protocol is a text or null");
    this.configs.set(tenantId, next);
    return next;
  }

  /** The same operations over the HTTP control API; null for another operation. */
  http(op: string, body: Record<string, unknown>): { body: unknown } | null {
    if (op !== "POST /new-shift/planning-config") return null;
    const { tenantId, ...config } = body;
    return { body: this.setPlanningConfig(String(tenantId), config as Partial<PlanningConfig>) };
  }
}

const books = new WeakMap<BackofficeState, NewShiftBook>();

export function newShiftBookOf(state: BackofficeState): NewShiftBook {
  let book = books.get(state);
  if (!book) {
    book = new NewShiftBook();
    books.set(state, book);
  }
  return book;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function bodyOf(ctx: RouteContext): Record<string, unknown> {
  if (!isRecord(ctx.body)) throw new HttpError(400, "Invalid request body", "INVALID_BODY");
  return ctx.body;
}

/** The GTIN-14 of a GTIN-8, -12, -13 or -14 with a right check digit; null otherwise. */
export function gtin14Of(text: unknown): string | null {
  if (typeof text !== "string" || !/^\d+$/.test(text) || ![8, 12, 13, 14].includes(text.length)) return null;
  if (gs1CheckDigit(text.slice(0, -1)) !== Number(text.at(-1))) return null;
  return text.padStart(14, "0");
}

function productOf(ctx: RouteContext, device: Device, id: unknown): Product {
  const product = typeof id === "string" ? ctx.state.products.get(id) : undefined;
  if (!product || product.tenantId !== device.tenantId) throw new HttpError(404, "Product not found", "PRODUCT_NOT_FOUND");
  return product;
}

function templatesOf(state: BackofficeState, tenantId: string, purpose: LabelTemplate["purpose"]): LabelTemplate[] {
  return [...state.labelTemplates.values()].filter((t) => t.tenantId === tenantId && t.purpose === purpose);
}

function size(spec: unknown): { widthMm: number; heightMm: number; dpi: number } {
  const s = isRecord(spec) ? spec : {};
  return { widthMm: Number(s.widthMm), heightMm: Number(s.heightMm), dpi: Number(s.dpi) };
}

function templateItem(t: LabelTemplate) {
  const { widthMm, heightMm } = size(t.spec);
  return { id: t.id, name: t.name, widthMm, heightMm };
}

function defaultOf(templates: LabelTemplate[], preferred: string | null | undefined): string | null {
  if (preferred && templates.some((t) => t.id === preferred)) return preferred;
  return templates.find((t) => t.isDefault)?.id ?? null;
}

function templateOf(state: BackofficeState, tenantId: string, purpose: LabelTemplate["purpose"], id: unknown): LabelTemplate | null {
  if (typeof id !== "string") return null;
  const t = state.labelTemplates.get(id);
  return t && t.tenantId === tenantId && t.purpose === purpose ? t : null;
}

function productIdParam(ctx: RouteContext, device: Device): Product {
  return productOf(ctx, device, ctx.url.searchParams.get("productId"));
}

// The duplicate label policy the server confirms: the station's choice with
// a frozen copy of the template and a revision of its own.
function duplicatePolicy(template: LabelTemplate, verification: string, allowPreviouslyAcceptedCodes: boolean) {
  const snapshot = { id: template.id, name: template.name, spec: template.spec };
  return {
    mode: "duplicate_dm",
    verification,
    allowPreviouslyAcceptedCodes,
    templateId: template.id,
    snapshot: { ...snapshot, digest: createHash("sha256").update(canonicalJson(snapshot)).digest("hex") },
    policyRevision: randomUUID(),
  };
}

const NONE_POLICY = { mode: "none", verification: "none", templateId: null, snapshot: null, policyRevision: null };

function validationPolicy(ctx: RouteContext, device: Device, choice: unknown): Record<string, unknown> {
  if (choice === undefined || choice === null) return { ...NONE_POLICY };
  if (!isRecord(choice)) throw new HttpError(400, "Invalid validation print choice", "INVALID_VALIDATION_PRINT");
  if (choice.mode === "none") {
    if (Object.keys(choice).length !== 1) throw new HttpError(400, "Invalid validation print choice", "INVALID_VALIDATION_PRINT");
    return { ...NONE_POLICY };
  }
  const known = ["mode", "verification", "allowPreviouslyAcceptedCodes", "templateId"];
  const allow = choice.allowPreviouslyAcceptedCodes ?? false;
  if (
    choice.mode !== "duplicate_dm" ||
    Object.keys(choice).some((k) => !known.includes(k)) ||
    (choice.verification !== "none" && choice.verification !== "required") ||
    typeof allow !== "boolean"
  ) {
    throw new HttpError(400, "Invalid validation print choice", "INVALID_VALIDATION_PRINT");
  }
  const config = newShiftBookOf(ctx.state).planningConfig(device.tenantId);
  if (config.validationPrintProtocol !== DUPLICATE_DM_PROTOCOL) throw new HttpError(422, "Duplicate printing is not configured", "VALIDATION_PRINT_UNAVAILABLE");
  if (allow && config.validationReprocessingProtocol !== REPROCESSING_PROTOCOL) {
    throw new HttpError(422, "Reprocessing is not configured", "VALIDATION_REPROCESSING_UNAVAILABLE");
  }
  const template = templateOf(ctx.state, device.tenantId, "product", choice.templateId);
  if (!template) throw new HttpError(422, "Product label template not found", "PRODUCT_LABEL_TEMPLATE_NOT_FOUND");
  return duplicatePolicy(template, choice.verification, allow);
}

function issuerPrefixOf(state: BackofficeState, tenantId: string): string | null {
  return state.tenants.get(tenantId)?.ssccIssuerPrefix ?? state.ssccBlocks.filter((b) => b.tenantId === tenantId).at(-1)?.issuerPrefix ?? null;
}

// A block of serials after every block of the same prefix and digit handed out so far.
function handOutBlock(state: BackofficeState, shift: Shift, extensionDigit: number): void {
  const prefix = issuerPrefixOf(state, shift.tenantId);
  if (prefix === null) return;
  const last = state.ssccBlocks
    .filter((b) => b.issuerPrefix === prefix && b.extensionDigit === extensionDigit)
    .reduce((max, b) => Math.max(max, b.toSerial), -1);
  const fromSerial = last + 1;
  state.ssccBlocks.push({
    tenantId: shift.tenantId,
    shiftId: shift.id,
    issuerPrefix: prefix,
    extensionDigit,
    fromSerial,
    toSerial: fromSerial + SSCC_BLOCK_SIZE - 1,
    consumedThroughSerial: null,
    revoked: false,
  });
}

function dateOf(value: unknown, name: string, nullable: boolean): string | null {
  if (nullable && (value === null || value === undefined)) return null;
  if (typeof value !== "string" || !DATE.test(value) || Number.isNaN(Date.parse(value))) throw new HttpError(400, `Invalid ${name}`, "INVALID_DATE");
  return value;
}

function createShift(ctx: RouteContext): Shift {
  const device = ctx.device();
  const body = bodyOf(ctx);
  const product = productOf(ctx, device, body.productId);
  const mode = body.mode;
  if (mode !== "validation" && mode !== "aggregation") throw new HttpError(400, "Invalid shift mode", "INVALID_MODE");
  const plannedDate = dateOf(body.plannedDate, "planned date", false)!;
  const productionDate = dateOf(body.productionDate, "production date", true);
  let boxTemplate: LabelTemplate | null = null;
  let palletTemplate: LabelTemplate | null = null;
  let palletsEnabled = false;
  let validationPrint: Record<string, unknown> | null = null;
  if (mode === "aggregation") {
    boxTemplate = templateOf(ctx.state, device.tenantId, "box", body.boxLabelTemplateId);
    if (!boxTemplate) throw new HttpError(422, "A box label template is required", "BOX_LABEL_TEMPLATE_REQUIRED");
    if (body.palletsEnabled !== undefined && typeof body.palletsEnabled !== "boolean") throw new HttpError(400, "Invalid pallet choice", "INVALID_BODY");
    palletsEnabled = body.palletsEnabled === true;
    if (palletsEnabled) {
      if (!(Number(product.palletBoxCapacity) > 0)) throw new HttpError(422, "The product has no pallet capacity", "PALLET_CAPACITY_REQUIRED");
      palletTemplate = templateOf(ctx.state, device.tenantId, "pallet", body.palletLabelTemplateId);
      if (!palletTemplate) throw new HttpError(422, "A pallet label template is required", "PALLET_LABEL_TEMPLATE_REQUIRED");
    }
  } else {
    validationPrint = validationPolicy(ctx, device, body.validationPrint);
  }

  const month = monthKey(plannedDate);
  const seq =
    [...ctx.state.shifts.values()].filter((s) => s.tenantId === device.tenantId && s.numberMonthKey === month).reduce((max, s) => Math.max(max, s.numberSeq ?? 0), 0) + 1;
  const shift: Shift = {
    id: randomUUID(),
    tenantId: device.tenantId,
    lineId: device.lineId,
    number: `${formatNumber(month, seq)}/S`,
    numberMonthKey: month,
    numberSeq: seq,
    createdFrom: "station",
    productId: product.id,
    plannedDate,
    productionDate,
    plannedQty: null,
    mode,
    palletsEnabled,
    status: "planned",
    counterpartyId: null,
    counterpartyName: null,
    counterpartyGln: null,
    labelTemplateId: boxTemplate?.id ?? null,
    boxLabelTemplateId: boxTemplate?.id ?? null,
    palletLabelTemplateId: palletTemplate?.id ?? null,
    boxCapacity: product.boxCapacity ?? null,
    palletBoxCapacity: palletsEnabled ? (product.palletBoxCapacity ?? null) : null,
    openedAt: null,
    validationPrint,
    ssccIssuerCounterpartyId: null,
    stationCloseAccess: { kind: "single_device", ownerDeviceId: device.id },
  };
  ctx.state.shifts.set(shift.id, shift);
  if (mode === "aggregation") {
    handOutBlock(ctx.state, shift, 0);
    if (palletsEnabled) handOutBlock(ctx.state, shift, 1);
  }
  return shift;
}

export function registerNewShiftRoutes(router: Router): void {
  router.add("POST", "/products/gtin-check", (ctx) => {
    ctx.device();
    const gtin14 = gtin14Of(bodyOf(ctx).gtin);
    if (gtin14 === null) throw new HttpError(400, "Invalid GTIN", "GTIN_INVALID");
    return { body: { gtin14, valid: true } };
  });

  // The tenant's products whose GTIN or name holds the search text.
  router.add("GET", "/products", (ctx) => {
    const device = ctx.device();
    const search = (ctx.url.searchParams.get("search") ?? "").trim().toLowerCase();
    const items = [...ctx.state.products.values()]
      .filter((p) => p.tenantId === device.tenantId && (p.status ?? "active") === "active")
      .filter((p) => search === "" || p.gtin14.includes(search) || p.name.toLowerCase().includes(search))
      .slice(0, SEARCH_LIMIT)
      .map((p) => ({ id: p.id, gtin14: p.gtin14, name: p.name, palletBoxCapacity: p.palletBoxCapacity ?? null }));
    return { body: { items } };
  });

  router.add("GET", "/shifts/box-label-templates", (ctx) => {
    const device = ctx.device();
    const product = productIdParam(ctx, device);
    const templates = templatesOf(ctx.state, device.tenantId, "box");
    return { body: { items: templates.map(templateItem), defaultBoxLabelTemplateId: defaultOf(templates, product.defaultLabelTemplateId) } };
  });

  router.add("GET", "/shifts/pallet-label-templates", (ctx) => {
    const device = ctx.device();
    productIdParam(ctx, device);
    const templates = templatesOf(ctx.state, device.tenantId, "pallet");
    return { body: { items: templates.map(templateItem), defaultPalletLabelTemplateId: defaultOf(templates, null) } };
  });

  router.add("GET", "/shifts/product-label-templates", (ctx) => {
    const device = ctx.device();
    productIdParam(ctx, device);
    const items = templatesOf(ctx.state, device.tenantId, "product").map((t) => ({ ...templateItem(t), dpi: size(t.spec).dpi }));
    return { body: { items } };
  });

  router.add("GET", "/shifts/planning-config", (ctx) => {
    const device = ctx.device();
    productIdParam(ctx, device);
    return { body: newShiftBookOf(ctx.state).planningConfig(device.tenantId) };
  });

  router.add("POST", "/shifts", (ctx) => {
    const shift = createShift(ctx);
    return { status: 201, body: { ...shiftSummary(ctx.state, shift), validationPrint: shift.validationPrint } };
  });
}
