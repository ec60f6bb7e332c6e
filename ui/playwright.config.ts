// Browser settings of the end-to-end tests. playwright-core brings no test
// runner and no browser: the tests run under Vitest (vitest.e2e.config.ts)
// and drive Debian's Chromium, never a downloaded one.
import type { LaunchOptions } from "playwright-core";

// How long one browser step (a load, a wait for an element) may take. A
// loaded two-core machine can take many seconds to start Chromium and build
// a page; the test runner's own limits stay the outer bound.
export const BROWSER_STEP_TIMEOUT_MS = 120_000;

export const browserLaunch: LaunchOptions = {
  timeout: BROWSER_STEP_TIMEOUT_MS,
  executablePath: process.env.STATION_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
};
