import { BaseSequencer, type TestSpecification } from "vitest/node";
import { defineConfig } from "vitest/config";

// End-to-end tests drive Debian's Chromium through playwright-core and the
// station window through WebKitWebDriver. Each file starts its own
// development host, browser, X server and test server on free ports, in
// folders of its own, so files may run side by side: E2E_WORKERS of them at
// once (one when unset, as a person running a single file expects).
const workers = Math.max(1, Number(process.env.E2E_WORKERS) || 1);

// The files that take longest start first, so that none of them begins
// when the others are nearly done and the run waits for it alone; the rest
// keep the runner's own order. A file missing from the list only loses its
// head start.
const LONGEST_FIRST = ["inventoryCrash", "stationRoad", "inventoryStrict", "productLabelsStrict", "inventoryRepack"];
const headStart = (spec: TestSpecification) => {
  const at = LONGEST_FIRST.findIndex((name) => spec.moduleId.endsWith(`/${name}.e2e.ts`));
  return at < 0 ? LONGEST_FIRST.length : at;
};
class LongestFirst extends BaseSequencer {
  override async sort(files: TestSpecification[]): Promise<TestSpecification[]> {
    const ordered = await super.sort(files);
    return ordered.map((spec, i) => ({ spec, i })).sort((a, b) => headStart(a.spec) - headStart(b.spec) || a.i - b.i).map(({ spec }) => spec);
  }
}

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: workers > 1,
    maxWorkers: workers,
    minWorkers: 1,
    sequence: { sequencer: LongestFirst },
    // Generous enough for a loaded two-core machine: a set-up builds the
    // interface, starts the development host and Chromium.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
