import { defineConfig } from "vitest/config";

// End-to-end tests drive Debian's Chromium through playwright-core; they run
// one file at a time so that browsers do not compete for the machine.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    // Generous enough for a loaded two-core machine: a set-up builds the
    // interface, starts the development host and Chromium.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
