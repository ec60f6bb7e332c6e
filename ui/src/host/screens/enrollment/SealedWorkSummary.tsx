// The counts of the local work kept for the owner, or the plain assurance
// when they cannot be counted.
import { useTexts } from "../../../foundation/texts";
import type { RecoverySummary } from "../../root/recoveryPort";

const shown = (n: number | null | undefined): string | number => (typeof n === "number" ? n : "—");

export function SealedWorkSummary({ summary }: { summary: Partial<RecoverySummary> | null | undefined }) {
  const { t } = useTexts();
  if (!summary) return <p className="sealed-work-summary">{t("enroll.summaryUnknown")}</p>;
  const s = summary;
  return (
    <div className="sealed-work-summary">
      <p>
        {t("enroll.sealedWork", {
          scans: shown(s.scans),
          inventoryScans: shown(s.inventoryScans),
          productLabels: shown(s.productLabels),
          boxes: shown(s.boxes),
          exceptions: shown(s.exceptions),
          closes: shown(s.closes),
        })}
      </p>
      <p>{t("enroll.savedAttention", { conflicts: shown(s.conflicts), quarantined: shown(s.quarantinedLabels), unknownPrints: shown(s.unknownPrints) })}</p>
    </div>
  );
}
