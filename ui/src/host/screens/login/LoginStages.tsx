// The bodies of the sign-in stages.
import { useTexts } from "../../../foundation/texts";
import { Glyph, NumericKeypad } from "../../../foundation/widgets";
import { LOGIN_MAX_DIGITS, PIN_MAX_DIGITS, type Login } from "./useLogin";

export function BadgeIllustration() {
  return (
    <svg className="login-screen__illustration" width="160" height="112" viewBox="0 0 160 112" aria-hidden="true" focusable="false">
      <rect x="8" y="20" width="64" height="84" rx="8" fill="var(--surface-card)" stroke="var(--line-strong)" strokeWidth="2" />
      <rect x="28" y="12" width="24" height="12" rx="3" fill="var(--line-strong)" />
      <circle cx="40" cy="50" r="12" fill="var(--line-strong)" />
      <rect x="22" y="72" width="36" height="6" rx="3" fill="var(--line-strong)" />
      <rect x="22" y="84" width="24" height="6" rx="3" fill="var(--line)" />
      <path d="M96 44h40l12 24H108z" fill="var(--surface-inverse)" />
      <rect x="112" y="68" width="14" height="36" rx="4" fill="var(--surface-inverse)" />
      <path className="login-screen__beam" d="M96 50L76 62M96 58L76 62M96 66L76 62" stroke="var(--ok-fg, var(--fg-2))" strokeWidth="2" />
    </svg>
  );
}

export function BadgeStage() {
  const { t } = useTexts();
  return (
    <div className="login-screen__badge">
      <p className="login-screen__ready">
        <Glyph name="check" size={16} /> {t("login.badgeReady")}
      </p>
      <BadgeIllustration />
      <p className="login-screen__instruction">{t("login.badgeInstruction")}</p>
      <p className="login-screen__explanation">{t("login.badgeExplanation")}</p>
    </div>
  );
}

export function LoginStage({ l }: { l: Login }) {
  const { t } = useTexts();
  return (
    <div className="login-screen__entry">
      <output className="login-screen__typed" aria-label={t("login.loginLabel")}>
        {l.login}
      </output>
      <NumericKeypad
        value={l.login}
        onChange={l.setLogin}
        maxLength={LOGIN_MAX_DIGITS}
        size="floor"
        disabled={l.busy}
        ariaLabel={t("login.loginKeypad")}
        backspaceLabel={t("login.backspace")}
        clearLabel={t("login.clear")}
      />
    </div>
  );
}

export function PinStage({ l }: { l: Login }) {
  const { t } = useTexts();
  return (
    <div className="login-screen__entry">
      <output className="login-screen__typed login-screen__typed--pin" aria-label={t("login.pinLabel")}>
        {"•".repeat(l.pin.length)}
      </output>
      <NumericKeypad
        value={l.pin}
        onChange={l.setPin}
        maxLength={PIN_MAX_DIGITS}
        size="floor"
        disabled={l.busy}
        ariaLabel={t("login.pinKeypad")}
        backspaceLabel={t("login.backspace")}
        clearLabel={t("login.clear")}
      />
    </div>
  );
}
