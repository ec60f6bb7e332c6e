// Operator sign-in: by badge scan, by personnel number and PIN, or by a
// short name search and the PIN, all checked against the local roster.
import "./login.css";
import { useEffect, useRef, type ReactNode } from "react";
import { isolatedSlot, useTexts, withIsolated } from "../../../foundation/texts";
import { Banner, Button } from "../../../foundation/widgets";
import type { Operator, RosterDb } from "../../../store/roster";
import type { RosterSyncResult } from "../../../link/signIn/rosterRefresh";
import { BadgeStage, LoginStage, PinStage } from "./LoginStages";
import { OperatorNameSearch } from "./OperatorNameSearch";
import { useLogin, type LoginLog, type LoginScanSource } from "./useLogin";

export interface LoginScreenProps {
  exec: RosterDb;
  source: LoginScanSource;
  online: boolean;
  refreshRoster?: () => Promise<RosterSyncResult>;
  onAuthed: (operator: Operator) => void;
  notice?: ReactNode;
  log?: LoginLog;
}

function isTextField(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

const consoleLog: LoginLog = (message, detail) => console.error(message, detail);

export function LoginScreen({ exec, source, online, refreshRoster, onAuthed, notice, log = consoleLog }: LoginScreenProps) {
  const { t } = useTexts();
  const l = useLogin({ exec, source, online, refreshRoster, onAuthed, log });
  const pinReady = /^[0-9]{4,6}$/.test(l.pin);
  const keypadShown = l.stage === "login" || l.stage === "pin";
  const typeKey = useRef(l.typeKey);
  typeKey.current = l.typeKey;
  const { endKeyboardTyping } = l;

  // While a keypad is shown, digits, Backspace, Delete and Enter typed on a
  // keyboard edit it. Taken before the page's other listeners (the
  // keyboard-wedge scan source among them) see the key.
  useEffect(() => {
    if (!keypadShown) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey || isTextField(event.target)) return;
      if (typeKey.current(event.key)) event.preventDefault();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      endKeyboardTyping();
    };
  }, [keypadShown, l.stage, endKeyboardTyping]);

  const prompt = {
    badge: t("login.badgePrimary"),
    login: t("login.loginPrompt"),
    search: t("login.nameSearchPrompt"),
    pin: l.pinPromptName !== null ? withIsolated(t("login.pinFor", { name: isolatedSlot(0) }), [l.pinPromptName]) : t("login.pinPrompt"),
  }[l.stage];

  const button = (label: string, onClick: () => void, options: { primary?: boolean; disabled?: boolean } = {}) => (
    <Button size="floor" variant={options.primary ? "primary" : "secondary"} disabled={l.busy || options.disabled} onClick={onClick}>
      {label}
    </Button>
  );
  const back = button(t("login.back"), l.back);
  const findByName = button(t("login.findByName"), l.findByName);
  const usePersonnelNumber = button(t("login.useLogin"), l.toLogin);
  const actions = {
    badge: [findByName, usePersonnelNumber],
    login: [back, findByName, button(t("login.next"), l.next, { primary: true, disabled: l.login === "" })],
    search: [back, usePersonnelNumber],
    pin: [back, button(t("login.submit"), () => void l.signIn(), { primary: true, disabled: !pinReady })],
  }[l.stage];

  return (
    <main className="login-screen" data-screen="login" data-stage={l.stage} data-online={online ? "true" : "false"} aria-busy={l.busy}>
      <section className="login-screen__card">
        <h1 className="login-screen__title">{t("login.title")}</h1>
        <p className="login-screen__prompt">{prompt}</p>
        <div className="login-screen__message">{l.message && <Banner tone={l.message.tone}>{t(l.message.key)}</Banner>}</div>
        <div className="login-screen__body">
          {l.stage === "badge" && <BadgeStage />}
          {l.stage === "login" && <LoginStage l={l} />}
          {l.stage === "pin" && <PinStage l={l} />}
          {l.stage === "search" && (
            <OperatorNameSearch query={l.query} results={l.results} disabled={l.busy} source={source} onQuery={l.setQuery} onChoose={l.choose} />
          )}
        </div>
        <div className="login-screen__actions">
          {actions.map((node, i) => (
            <span key={i}>{node}</span>
          ))}
        </div>
        {notice}
      </section>
    </main>
  );
}
