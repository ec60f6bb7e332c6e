import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { PATIENCE_MS } from "./patience";

// Vitest runs without globals, so Testing Library cannot unmount by itself.
afterEach(() => cleanup());

// `findBy…` and `waitFor` wait for the event itself, up to this bound.
configure({ asyncUtilTimeout: PATIENCE_MS });
