// Placeholder of the pairing screen: names the screen and what to do, and
// stands where the pairing module's screen will. It pairs nothing.
import { useTexts } from "../../../foundation/texts";
import { Card } from "../../../foundation/widgets";
import type { PairingScreenProps } from "../slots";

export function PairingScreenPlaceholder({ pairingServerUrl }: PairingScreenProps) {
  const { t } = useTexts();
  return (
    <main className="enrollment-screen" data-screen="pairing" data-server-url={pairingServerUrl ?? ""}>
      <Card className="enrollment-screen__card" title={t("enroll.title")} titleAs="h1">
        <p className="enrollment-screen__prompt">{t("enroll.codePrompt")}</p>
      </Card>
    </main>
  );
}
