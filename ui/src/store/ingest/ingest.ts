// Writing a shift bundle into the mirror: one upsert of `shift_mirror` and
// one of `product_mirror`. The merge rules live in the SQL, so that they
// judge the row as it is at the moment of the write:
// - a shift closed here (or with its closure waiting to be delivered)
//   never reopens through a bundle;
// - the SSCC issuer prefix changes only with a full bundle, since only a
//   full bundle brings the blocks that go with it;
// - the number changes only when the server sends the member at all;
// - the production date changes only when sent and only while no box of
//   the shift is closed: a closed box has printed it.
// - the product's image columns change only when the server sends `image`;
//   a removed image also drops the pointer to the local copy.
import type { SqlValue, StationDb } from "../station-db";
import { has, parseShiftBundle, type ShiftBundle } from "./bundle";
import { buildShiftExecutionScope } from "./scope";

/** The shift's stored validation print context: the policy and the label
 * facts it prints with (null when the policy prints nothing). */
export interface ProductLabelContext {
  readonly policy: { readonly mode: string } & Record<string, unknown>;
  readonly labelContext: Record<string, unknown> | null;
}

export type BundleKind = "full" | "reference";

type RunDb = Pick<StationDb, "run">;

const SHIFT_UPSERT = `INSERT INTO shift_mirror (
  id, status, mode, product_id, product_name, line_id, line_name, counterparty_id, counterparty_name,
  counterparty_gln, label_template_id, label_template_name, label_template_spec, planned_qty, planned_date,
  production_date, box_capacity, pallet_box_capacity, pallets_enabled, opened_at, issuer_prefix,
  box_label_template_spec, pallet_label_template_spec, number, validation_print_context, execution_scope_json
) VALUES (
  ?1, CASE WHEN EXISTS (SELECT 1 FROM shift_close_outbox WHERE shift_id = ?1) THEN 'closed' ELSE ?2 END,
  ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26
)
ON CONFLICT (id) DO UPDATE SET
  status = CASE
    WHEN shift_mirror.status = 'closed' OR EXISTS (SELECT 1 FROM shift_close_outbox WHERE shift_id = excluded.id)
      THEN 'closed'
    ELSE excluded.status END,
  mode = excluded.mode,
  product_id = excluded.product_id,
  product_name = excluded.product_name,
  line_id = excluded.line_id,
  line_name = excluded.line_name,
  counterparty_id = excluded.counterparty_id,
  counterparty_name = excluded.counterparty_name,
  counterparty_gln = excluded.counterparty_gln,
  label_template_id = excluded.label_template_id,
  label_template_name = excluded.label_template_name,
  label_template_spec = excluded.label_template_spec,
  planned_qty = excluded.planned_qty,
  planned_date = excluded.planned_date,
  production_date = CASE
    WHEN ?28 = 0 THEN shift_mirror.production_date
    WHEN EXISTS (SELECT 1 FROM boxes_mirror WHERE shift_id = excluded.id AND closed_at IS NOT NULL)
      THEN shift_mirror.production_date
    ELSE excluded.production_date END,
  box_capacity = excluded.box_capacity,
  pallet_box_capacity = excluded.pallet_box_capacity,
  pallets_enabled = excluded.pallets_enabled,
  opened_at = excluded.opened_at,
  issuer_prefix = CASE WHEN ?27 = 1 THEN excluded.issuer_prefix ELSE shift_mirror.issuer_prefix END,
  box_label_template_spec = excluded.box_label_template_spec,
  pallet_label_template_spec = excluded.pallet_label_template_spec,
  number = CASE WHEN ?29 = 1 THEN excluded.number ELSE shift_mirror.number END,
  validation_print_context = excluded.validation_print_context,
  execution_scope_json = excluded.execution_scope_json`;

const PRODUCT_COLUMNS = `id, gtin14, name, print_name, product_group, box_capacity, pallet_box_capacity, status,
  default_counterparty_id, default_label_template_id, egais_code, shelf_life_days`;

