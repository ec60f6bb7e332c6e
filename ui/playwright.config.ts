// Browser settings of the end-to-end tests. playwright-core brings no test
// runner and no browser: the tests run under Vitest (vitest.e2e.config.ts)
// and drive Debian's Chromium, never a downloaded one.
import type { LaunchOptions } from "playwright-core";

export const browserLaunch: LaunchOptions = {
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
