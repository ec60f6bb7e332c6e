// Placeholder of the legacy identity screens: the title and the text of the
// state, with the retry when the root offers one.
import { useTexts } from "../../../foundation/texts";
import { Banner, Button, Card } from "../../../foundation/widgets";
import type { LegacyIdentityScreenProps } from "../slots";

const TEXT = {
  "missing-origin": "legacyIdentity.missingServer",
  resolving: "legacyIdentity.resolving",
  degraded: "legacyIdentity.degraded",
  rejected: "legacyIdentity.rejected",
} as const;

export function LegacyIdentityPlaceholder({ view, onRetry }: LegacyIdentityScreenProps) {
  const { t } = useTexts();
  const action = onRetry && view === "degraded" ? <Button onClick={onRetry}>{t("legacyIdentity.retry")}</Button> : undefined;
  return (
    <main className="legacy-identity-screen" data-screen={`legacy-${view}`}>
      <Card title={t("legacyIdentity.title")} titleAs="h1" actions={action}>
        <Banner tone={view === "resolving" ? "info" : "warn"}>{t(TEXT[view])}</Banner>
      </Card>
    </main>
  );
}
