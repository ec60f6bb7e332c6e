// A shift on the task screen: the product's photo or monogram in the
// product's colour, the shift number with its status, the product, the
// dates, mode and plan, the counterparty and the action.
import { Button, Card, PhaseTag, Tag, type Phase } from "../../foundation/widgets";
import { Isolated, useTexts } from "../../foundation/texts";
import type { ProductImageMeta } from "../../store/images";
import type { StationDb } from "../../store/station-db";
import { shiftStatusKind } from "../shift";
import { cardDate, type CardLocale } from "./cardText";
import { photoTint, ProductPhoto, useProductPhoto } from "./ProductPhoto";
import { numberFormat } from "../../foundation/intl";

export interface ShiftCardProps {
  readonly number: string;
  readonly productName: string | null;
  readonly productPrintName: string | null;
  readonly gtin: string | null;
  readonly plannedDate: string | null;
  readonly productionDate: string | null;
  readonly locale: CardLocale;
  readonly plannedQty: number | null;
  readonly mode: string;
  readonly modeLabel: string;
  readonly palletsEnabled: boolean;
  readonly status: string;
  readonly statusLabel: string | null;
  readonly counterpartyName: string | null;
  readonly actionLabel: string;
  readonly active: boolean;
  readonly disabled: boolean;
  readonly busy?: boolean;
  readonly onAction: () => void;
  readonly db: Pick<StationDb, "run" | "all"> | null;
  readonly productId: string | null;
  readonly image?: ProductImageMeta | null;
  /** Raised when the product's image arrived, to read it again. */
  readonly imageRevision?: number;
}

/** The status chip's phase: planned until started, running while closing. */
export function shiftPhase(status: string): Phase {
  switch (shiftStatusKind(status)) {
    case "active":
      return "active";
    case "closing":
      return "running";
    case "closed":
      return "done";
    case "not_started":
      return "planned";
  }
}

export function ShiftCard(props: ShiftCardProps) {
  const { t } = useTexts();
  const photo = useProductPhoto({ db: props.db, productId: props.productId, image: props.image, revision: props.imageRevision });
  const { style } = photoTint(photo.accent, props.gtin);
  const title = props.productPrintName ?? props.productName;
  const quantity = props.plannedQty === null ? null : numberFormat(props.locale).format(props.plannedQty);
  return (
    <Card className="shift-card" style={style} data-active={props.active ? "true" : undefined} padding={16}>
      <div className="shift-card__layout">
        <ProductPhoto photo={photo} name={props.productName ?? props.productPrintName} gtin={props.gtin} block="shift-card" />
        <div className="shift-card__body">
          <div className="shift-card__head">
            <strong className="shift-card__number">
              <Isolated>{props.number}</Isolated>
            </strong>
            {props.statusLabel ? <PhaseTag phase={shiftPhase(props.status)} label={props.statusLabel} size="floor" /> : null}
          </div>
          {title ? (
            <div className="shift-card__product">
              <Isolated>{title}</Isolated>
            </div>
          ) : null}
          {props.productPrintName && props.productName ? <div className="shift-card__full-name">
              <Isolated>{props.productName}</Isolated>
            </div> : null}
          <div className="shift-card__dates">
            {props.plannedDate ? <span>{`${t("shifts.shiftDateShort")}: ${cardDate(props.plannedDate, props.locale)}`}</span> : null}
            {props.productionDate ? <span>{`${t("shifts.productionShort")}: ${cardDate(props.productionDate, props.locale)}`}</span> : null}
          </div>
          <div className="shift-card__badges">
            <Tag size="floor">{props.modeLabel}</Tag>
            {props.mode === "aggregation" && props.palletsEnabled ? <Tag size="floor">{t("shifts.withPallets")}</Tag> : null}
            <span className="shift-card__plan">{quantity === null ? t("shifts.noPlan") : `${t("shifts.planned")} ${quantity}`}</span>
          </div>
          {props.counterpartyName ? (
            <div className="shift-card__counterparty">
              {t("shifts.forCounterparty")} <Isolated>{props.counterpartyName}</Isolated>
            </div>
          ) : null}
        </div>
        <Button
          className="shift-card__action"
          size="floor"
          variant={props.active ? "primary" : "secondary"}
          disabled={props.disabled}
          loading={props.busy}
          onClick={props.onAction}
        >
          {props.actionLabel}
        </Button>
      </div>
    </Card>
  );
}
