// The counts of local work kept while the station cannot deliver it.
import { useTexts } from "../../../foundation/texts";
import type { RecoverySummary } from "../recoveryPort";

export function SealedWorkSummary({ summary }: { summary: RecoverySummary | null }) {
  const { t } = useTexts();
  if (!summary) return <p className="sealed-work-summary">{t("enroll.summaryUnknown")}</p>;
  const { scans, inventoryScans, productLabels, boxes, exceptions, closes } = summary;
  return <p className="sealed-work-summary">{t("enroll.sealedWork", { scans, inventoryScans, productLabels, boxes, exceptions, closes })}</p>;
}
