import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    setupFiles: ["test/setup.ts"],
    // Generous enough for a loaded two-core machine, where a test that
    // starts the development host and a pseudo-terminal takes many seconds.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
