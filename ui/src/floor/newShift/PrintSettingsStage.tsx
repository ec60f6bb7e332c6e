// The print settings stage of a validation shift: duplicate printing, and
// with it the label scan-back and the reprocessing of accepted codes, as
// far as the product's planning offers them.
import { useTexts } from "../../foundation/texts";
import { Banner, Button } from "../../foundation/widgets";
import { offersPrinting, offersReprocessing } from "./draft";
import type { PlanningConfig } from "./server";
import type { Loaded, PrintEdit } from "./stageState";

export function PrintSettingsStage({ planning, edit, onEdit, onRetry }: { planning: Loaded<PlanningConfig>; edit: PrintEdit; onEdit: (e: PrintEdit) => void; onRetry: () => void }) {
  const { t } = useTexts();
  if (planning.state === "loading") return <p role="status" className="new-shift__loading" aria-busy="true" />;
  if (planning.state === "failed") {
    return (
      <div className="new-shift__print-failed">
        <Banner tone="error">{t("shifts.printSettingsLoadFailed")}</Banner>
        <Button variant="secondary" onClick={onRetry}>
          {t("shifts.retryPrintSettings")}
        </Button>
      </div>
    );
  }
  const printing = offersPrinting(planning.value);
  const reprocessing = offersReprocessing(planning.value);
  return (
    <div className="new-shift__print">
      <label className="new-shift__check">
        <input type="checkbox" checked={printing && edit.printEnabled} disabled={!printing} onChange={(e) => onEdit({ ...edit, printEnabled: e.target.checked })} />
        {t("shifts.printDuplicate")}
      </label>
      {!printing ? <p className="new-shift__note">{t("shifts.printUnavailable")}</p> : null}
      {printing && edit.printEnabled ? (
        <>
          <label className="new-shift__check">
            <input type="checkbox" checked={edit.verificationRequired} onChange={(e) => onEdit({ ...edit, verificationRequired: e.target.checked })} />
            {t("shifts.requireProductLabelVerification")}
          </label>
          <p className="new-shift__note">{t(edit.verificationRequired ? "shifts.printRequiredHint" : "shifts.printNoneHint")}</p>
          <label className="new-shift__check">
            <input
              type="checkbox"
              checked={reprocessing && edit.allowPreviouslyAcceptedCodes}
              disabled={!reprocessing}
              onChange={(e) => onEdit({ ...edit, allowPreviouslyAcceptedCodes: e.target.checked })}
            />
            {t("shifts.allowPreviouslyAcceptedCodes")}
          </label>
          <p className="new-shift__note">{t(reprocessing ? "shifts.reprocessingHint" : "shifts.reprocessingUnavailable")}</p>
        </>
      ) : (
        <p className="new-shift__note">{t("shifts.printCopyHint")}</p>
      )}
    </div>
  );
}
