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

// The faces the first screens are drawn in. The style sheet lets text show
// in a fallback face until its own has loaded (font-display: swap), so a
// screen drawn before would be laid out twice, and shown twice. They load
// beside the application module; a face that is slow or missing holds the
// first screen no longer than FIRST_FACES_LIMIT_MS.
export const FIRST_FACES = ['400 1em "IBM Plex Sans"', '500 1em "IBM Plex Sans"', '600 1em "IBM Plex Sans"', '400 1em "IBM Plex Mono"'];
export const FIRST_FACES_LIMIT_MS = 500;
const FIRST_FACES_TEXT = "Аа Zz 09";

export function loadFirstFaces(fonts: Pick<FontFaceSet, "load"> | undefined, limitMs = FIRST_FACES_LIMIT_MS): Promise<void> {
  if (!fonts) return Promise.resolve();
  const loads = Promise.allSettled(FIRST_FACES.map((face) => fonts.load(face, FIRST_FACES_TEXT)));
  return new Promise<void>((done) => {
    const limit = setTimeout(done, limitMs);
    void loads.then(() => {
      clearTimeout(limit);
      done();
    });
  });
}

export async function start(loadApp: () => Promise<{ App: ComponentType }>): Promise<void> {
  const mount = document.getElementById("root");
  if (!mount) throw new Error(ROOT_MISSING);
  // The application module's style sheet is attached before the module runs;
  // a failure to load either is raised and the page stays empty.
  const faces = loadFirstFaces(document.fonts as FontFaceSet | undefined);
  const { App } = await loadApp();
  await faces;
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
