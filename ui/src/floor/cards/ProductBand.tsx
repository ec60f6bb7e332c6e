// The product band at the top of the work screen: the product's photo or
// monogram in the product's colour, its name, GTIN and counterparty, and
// the shift's total against its plan. The band reads the photo again
// whenever the product's image changes, so a new photo from a bundle shows
// without leaving the screen.
import { useEffect, useState } from "react";
import { Tag } from "../../foundation/widgets";
import { Isolated, useTexts } from "../../foundation/texts";
import { onProductImageChange, type ProductImageMeta } from "../../store/images";
import type { StationDb } from "../../store/station-db";
import type { CardLocale } from "./cardText";
import { photoTint, ProductPhoto, useProductPhoto } from "./ProductPhoto";
import { dateTimeFormat, numberFormat } from "../../foundation/intl";

/** The shift's total as the shift progress gives it. */
export interface ShiftTotal {
  readonly scope: "all" | "terminal";
  readonly total: number;
  readonly planned: number | null;
  /** The share of the plan done, 0 to 1, or null without a plan. */
  readonly planRatio: number | null;
  /** This terminal's own count, when others counted too. */
  readonly terminal: number | null;
  /** When the other terminals' figures were fetched, when they are old. */
  readonly othersAsOf: string | number | null;
}

/** The total of this terminal alone, as the shift progress gives it while
 * it has no figures of the other terminals. */
export function terminalShiftTotal(accepted: number, plannedQty: number | null): ShiftTotal {
  const planned = plannedQty !== null && plannedQty > 0 ? plannedQty : null;
  return {
    scope: "terminal",
    total: accepted,
    planned,
    planRatio: planned === null ? null : Math.min(1, accepted / planned),
    terminal: null,
    othersAsOf: null,
  };
}

export interface ProductBandProps {
  readonly productName: string | null;
  readonly counterpartyName: string | null;
  readonly gtin: string | null;
  readonly db: Pick<StationDb, "run" | "all"> | null;
  readonly productId: string | null;
  readonly image?: ProductImageMeta | null;
  readonly total: ShiftTotal;
  readonly locale: CardLocale;
}

/** The bar's width: the plan ratio in percent, to one decimal. */
export function planBarWidth(ratio: number): string {
  const clamped = Math.min(1, Math.max(0, ratio));
  return `${Math.round(clamped * 1000) / 10}%`;
}

function shortTime(value: string | number, locale: CardLocale): string | null {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : dateTimeFormat(locale, { timeStyle: "short" }).format(date);
}

export function ProductBand(props: ProductBandProps) {
  const { t } = useTexts();
  const [revision, setRevision] = useState(0);
  const { productId } = props;
  useEffect(
    () =>
      onProductImageChange((changed) => {
        if (changed === productId) setRevision((r) => r + 1);
      }),
    [productId],
  );
  const photo = useProductPhoto({ db: props.db, productId, image: props.image, revision });
  const { style } = photoTint(photo.accent, props.gtin);
  const number = numberFormat(props.locale);
  const { total } = props;

  const line: string[] = [];
  if (total.planRatio !== null) {
    const percent = numberFormat(props.locale, { style: "percent", maximumFractionDigits: 0 }).format(total.planRatio);
    line.push(t("work.planPercent", { percent }));
  }
  const asOf = total.othersAsOf === null ? null : shortTime(total.othersAsOf, props.locale);
  if (asOf !== null) line.push(t("work.othersAsOf", { time: asOf }));
  else if (total.terminal !== null) line.push(t("work.terminalShare", { value: number.format(total.terminal) }));

  return (
    <section className="product-band" style={style} data-image-revision={revision}>
      <ProductPhoto photo={photo} name={props.productName} gtin={props.gtin} block="product-band" />
      <div className="product-band__info">
        <div className="product-band__name">
          <Isolated>{props.productName}</Isolated>
        </div>
        <div className="product-band__chips">
          {props.gtin ? <Tag size="floor" mono>{`${t("work.gtin")} ${props.gtin}`}</Tag> : null}
          {props.counterpartyName ? (
            <Tag size="floor">
              {t("shifts.forCounterparty")} <Isolated>{props.counterpartyName}</Isolated>
            </Tag>
          ) : null}
        </div>
      </div>
      <div className="product-band__total">
        <div className="product-band__label">{t(total.scope === "all" ? "work.shiftTotalAll" : "work.shiftTotalTerminal")}</div>
        <div className="product-band__count">
          <strong className="product-band__value">{number.format(total.total)}</strong>
          {total.planned !== null ? <span className="product-band__planned">{`/ ${number.format(total.planned)}`}</span> : null}
        </div>
        {total.planRatio !== null ? (
          <div className="product-band__bar" aria-hidden="true">
            <div className="product-band__fill" style={{ width: planBarWidth(total.planRatio) }} />
          </div>
        ) : null}
        {line.length > 0 ? <div className="product-band__line">{line.join(" · ")}</div> : null}
      </div>
    </section>
  );
}
