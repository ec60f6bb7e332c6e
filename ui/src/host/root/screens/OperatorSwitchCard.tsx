// Stands in the floor's place while the operator is being changed, and
// when that failed; the shell's switch control offers the retry.
import { useTexts } from "../../../foundation/texts";
import { Banner, Card } from "../../../foundation/widgets";

export function OperatorSwitchCard({ failed }: { failed: boolean }) {
  const { t } = useTexts();
  return (
    <main className="operator-switch-screen" data-screen={failed ? "operator-switch-failed" : "operator-switch-settling"}>
      <Card>{failed ? <Banner tone="error">{t("operatorSwitch.error")}</Banner> : <p role="status">{t("operatorSwitch.pending")}</p>}</Card>
    </main>
  );
}
