// While a rejected key is being sealed, and when that failed.
import { useTexts } from "../../../foundation/texts";
import { Banner, Button, Card } from "../../../foundation/widgets";

export function CredentialRecoveryCard({ failed, onRetry }: { failed: boolean; onRetry: () => void }) {
  const { t } = useTexts();
  return (
    <main className="credential-recovery-screen" data-screen={failed ? "recovery-failed" : "recovery-sealing"}>
      <Card title={t("enroll.title")} titleAs="h1" actions={failed ? <Button onClick={onRetry}>{t("enroll.retryRecovery")}</Button> : undefined}>
        {failed ? <Banner tone="error">{t("enroll.recoveryFailed")}</Banner> : <p role="status">{t("enroll.recoverySealing")}</p>}
      </Card>
    </main>
  );
}
