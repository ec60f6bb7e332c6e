// The page's start: sets up the shared services, then loads the application
// module and renders it (host/main.tsx, the page's module, calls it with the
// application). Later screens import shared pieces from here.
// The texts come first: both languages loaded, Russian shown.
import "./texts";
// The main style sheet: font faces, design tokens and classes.
import "./styles/index.css";
import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { ThemeProvider } from "./theme";

export { ThemeProvider, useTheme, type Theme } from "./theme";
export { invoke, listen, Channel, type StationEvent, type UnlistenFn } from "../bridge";
export * from "./texts";
export * from "./widgets";

// One query cache for every server query, left at the library's defaults.
export const queryClient = new QueryClient();

export const ROOT_MISSING = "#root element not found";

export async function start(loadApp: () => Promise<{ App: ComponentType }>): Promise<void> {
  const mount = document.getElementById("root");
  if (!mount) throw new Error(ROOT_MISSING);
  // The application module's style sheet is attached before the module runs;
  // a failure to load either is raised and the page stays empty.
  const { App } = await loadApp();
  createRoot(mount).render(
    <StrictMode>
      <ThemeProvider defaultTheme="dark">
        <QueryClientProvider client={queryClient}>
          <App />
        </QueryClientProvider>
      </ThemeProvider>
    </StrictMode>,
  );
}
