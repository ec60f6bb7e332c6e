import { defineConfig } from "vitest/config";
import { longestFirst } from "./test/longestFirst";

// End-to-end tests drive Debian's Chromium through playwright-core and the
// station window through WebKitWebDriver. Each file starts its own
// development host, browser, X server and test server on free ports, in
// folders of its own, so files may run side by side: E2E_WORKERS of them at
// once (one when unset, as a person running a single file expects).
const workers = Math.max(1, Number(process.env.E2E_WORKERS) || 1);

// The files that took longest on a two-core machine.
const LONGEST_FIRST = ["inventoryCrash", "inventoryStrict", "stationRoad", "inventoryRepack", "replacementBoundary", "productLabelsStrict"].map((name) => `e2e/${name}.e2e.ts`);

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    setupFiles: ["e2e/support/failureReport.ts"],
    fileParallelism: workers > 1,
    maxWorkers: workers,
    minWorkers: 1,
    sequence: { sequencer: longestFirst(LONGEST_FIRST) },
    // Generous enough for a loaded two-core machine: a set-up builds the
    // interface, starts the development host and Chromium.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
