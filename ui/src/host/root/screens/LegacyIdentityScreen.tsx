// The screens of a legacy enrolment (a device key without a device
// identity), all titled "Station service required": no trusted origin, the
// update under way, waiting for a connection (with its retry), and a key
// the server would not vouch for. The sign-in screen shows the same
// resolving and degraded texts as its notice.
import { useTexts } from "../../../foundation/texts";
import { Banner, Button, Card } from "../../../foundation/widgets";
import type { LegacyIdentityScreenProps } from "../slots";

const TEXT = {
  "missing-origin": "legacyIdentity.missingServer",
  resolving: "legacyIdentity.resolving",
  degraded: "legacyIdentity.degraded",
  rejected: "legacyIdentity.rejected",
} as const;

function RetryButton({ onRetry }: { onRetry: () => void }) {
  const { t } = useTexts();
  return <Button onClick={onRetry}>{t("legacyIdentity.retry")}</Button>;
}

export function LegacyIdentityScreen({ view, onRetry }: LegacyIdentityScreenProps) {
  const { t } = useTexts();
  const action = onRetry && view === "degraded" ? <RetryButton onRetry={onRetry} /> : undefined;
  return (
    <main className="legacy-identity-screen" data-screen={`legacy-${view}`}>
      <Card title={t("legacyIdentity.title")} titleAs="h1" actions={action}>
        <Banner tone={view === "resolving" ? "info" : view === "degraded" ? "warn" : "error"}>{t(TEXT[view])}</Banner>
      </Card>
    </main>
  );
}

/** The notice of the sign-in screen while an identity update is resolving or waiting. */
export function LegacyIdentityNotice({ state, onRetry }: { state: "resolving" | "degraded"; onRetry: () => void }) {
  const { t } = useTexts();
  return (
    <div className="legacy-identity-notice" data-legacy-identity={state}>
      <Banner tone={state === "resolving" ? "info" : "warn"}>{t(TEXT[state])}</Banner>
      {state === "degraded" ? <RetryButton onRetry={onRetry} /> : null}
    </div>
  );
}
