// The sign-in screen's state and its checks. One check at a time: a busy
// flag ignores scans and actions while one runs, and once an operator is
// signed in nothing else happens.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ScanSource } from "../../../devices/hardware";
import {
  normalizeLoginInput,
  rosterRefreshRetry,
  searchOperatorsByName,
  verifyOperatorBadge,
  verifyOperatorPin,
  type OperatorMatch,
  type RetryMessage,
} from "../../../link/signIn";
import { readOperatorsMirror, type Operator, type RosterDb } from "../../../store/roster";
import type { RosterSyncResult } from "../../../link/signIn/rosterRefresh";

export type SignInStage = "badge" | "login" | "search" | "pin";

/** The station's scan source; a keyboard wedge also takes the two calls for typed text. */
export type LoginScanSource = ScanSource & {
  clearPendingInput?: () => void;
  setManualTextEntryActive?: (active: boolean) => void;
};

export interface LoginMessage {
  tone: "info" | "error";
  key:
    | "login.refreshingRoster"
    | "login.rosterRefreshUnavailable"
    | "login.badgeWrong"
    | "login.wrong"
    | "login.loginInvalid"
    | "login.searchUnavailable";
}

export type LoginLog = (message: string, detail?: unknown) => void;

export interface LoginInputs {
  exec: RosterDb;
  source: LoginScanSource;
  online: boolean;
  refreshRoster?: () => Promise<RosterSyncResult>;
  onAuthed: (operator: Operator) => void;
  log: LoginLog;
}

export const LOGIN_MAX_DIGITS = 12;
export const PIN_MAX_DIGITS = 6;

const RETRY_MESSAGES: Record<RetryMessage, LoginMessage> = {
  refreshing: { tone: "info", key: "login.refreshingRoster" },
  refreshUnavailable: { tone: "error", key: "login.rosterRefreshUnavailable" },
};

