import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["test/**/*.test.ts"],
    // Generous enough for a loaded two-core machine: one test starts the
    // standalone server as its own Node process.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
