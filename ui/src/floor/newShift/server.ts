// The new-shift screen's server calls, each answer checked on the way in:
// a wrong type or an endless list fails with a clear error instead of
// reaching the screen.
import { z } from "zod";
import { boundedList } from "../../devices/codes/bounded";
import { parseProductLabelTemplateList, type ProductLabelTemplateItem } from "../../devices/productLabels";
import { apiPath, type StationApiClient } from "../../link/api";
import { parseShiftSummary, type ShiftSummary } from "../tasks/shiftList";

export const INVALID_PRODUCT_LIST = "Invalid product list response";
export const INVALID_TEMPLATE_LIST = "Invalid label template list response";
export const INVALID_PLANNING_CONFIG = "Invalid planning configuration response";
export const INVALID_CREATED_SHIFT = "Invalid shift creation response";
export const INVALID_OPENED_SHIFT = "Invalid shift open response";

/** More than any catalogue search or template list answers; a longer list is refused, not walked. */
export const MAX_LISTED = 1_000;

export interface NewShiftProduct {
  readonly id: string;
  readonly gtin14: string;
  readonly name: string;
  /** Boxes per pallet from the product card; pallets need it above 0. */
  readonly palletBoxCapacity: number | null;
}

export interface TemplateItem {
  readonly id: string;
  readonly name: string;
  readonly widthMm: number;
  readonly heightMm: number;
}

export interface TemplateList {
  readonly items: readonly TemplateItem[];
  readonly defaultId: string | null;
}

export interface PlanningConfig {
  readonly validationPrintProtocol: string | null;
  readonly validationReprocessingProtocol: string | null;
}

export interface OpenedShift {
  readonly shift: ShiftSummary;
  /** The policy the server confirms, as sent; undefined when the answer has none. */
  readonly validationPrint: unknown;
}

const id = z.string().min(1).max(200);
const name = z.string().min(1).max(512);
const millimetres = z.number().finite().positive().max(10_000);

const ProductSchema = z.object({
  id,
  gtin14: z.string().regex(/^[0-9]{14}$/),
  name,
  palletBoxCapacity: z.number().int().safe().nonnegative().nullable().optional(),
});
const ProductListSchema = z.object({ items: boundedList(ProductSchema, MAX_LISTED) });

const TemplateItemSchema = z.object({ id, name, widthMm: millimetres, heightMm: millimetres });
const items = boundedList(TemplateItemSchema, MAX_LISTED);
const BoxTemplatesSchema = z.object({ items, defaultBoxLabelTemplateId: id.nullable().optional() });
const PalletTemplatesSchema = z.object({ items, defaultPalletLabelTemplateId: id.nullable().optional() });

const protocol = z.string().max(200).nullable().optional();
const PlanningConfigSchema = z.object({ validationPrintProtocol: protocol, validationReprocessingProtocol: protocol });

function parsed<T>(schema: z.ZodType<T, z.ZodTypeDef, unknown>, value: unknown, message: string): T {
  const result = schema.safeParse(value);
  if (!result.success) throw new Error(message);
  return result.data;
}

/** Asks the server to check the GTIN; its refusal is the error. */
export async function checkGtin(client: StationApiClient, gtin14: string): Promise<void> {
  await client.post("/products/gtin-check", { gtin: gtin14 });
}

/** The catalogue's product with exactly this GTIN-14, or null. */
export async function findProduct(client: StationApiClient, gtin14: string): Promise<NewShiftProduct | null> {
  const list = parsed(ProductListSchema, await client.get(apiPath`/products?search=${gtin14}`), INVALID_PRODUCT_LIST);
  const item = list.items.find((p) => p.gtin14 === gtin14);
  return item ? { id: item.id, gtin14: item.gtin14, name: item.name, palletBoxCapacity: item.palletBoxCapacity ?? null } : null;
}

function templateItems(list: readonly TemplateItem[]): TemplateItem[] {
  return list.map((t) => ({ id: t.id, name: t.name, widthMm: t.widthMm, heightMm: t.heightMm }));
}

export async function loadBoxTemplates(client: StationApiClient, productId: string): Promise<TemplateList> {
  const answer = parsed(BoxTemplatesSchema, await client.get(apiPath`/shifts/box-label-templates?productId=${productId}`), INVALID_TEMPLATE_LIST);
  return { items: templateItems(answer.items), defaultId: answer.defaultBoxLabelTemplateId ?? null };
}

export async function loadPalletTemplates(client: StationApiClient, productId: string): Promise<TemplateList> {
  const answer = parsed(PalletTemplatesSchema, await client.get(apiPath`/shifts/pallet-label-templates?productId=${productId}`), INVALID_TEMPLATE_LIST);
  return { items: templateItems(answer.items), defaultId: answer.defaultPalletLabelTemplateId ?? null };
}

export async function loadProductLabelTemplates(client: StationApiClient, productId: string): Promise<ProductLabelTemplateItem[]> {
  return parseProductLabelTemplateList(await client.get(apiPath`/shifts/product-label-templates?productId=${productId}`)).items;
}

export async function loadPlanningConfig(client: StationApiClient, productId: string): Promise<PlanningConfig> {
  const answer = parsed(PlanningConfigSchema, await client.get(apiPath`/shifts/planning-config?productId=${productId}`), INVALID_PLANNING_CONFIG);
  return { validationPrintProtocol: answer.validationPrintProtocol ?? null, validationReprocessingProtocol: answer.validationReprocessingProtocol ?? null };
}

export async function createShift(client: StationApiClient, request: object): Promise<ShiftSummary> {
  const answer = await client.post("/shifts", request);
  try {
    return parseShiftSummary(answer);
  } catch {
    throw new Error(INVALID_CREATED_SHIFT);
  }
}

/** Opens the created shift (no body): the opened shift and its confirmed policy. */
export async function openCreatedShift(client: StationApiClient, shiftId: string): Promise<OpenedShift> {
  const answer = await client.post(apiPath`/shifts/${shiftId}/open`);
  let shift: ShiftSummary;
  try {
    shift = parseShiftSummary(answer);
  } catch {
    throw new Error(INVALID_OPENED_SHIFT);
  }
  if (shift.id !== shiftId) throw new Error(INVALID_OPENED_SHIFT);
  const validationPrint = (answer as Record<string, unknown>).validationPrint;
  return { shift, validationPrint };
}