export function useLogin(inputs: LoginInputs) {
  const [stage, setStageState] = useState<SignInStage>("badge");
  const [login, setLogin] = useState("");
  const [pin, setPin] = useState("");
  const [pinFrom, setPinFrom] = useState<"login" | "search">("login");
  const [pinLogin, setPinLogin] = useState("");
  const [chosenName, setChosenName] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [operators, setOperators] = useState<Operator[]>([]);
  const [message, setMessage] = useState<LoginMessage | null>(null);
  const [busy, setBusyState] = useState(false);

  const latest = useRef(inputs);
  latest.current = inputs;
  const busyRef = useRef(false);
  const authed = useRef(false);
  const mounted = useRef(true);
  const stageRef = useRef<SignInStage>("badge");
  const searchSession = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setStage = (next: SignInStage) => {
    stageRef.current = next;
    setStageState(next);
  };
  const setBusy = (value: boolean) => {
    busyRef.current = value;
    if (mounted.current) setBusyState(value);
  };
  const show = (next: LoginMessage | null) => {
    if (mounted.current) setMessage(next);
  };
  const blocked = () => busyRef.current || authed.current;

  const signIn = (operator: Operator) => {
    if (authed.current) return;
    authed.current = true;
    latest.current.onAuthed(operator);
  };

  // A check, then once more after a roster refresh when it found nobody.
  const runCheck = async (check: () => Promise<Operator | null>, missKey: LoginMessage["key"]) => {
    const { online, refreshRoster } = latest.current;
    const first = await check();
    if (first) {
      signIn(first);
      return "signedIn";
    }
    const retried = await rosterRefreshRetry({ online, refreshRoster, check, onMessage: (m) => show(RETRY_MESSAGES[m]) });
    if (retried.kind === "signedIn") signIn(retried.operator);
    if (retried.kind === "miss") show({ tone: "error", key: missKey });
    return retried.kind;
  };

  const checked = (name: string, verify: () => Promise<Operator | null>) => async () => {
    try {
      return await verify();
    } catch (error) {
      latest.current.log(`station: ${name} failed`, error);
      return null;
    }
  };

  const onScan = useCallback(async (text: string) => {
    if (blocked()) return;
    setBusy(true);
    show(null);
    try {
      await runCheck(
        checked("verifyOperatorBadge", () => verifyOperatorBadge(latest.current.exec, text)),
        "login.badgeWrong",
      );
    } catch (error) {
      latest.current.log("station: verifyOperatorBadge failed", error);
      show({ tone: "error", key: "login.badgeWrong" });
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => inputs.source.start((text) => void onScan(text)), [inputs.source, onScan]);

  const endTextEntry = () => {
    latest.current.source.setManualTextEntryActive?.(false);
    latest.current.source.clearPendingInput?.();
  };

  // Digits typed on a keyboard go to the shown keypad, as on the pairing
  // screen. From the first such key on, the scan source is told that text
  // is typed by hand, so a keyboard-wedge scanner does not take the digits
  // (and their Enter) as a badge scan; leaving the keypad stage ends it.
  const keyboardTyping = useRef(false);
  const typedRef = useRef({ login: "", pin: "" });
  typedRef.current = { login, pin };
  const startKeyboardTyping = () => {
    if (keyboardTyping.current) return;
    keyboardTyping.current = true;
    latest.current.source.setManualTextEntryActive?.(true);
  };
  const endKeyboardTyping = useCallback(() => {
    if (!keyboardTyping.current) return;
    keyboardTyping.current = false;
    latest.current.source.setManualTextEntryActive?.(false);
    latest.current.source.clearPendingInput?.();
  }, []);
  useEffect(() => endKeyboardTyping, [endKeyboardTyping]);

  const openPin = (forLogin: string, from: "login" | "search", name: string | null) => {
    setPinLogin(forLogin);
    setPinFrom(from);
    setChosenName(name);
    setPin("");
    show(null);
    setStage("pin");
  };

  const loadOperators = async (session: number) => {
    try {
      const list = await readOperatorsMirror(latest.current.exec);
      if (mounted.current && searchSession.current === session && stageRef.current === "search") setOperators(list);
    } catch (error) {
      latest.current.log("station: readOperatorsMirror failed", error);
      show({ tone: "error", key: "login.searchUnavailable" });
    }
  };

  const refreshInBackground = async (session: number, refresh: () => Promise<RosterSyncResult>) => {
    const stillOpen = () => mounted.current && searchSession.current === session && stageRef.current === "search";
    show({ tone: "info", key: "login.refreshingRoster" });
    try {
      const result = await refresh();
      if (!stillOpen()) return;
      if (result === "unavailable") {
        show({ tone: "error", key: "login.rosterRefreshUnavailable" });
        return;
      }
      show(null);
      await loadOperators(session);
    } catch (error) {
      latest.current.log("station: background operator roster refresh failed", { category: "operator_roster_refresh", error });
      if (stillOpen()) show({ tone: "error", key: "login.rosterRefreshUnavailable" });
    }
  };

  const next = () => {
    if (blocked()) return;
    const normalized = normalizeLoginInput(typedRef.current.login);
    if (normalized === null) show({ tone: "error", key: "login.loginInvalid" });
    else openPin(normalized, "login", null);
  };

  const signInWithPin = async () => {
    const typedPin = typedRef.current.pin;
    if (blocked() || !/^[0-9]{4,6}$/.test(typedPin)) return;
    setBusy(true);
    show(null);
    try {
      const verify = checked("verifyOperatorPin", () => verifyOperatorPin(latest.current.exec, pinLogin, typedPin));
      if ((await runCheck(verify, "login.wrong")) === "miss" && mounted.current) setPin("");
    } finally {
      setBusy(false);
    }
  };

  /** A key typed on a keyboard during the number or PIN stage: true when the keypad took it. */
  const typeKey = (key: string): boolean => {
    const current = stageRef.current;
    if (current !== "login" && current !== "pin") return false;
    if (key === "Enter") {
      startKeyboardTyping();
      if (current === "login") {
        if (typedRef.current.login !== "") next();
      } else void signInWithPin();
      return true;
    }
    const typed = current === "login" ? typedRef.current.login : typedRef.current.pin;
    const edited = /^[0-9]$/.test(key) ? typed + key : key === "Backspace" ? typed.slice(0, -1) : key === "Delete" ? "" : null;
    if (edited === null) return false;
    startKeyboardTyping();
    if (blocked()) return true;
    // Kept in the ref at once: an Enter typed before the next render
    // submits what was typed.
    if (current === "login") {
      const value = edited.slice(0, LOGIN_MAX_DIGITS);
      typedRef.current = { ...typedRef.current, login: value };
      setLogin(value);
    } else {
      const value = edited.slice(0, PIN_MAX_DIGITS);
      typedRef.current = { ...typedRef.current, pin: value };
      setPin(value);
    }
    return true;
  };

  return {
    stage,
    login,
    pin,
    query,
    message,
    busy,
    pinPromptName: stage === "pin" && pinFrom === "search" ? chosenName : null,
    results: searchOperatorsByName(operators, query) as OperatorMatch[],
    setLogin: (next: string) => !blocked() && setLogin(next.replace(/[^0-9]/g, "").slice(0, LOGIN_MAX_DIGITS)),
    setPin: (next: string) => !blocked() && setPin(next.replace(/[^0-9]/g, "").slice(0, PIN_MAX_DIGITS)),
    setQuery: (next: string) => setQuery(next.slice(0, 3)),
    toLogin: () => {
      if (blocked()) return;
      if (stageRef.current === "search") endTextEntry();
      show(null);
      setStage("login");
    },
    next,
    typeKey,
    endKeyboardTyping,
    findByName: () => {
      if (blocked()) return;
      latest.current.source.clearPendingInput?.();
      const session = ++searchSession.current;
      setQuery("");
      setOperators([]);
      show(null);
      setStage("search");
      const { online, refreshRoster } = latest.current;
      void loadOperators(session).then(() => {
        if (online && refreshRoster) void refreshInBackground(session, refreshRoster);
      });
    },
    choose: (match: OperatorMatch) => {
      if (blocked()) return;
      endTextEntry();
      openPin(match.login, "search", match.name);
    },
    back: () => {
      if (blocked()) return;
      if (stageRef.current === "search") endTextEntry();
      show(null);
      setPin("");
      setStage(stageRef.current === "pin" ? pinFrom : "badge");
    },
    signIn: signInWithPin,
  };
}

export type Login = ReturnType<typeof useLogin>;
