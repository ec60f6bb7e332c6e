import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from "react";

export type Theme = "light" | "dark" | "system";

export const THEME_STORAGE_KEY = "dorvane.theme";
const SCROLLBAR_ACTIVE = "data-scrollbar-active";
const SCROLLBAR_HIDE_MS = 1000;

interface ThemeState {
  theme: Theme;
  setTheme: (theme: Theme) => void;
}

const ThemeContext = createContext<ThemeState | null>(null);

// "system" is resolved at the moment it is applied; a later change of the
// desktop's colour scheme is deliberately not followed.
export function resolveTheme(theme: string): string {
  if (theme !== "system") return theme;
  try {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches
      ? "dark"
      : "light";
  } catch {
    return "light";
  }
}

function applyTheme(theme: string): void {
  document.documentElement.setAttribute("data-theme", resolveTheme(theme));
}

function readStoredTheme(): string | null {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return stored ? stored : null;
  } catch {
    return null;
  }
}

// Shows an element's scrollbar while it scrolls and for a second after; each
// element keeps its own timer.
function useScrollbarReveal(): void {
  useEffect(() => {
    const timers = new Map<Element, ReturnType<typeof setTimeout>>();
    const onScroll = (event: Event) => {
      const target = event.target;
      const element =
        target instanceof Element
          ? target
          : target === document
            ? (document.scrollingElement ?? document.documentElement)
            : null;
      if (!element) return;
      element.setAttribute(SCROLLBAR_ACTIVE, "true");
      const running = timers.get(element);
      if (running !== undefined) clearTimeout(running);
      timers.set(
        element,
        setTimeout(() => {
          timers.delete(element);
          element.removeAttribute(SCROLLBAR_ACTIVE);
        }, SCROLLBAR_HIDE_MS),
      );
    };
    document.addEventListener("scroll", onScroll, { capture: true, passive: true });
    return () => {
      document.removeEventListener("scroll", onScroll, { capture: true });
      for (const [element, timer] of timers) {
        clearTimeout(timer);
        element.removeAttribute(SCROLLBAR_ACTIVE);
      }
      timers.clear();
    };
  }, []);
}

export function ThemeProvider({ defaultTheme, children }: { defaultTheme: Theme; children: ReactNode }) {
  // A stored value that is none of the three themes is still applied as
  // written; only the style sheet decides what it looks like.
  const [theme, setThemeState] = useState<Theme>(defaultTheme);
  const loaded = useRef(false);

  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    const stored = readStoredTheme();
    if (stored !== null && stored !== theme) setThemeState(stored as Theme);
    else applyTheme(stored ?? theme);
  }, [theme]);

  useEffect(() => {
    if (loaded.current) applyTheme(theme);
  }, [theme]);

  useScrollbarReveal();

  const setTheme = (next: Theme) => {
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, next);
    } catch {
      // Storage refused: the choice still holds for this page.
    }
    setThemeState(next);
  };

  return <ThemeContext.Provider value={{ theme, setTheme }}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const state = useContext(ThemeContext);
  if (!state) throw new Error("useTheme outside the theme holder");
  return state;
}
