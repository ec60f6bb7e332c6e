// The found stage: the product's shift mode, pallets or duplicate
// printing beside it, and the optional production date.
import { useTexts } from "../../foundation/texts";
import { Button, DatePicker } from "../../foundation/widgets";
import { hasPalletCapacity, type ShiftMode } from "./draft";
import type { NewShiftProduct } from "./server";

export interface FoundStageProps {
  product: NewShiftProduct;
  mode: ShiftMode;
  pallets: boolean;
  printEnabled: boolean;
  productionDate: string | null;
  onChooseMode(mode: ShiftMode): void;
  onPallets(pallets: boolean): void;
  onPrintSettings(): void;
  onProductionDate(date: string | null): void;
}

export function FoundStage({ product, mode, pallets, printEnabled, productionDate, onChooseMode, onPallets, onPrintSettings, onProductionDate }: FoundStageProps) {
  const { t, language } = useTexts();
  return (
    <div className="new-shift__found">
      <div className="new-shift__choice" role="group" aria-label={t("shifts.modeLabel")}>
        {(["validation", "aggregation"] as const).map((m) => (
          <Button key={m} variant={mode === m ? "primary" : "secondary"} size="floor" aria-pressed={mode === m} onClick={() => onChooseMode(m)}>
            {t(m === "validation" ? "shifts.modeValidation" : "shifts.modeAggregation")}
          </Button>
        ))}
      </div>
      {mode === "validation" ? (
        <Button variant="secondary" size="floor" onClick={onPrintSettings}>
          {t("shifts.printSettingsEntry", { mode: t(printEnabled ? "shifts.printDuplicateShort" : "shifts.printOff") })}
        </Button>
      ) : (
        <div className="new-shift__pallets">
          <div className="new-shift__choice" role="group" aria-label={t("shifts.palletsLabel")}>
            <Button variant={!pallets ? "primary" : "secondary"} size="floor" aria-pressed={!pallets} onClick={() => onPallets(false)}>
              {t("shifts.palletsOff")}
            </Button>
            <Button
              variant={pallets ? "primary" : "secondary"}
              size="floor"
              aria-pressed={pallets}
              disabled={!hasPalletCapacity(product)}
              onClick={() => onPallets(true)}
            >
              {t("shifts.palletsOn")}
            </Button>
          </div>
          <p className="new-shift__note">
            {hasPalletCapacity(product)
              ? t("shifts.palletCapacityFromProduct", { capacity: String(product.palletBoxCapacity) })
              : t("shifts.palletCapacityMissing")}
          </p>
        </div>
      )}
      <DatePicker
        label={t("shifts.productionDate")}
        hint={t("shifts.productionDateHint")}
        value={productionDate}
        onValueChange={(value) => onProductionDate(value ?? null)}
        placeholder={t("shifts.productionDatePlaceholder")}
        locale={language === "en" ? "en-GB" : "ru-RU"}
        clearLabel={t("shifts.productionDateClear")}
        calendarLabel={t("shifts.productionDateCalendar")}
        previousMonthLabel={t("shifts.productionDatePreviousMonth")}
        nextMonthLabel={t("shifts.productionDateNextMonth")}
      />
    </div>
  );
}
