import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider, THEME_STORAGE_KEY, useTheme } from "./theme";

function ThemeProbe() {
  const { theme, setTheme } = useTheme();
  return (
    <button type="button" onClick={() => setTheme("light")}>
      {theme}
    </button>
  );
}

function renderHolder() {
  return render(
    <ThemeProvider defaultTheme="dark">
      <ThemeProbe />
    </ThemeProvider>,
  );
}

function fakeColourScheme(prefersDark: boolean | "unavailable") {
  if (prefersDark === "unavailable") {
    Object.defineProperty(window, "matchMedia", { configurable: true, value: undefined });
    return;
  }
  const query = { matches: prefersDark };
  Object.defineProperty(window, "matchMedia", {
    configurable: true,
    value: vi.fn(() => query),
  });
  return query;
}

const appliedTheme = () => document.documentElement.getAttribute("data-theme");

beforeEach(() => {
  localStorage.clear();
  // As the page starts: dark from the document itself.
  document.documentElement.setAttribute("data-theme", "dark");
});

afterEach(() => {
  Object.defineProperty(window, "matchMedia", { configurable: true, value: undefined });
});

describe("theme holder", () => {
  it.each([
    [null, "dark", "dark"],
    ["", "dark", "dark"],
    ["light", "light", "light"],
    ["dark", "dark", "dark"],
    ["sepia", "sepia", "sepia"],
  ])("with %j stored applies %s", (stored, theme, applied) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    renderHolder();
    expect(screen.getByRole("button").textContent).toBe(theme);
    expect(appliedTheme()).toBe(applied);
    // Reading is not writing: the store keeps what it had.
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe(stored);
  });

  it.each([
    [true, "dark"],
    [false, "light"],
    ["unavailable", "light"],
  ] as const)("resolves a stored system theme (prefers dark: %s) to %s, once", (prefersDark, applied) => {
    const query = fakeColourScheme(prefersDark);
    localStorage.setItem(THEME_STORAGE_KEY, "system");
    const { rerender } = renderHolder();
    expect(appliedTheme()).toBe(applied);
    // A later change of the desktop's scheme is not followed.
    if (query) query.matches = !query.matches;
    rerender(
      <ThemeProvider defaultTheme="dark">
        <ThemeProbe />
      </ThemeProvider>,
    );
    expect(appliedTheme()).toBe(applied);
  });

  it("stores and applies a theme set through it", () => {
    renderHolder();
    act(() => screen.getByRole("button").click());
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("light");
    expect(appliedTheme()).toBe("light");
    expect(screen.getByRole("button").textContent).toBe("light");
  });
});

describe("scrollbar reveal", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const scroll = (target: EventTarget) => target.dispatchEvent(new Event("scroll"));

  it("marks each scrolled element for a second after its own last scroll", () => {
    const { unmount, container } = render(
      <ThemeProvider defaultTheme="dark">
        <div data-testid="a" />
        <div data-testid="b" />
      </ThemeProvider>,
    );
    const a = container.querySelector('[data-testid="a"]')!;
    const b = container.querySelector('[data-testid="b"]')!;
    scroll(a);
    vi.advanceTimersByTime(600);
    scroll(b);
    vi.advanceTimersByTime(300);
    scroll(a); // restarts a's timer only
    expect(a.getAttribute("data-scrollbar-active")).toBe("true");
    vi.advanceTimersByTime(700);
    expect(b.hasAttribute("data-scrollbar-active")).toBe(false);
    expect(a.getAttribute("data-scrollbar-active")).toBe("true");
    vi.advanceTimersByTime(299);
    expect(a.getAttribute("data-scrollbar-active")).toBe("true");
    vi.advanceTimersByTime(1);
    expect(a.hasAttribute("data-scrollbar-active")).toBe(false);

    // The document's own scrolling marks its scrolling element.
    scroll(document);
    const page = document.scrollingElement ?? document.documentElement;
    expect(page.getAttribute("data-scrollbar-active")).toBe("true");
    scroll(b);
    // Going away clears every mark and timer, and stops listening.
    unmount();
    expect(page.hasAttribute("data-scrollbar-active")).toBe(false);
    expect(b.hasAttribute("data-scrollbar-active")).toBe(false);
    scroll(b);
    expect(b.hasAttribute("data-scrollbar-active")).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
