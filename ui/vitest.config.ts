import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { longestFirst } from "./test/longestFirst";

// The files that took longest on a two-core machine; most start the
// development host for many tests.
const LONGEST_FIRST = [
  "test/drill/drill.devhost.test.ts",
  "src/floor/inventory/screens/InventoryCheckScreen.devhost.test.tsx",
  "src/host/root/deviceReplacement.devhost.test.tsx",
  "src/store/migrations.devhost.test.ts",
  "src/floor/inventory/delivery/delivery.devhost.test.ts",
  "src/floor/work/ProductionWorkScreen.devhost.test.tsx",
  "src/floor/inventory/check/engine.devhost.test.ts",
  "src/floor/inventory/join/bundle.devhost.test.ts",
  "src/floor/orchestration/inventoryFloor.devhost.test.tsx",
  "src/floor/orchestration/floor.devhost.test.tsx",
  "src/floor/journal/crash.devhost.test.ts",
  "src/link/sync/engine.devhost.test.ts",
];

export default defineConfig({
  plugins: [react()],
  test: {
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    setupFiles: ["test/setup.ts"],
    sequence: { sequencer: longestFirst(LONGEST_FIRST) },
    // Generous enough for a loaded two-core machine, where a test that
    // starts the development host and a pseudo-terminal takes many seconds.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
