// Asked before joining an inventory of another line: what was scanned, the
// station's line beside the task's, and what joining means for the scans.
import { useTexts } from "../../../foundation/texts";
import { Banner, Button, ModalDialog } from "../../../foundation/widgets";
import type { ResolvedInventoryTask } from "../protocol/records";

export interface InventoryJoinConfirmationProps {
  resolved: ResolvedInventoryTask;
  /** The station's line name; none when the station has no line. */
  currentLineName: string | null;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function InventoryJoinConfirmation({ resolved, currentLineName, busy, onCancel, onConfirm }: InventoryJoinConfirmationProps) {
  const { t } = useTexts();
  const { task } = resolved;
  const number = task.inventoryNumber;
  const footer = (
    <>
      <Button variant="secondary" size="floor" disabled={busy} onClick={onCancel}>
        {t("inventory.confirmation.cancel")}
      </Button>
      <Button size="floor" disabled={busy} loading={busy} onClick={onConfirm} data-testid="inventory-join-confirm">
        {busy ? t("inventory.joining") : t("inventory.confirmation.join", { number })}
      </Button>
    </>
  );
  return (
    <ModalDialog open title={t("inventory.confirmation.title")} footer={footer} onClose={() => (busy ? undefined : onCancel())} className="inventory-join-confirmation">
      <p>{t("inventory.confirmation.barcode", { number })}</p>
      <dl aria-label={t("inventory.confirmation.lines")} className="inventory-join-confirmation__lines">
        <div>
          <dt>{t("inventory.confirmation.currentLine")}</dt>
          <dd data-testid="confirmation-current-line">{currentLineName ?? t("inventory.confirmation.unknownLine")}</dd>
        </div>
        <div aria-hidden="true">→</div>
        <div>
          <dt>{t("inventory.confirmation.assignedLine")}</dt>
          <dd data-testid="confirmation-task-line">
            {task.lineName} · {number}
          </dd>
        </div>
      </dl>
      <p>
        {task.productPrintName ?? task.productName} · {t(task.mode === "repack" ? "inventory.modeRepack" : "inventory.modeCheck")}
      </p>
      <Banner tone="warn">{t("inventory.confirmation.warning")}</Banner>
    </ModalDialog>
  );
}
