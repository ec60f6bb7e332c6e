// Reading a mirrored shift back: the floor's view of one `shift_mirror` row
// (`readShiftMirror`) and the shift joined with its product as the labels
// and the shift screens need it (`readShiftContext`).
import type { StationDb } from "../station-db";

type ReadDb = Pick<StationDb, "all">;

export interface ShiftRecord {
  readonly id: string;
  /** The policy of the stored validation print context, or null. */
  readonly validationPrint: Record<string, unknown> | null;
  readonly status: string;
  readonly mode: string;
  readonly counterpartyGln: string | null;
  /** The label templates as stored (parsed JSON), or null; the label code
   * checks them before use. */
  readonly labelTemplateSpec: unknown;
  readonly boxCapacity: number | null;
  readonly palletBoxCapacity: number | null;
  readonly issuerPrefix: string | null;
  readonly boxLabelTemplateSpec: unknown;
  readonly palletLabelTemplateSpec: unknown;
}

export interface ProductImageRecord {
  readonly checksum: string;
  readonly contentType: string;
  readonly byteSize: number;
  readonly width: number;
  readonly height: number;
}

export interface ShiftContext {
  readonly productId: string;
  readonly gtin14: string | null;
  readonly productName: string | null;
  readonly productPrintName: string | null;
  readonly counterpartyName: string | null;
  readonly plannedQty: number | null;
  readonly number: string | null;
  readonly productionDate: string | null;
  readonly egaisCode: string | null;
  readonly shelfLifeDays: number | null;
  /** The image when all of it is stored, null when the product has none,
   * absent when this server never said. */
  readonly image?: ProductImageRecord | null;
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);
const whole = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) ? value : null;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Stored JSON text parsed, or null when the column is empty or not JSON. */
function storedJson(value: unknown): unknown {
  if (typeof value !== "string") return null;
  try {
    return JSON.parse(value) as unknown;
  } catch {
    return null;
  }
}

function storedPolicy(value: unknown): Record<string, unknown> | null {
  const context = storedJson(value);
  return isRecord(context) && isRecord(context.policy) ? context.policy : null;
}

export async function readShiftMirror(db: ReadDb, shiftId: string): Promise<ShiftRecord | null> {
  const rows = await db.all<Record<string, unknown>>(
    `SELECT id, validation_print_context, status, mode, counterparty_gln, label_template_spec,
            box_capacity, pallet_box_capacity, issuer_prefix, box_label_template_spec,
            pallet_label_template_spec
       FROM shift_mirror WHERE id = ?`,
    [shiftId],
  );
  const row = rows[0];
  if (!row) return null;
  return {
    id: String(row.id),
    validationPrint: storedPolicy(row.validation_print_context),
    status: String(row.status),
    mode: String(row.mode),
    counterpartyGln: text(row.counterparty_gln),
    labelTemplateSpec: storedJson(row.label_template_spec),
    boxCapacity: whole(row.box_capacity),
    palletBoxCapacity: whole(row.pallet_box_capacity),
    issuerPrefix: text(row.issuer_prefix),
    boxLabelTemplateSpec: storedJson(row.box_label_template_spec),
    palletLabelTemplateSpec: storedJson(row.pallet_label_template_spec),
  };
}

export async function readShiftContext(db: ReadDb, shiftId: string): Promise<ShiftContext | null> {
  const rows = await db.all<Record<string, unknown>>(
    `SELECT s.product_id, p.gtin14, p.name AS product_name, p.print_name, s.counterparty_name,
            s.planned_qty, s.number, s.production_date, p.egais_code, p.shelf_life_days,
            p.image_checksum, p.image_content_type, p.image_byte_size, p.image_width, p.image_height
       FROM shift_mirror s LEFT JOIN product_mirror p ON p.id = s.product_id
      WHERE s.id = ?`,
    [shiftId],
  );
  const row = rows[0];
  if (!row) return null;
  const context: ShiftContext = {
    productId: String(row.product_id),
    gtin14: text(row.gtin14),
    productName: text(row.product_name),
    productPrintName: text(row.print_name),
    counterpartyName: text(row.counterparty_name),
    plannedQty: whole(row.planned_qty),
    number: text(row.number),
    productionDate: text(row.production_date),
    egaisCode: text(row.egais_code),
    shelfLifeDays: whole(row.shelf_life_days),
  };
  const image = storedImage(row);
  return image === undefined ? context : { ...context, image };
}

function storedImage(row: Record<string, unknown>): ProductImageRecord | null | undefined {
  const checksum = text(row.image_checksum);
  if (checksum === null) return null;
  const contentType = text(row.image_content_type);
  const byteSize = whole(row.image_byte_size);
  const width = whole(row.image_width);
  const height = whole(row.image_height);
  if (contentType === null || byteSize === null || width === null || height === null) return undefined;
  return { checksum, contentType, byteSize, width, height };
}
