// Placeholder of the operator sign-in screen: names the screen and shows
// the root's notice. It signs nobody in.
import { useTexts } from "../../../foundation/texts";
import { Card } from "../../../foundation/widgets";
import type { LoginScreenProps } from "../slots";

export function LoginScreenPlaceholder({ notice, online }: LoginScreenProps) {
  const { t } = useTexts();
  return (
    <main className="login-screen" data-screen="login" data-online={online ? "true" : "false"}>
      <Card className="login-screen__card" title={t("login.title")} titleAs="h1">
        <p className="login-screen__prompt">{t("login.badgePrimary")}</p>
        {notice}
      </Card>
    </main>
  );
}