const PRODUCT_UPDATES = `gtin14 = excluded.gtin14,
  name = excluded.name,
  print_name = excluded.print_name,
  product_group = excluded.product_group,
  box_capacity = excluded.box_capacity,
  pallet_box_capacity = excluded.pallet_box_capacity,
  status = excluded.status,
  default_counterparty_id = excluded.default_counterparty_id,
  default_label_template_id = excluded.default_label_template_id,
  egais_code = excluded.egais_code,
  shelf_life_days = excluded.shelf_life_days`;

const PRODUCT_UPSERT = `INSERT INTO product_mirror (${PRODUCT_COLUMNS})
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (id) DO UPDATE SET ${PRODUCT_UPDATES}`;

const PRODUCT_WITH_IMAGE_UPSERT = `INSERT INTO product_mirror (${PRODUCT_COLUMNS},
  image_checksum, image_content_type, image_byte_size, image_width, image_height)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (id) DO UPDATE SET ${PRODUCT_UPDATES},
  image_checksum = excluded.image_checksum,
  image_content_type = excluded.image_content_type,
  image_byte_size = excluded.image_byte_size,
  image_width = excluded.image_width,
  image_height = excluded.image_height,
  image_pointer_checksum = CASE WHEN excluded.image_checksum IS NULL THEN NULL
    ELSE product_mirror.image_pointer_checksum END`;

const value = (v: string | number | null | undefined): SqlValue => (v === undefined ? null : v);
const jsonText = (v: unknown): SqlValue => (v === undefined || v === null ? null : JSON.stringify(v));
const flag = (on: boolean): number => (on ? 1 : 0);

function shiftValues(bundle: ShiftBundle, kind: BundleKind, context: ProductLabelContext | null): SqlValue[] {
  const s = bundle.shift;
  return [
    s.id,
    s.status,
    s.mode,
    s.productId,
    value(s.productName),
    value(s.lineId),
    value(s.lineName),
    value(s.counterpartyId),
    value(s.counterpartyName),
    value(bundle.counterpartyGln),
    value(s.labelTemplateId),
    value(s.labelTemplateName),
    jsonText(bundle.labelTemplate?.spec),
    value(s.plannedQty),
    value(s.plannedDate),
    value(s.productionDate),
    value(s.boxCapacity),
    value(s.palletBoxCapacity),
    flag(s.palletsEnabled === true),
    value(s.openedAt),
    value(bundle.sscc?.issuerPrefix),
    jsonText(bundle.boxLabelTemplate?.spec),
    jsonText(bundle.palletLabelTemplate?.spec),
    value(s.number),
    jsonText(context),
    jsonText(buildShiftExecutionScope(bundle)),
    flag(kind === "full"),
    flag(has(s, "productionDate")),
    flag(has(s, "number")),
  ];
}

function productStatement(bundle: ShiftBundle): { sql: string; values: SqlValue[] } {
  const p = bundle.product;
  const values: SqlValue[] = [
    p.id,
    p.gtin14,
    p.name,
    value(p.printName),
    value(p.productGroup),
    value(p.boxCapacity),
    value(p.palletBoxCapacity),
    p.status,
    value(p.defaultCounterpartyId),
    value(p.defaultLabelTemplateId),
    value(p.egaisCode),
    value(p.shelfLifeDays),
  ];
  if (!has(p, "image")) return { sql: PRODUCT_UPSERT, values };
  const image = p.image ?? null;
  values.push(
    image?.checksum ?? null,
    image?.contentType ?? null,
    image?.byteSize ?? null,
    image?.width ?? null,
    image?.height ?? null,
  );
  return { sql: PRODUCT_WITH_IMAGE_UPSERT, values };
}

/** Writes the two mirror rows of a bundle. `context` is the shift's
 * product-label context as built for this bundle, or null. */
export async function ingestShiftBundle(
  db: RunDb,
  bundle: unknown,
  kind: BundleKind,
  context: ProductLabelContext | null = null,
): Promise<void> {
  const checked = parseShiftBundle(bundle);
  await db.run(SHIFT_UPSERT, shiftValues(checked, kind, context));
  const product = productStatement(checked);
  await db.run(product.sql, product.values);
}
