import { act } from "@testing-library/react";
import { useQueryClient } from "@tanstack/react-query";
import { afterEach, expect, it, vi } from "vitest";
import { FIRST_FACES, loadFirstFaces, queryClient, ROOT_MISSING, start, useTheme } from "./bootstrap";

afterEach(() => {
  document.body.innerHTML = "";
});

it("stops with the page's error when there is no mount element", async () => {
  const loadApp = vi.fn();
  await expect(start(loadApp)).rejects.toThrow(ROOT_MISSING);
  expect(ROOT_MISSING).toBe("#root element not found");
  expect(loadApp).not.toHaveBeenCalled();
});

it("renders the application inside the theme holder and the shared query cache", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  function App() {
    const { theme } = useTheme();
    const client = useQueryClient();
    return <p>{`${theme} ${client === queryClient}`}</p>;
  }
  await act(() => start(async () => ({ App })));
  expect(document.getElementById("root")!.textContent).toBe("dark true");
});

it("leaves the page empty when the application module fails to load", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  await expect(start(() => Promise.reject(new Error("failed to fetch module")))).rejects.toThrow("failed to fetch module");
  expect(document.getElementById("root")!.innerHTML).toBe("");
});

it.each([
  ["all load", () => Promise.resolve([])],
  ["one fails", (face: string) => (face.includes("Mono") ? Promise.reject(new Error("gone")) : Promise.resolve([]))],
])("waits for the first screens' faces when %s", async (_, load) => {
  const fonts = { load: vi.fn(load) };
  await loadFirstFaces(fonts as never, 60_000);
  expect(fonts.load.mock.calls.map(([face]) => face)).toEqual(FIRST_FACES);
});

it("holds the first screen no longer than the limit for a face that never loads", async () => {
  vi.useFakeTimers();
  try {
    let settled = false;
    const waiting = loadFirstFaces({ load: () => new Promise<FontFace[]>(() => undefined) }, 500).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(499);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await waiting;
    expect(settled).toBe(true);
  } finally {
    vi.useRealTimers();
  }
});
