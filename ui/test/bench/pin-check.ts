// Benchmark (not a test): how long one PIN check takes in Chromium at the
// iteration count the back-office test server's seed uses, through the
// station's own `verifyPinHash` (the browser's PBKDF2). The check runs on
// every PIN sign-in and once per badge hash tried.
//
//   cd ui && npx vite-node test/bench/pin-check.ts
import { resolve } from "node:path";
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { hashPin, startBackoffice } from "../../../backoffice/src/index";
import { browserLaunch } from "../../playwright.config";
import { rerunInPrivateNetwork } from "../private-network";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 15);
// What `startBackoffice` uses for seeded PINs unless a test asks for fewer,
// and the most a hash may ask for before the station calls it malformed.
// A short run (the test command's) proves the command works with the seed's
// count alone: each check at the bound takes seconds of a core.
const CASES = [
  { iterations: 100_000, rounds: ROUNDS, what: "the seed's" },
  ...(process.env.BENCH_SHORT === "1" ? [] : [{ iterations: 10_000_000, rounds: 3, what: "the bound's" }]),
];

declare global {
  interface Window {
    pinCheck: { verifyPinHash(text: string, hash: string): Promise<boolean> };
  }
}

async function main(): Promise<void> {
  const bundle = await build({
    entryPoints: [resolve(__dirname, "../../src/link/signIn/verifyPinHash.ts")],
    bundle: true,
    format: "iife",
    globalName: "pinCheck",
    write: false,
    target: "es2022",
  });
  // A loopback page is a secure context, where the browser offers Web Crypto.
  const bo = await startBackoffice({ seed: {} });
  const browser = await chromium.launch(browserLaunch);
  try {
    const page = await browser.newPage();
    await page.goto(`${bo.url}/station/heartbeat`);
    await page.addScriptTag({ content: bundle.outputFiles[0]!.text });
    for (const { iterations, rounds, what } of CASES) {
      const hash = await hashPin("552013", iterations);
      const samples = await page.evaluate(
        async ({ hash, rounds }) => {
          const out: number[] = [];
          for (let i = 0; i < rounds + 1; i++) {
            const start = performance.now();
            const ok = await window.pinCheck.verifyPinHash(i % 2 ? "552013" : "000000", hash);
            if (ok !== (i % 2 === 1)) throw new Error("the PIN check gave the wrong answer");
            out.push(performance.now() - start);
          }
          return out.slice(1); // the first round warms the engine up
        },
        { hash, rounds },
      );
      const sorted = [...samples].sort((a, b) => a - b);
      const median = sorted[sorted.length >> 1]!;
      console.log(
        `one PIN check at ${what} ${iterations} iterations in Chromium: median ${median.toFixed(1)} ms, slowest ${sorted.at(-1)!.toFixed(1)} ms (${rounds} checks)`,
      );
    }
  } finally {
    await browser.close();
    await bo.close();
  }
}

rerunInPrivateNetwork(__filename);
await main();
