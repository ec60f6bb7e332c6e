import { act } from "@testing-library/react";
import { useQueryClient } from "@tanstack/react-query";
import { afterEach, expect, it, vi } from "vitest";
import { queryClient, ROOT_MISSING, start, useTheme } from "./bootstrap";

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
