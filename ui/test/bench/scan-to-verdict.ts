// Benchmark (not a test): scan to verdict on the work screen, the packed
// interface in Chromium on the development host, paired with the
// back-office test server and signed in, with 100 000 codes already accepted
// on the station (in an earlier shift; BENCH_SAME_SHIFT=1 puts them into the
// scanned shift). Each code is written on a pseudo-terminal made by socat,
// read by the real reader thread and sent to the page as station://scan.
//
// What is timed, inside the page by its own clock: from the moment the
// event stream hands the page the chunk that carries the scan (a hook on
// the stream reader) to the moment the journal's first row shows that
// code's verdict (a mutation observer), and to the next animation frame
// after it (the frame that paints it). The leg before, from the write on
// the terminal to the page's event, is what scanner-latency.ts measures.
// One scan at a time: the next is written when the verdict is shown. The
// plan is set far away so its check runs at every scan and never stops the
// screen; the box is big enough never to close during the run.
//
// After the run, the resident memory (RSS and PSS, /proc/<pid>/smaps_rollup)
// of the development host, the station's only process on this route.
//
// BENCH_PROFILE=<file>: the page's script is sampled during the timed scans
// (Chromium's profiler) and the profile written there; the functions that
// took the most time of their own are printed. BENCH_PAGE_DIST=<folder>
// serves the page's scripts and styles from another build of the same
// interface instead of the one packed into the host, for example one made
// with `npx vite build --minify false --outDir <folder>`, so that the
// profile names the functions.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/scan-to-verdict.ts
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, extname, join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { demoSeed, SHIFT_WORLD, startBackoffice } from "../../../backoffice/src/index";
import { BROWSER_STEP_TIMEOUT_MS, browserLaunch } from "../../playwright.config";
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect } from "../../src/bridge";
import { GS } from "../../src/devices/codes";
import { catalogues } from "../../src/foundation/texts";
import { readHardwareConfig, writeHardwareConfig } from "../../src/devices/hardware/hardwareConfig";
import { createStationDb } from "../../src/store/station-db";
import { rerunInPrivateNetwork } from "../private-network";

const EXISTING = Number(process.env.BENCH_EXISTING ?? 100_000);
const SCANS = Number(process.env.BENCH_SCANS ?? 1000);
const WARM_UP = Math.min(25, SCANS);
const SAME_SHIFT = process.env.BENCH_SAME_SHIFT === "1";
const PROFILE = process.env.BENCH_PROFILE || null;
const PAGE_DIST = process.env.BENCH_PAGE_DIST || null;
const R = catalogues.ru;
const EVENT = { timeout: BROWSER_STEP_TIMEOUT_MS };

const { seed, secrets } = demoSeed({ pairingCode: "40918273", operatorPin: "552013", operatorBadge: "BADGE-ANNA" });
const SHIFT = SHIFT_WORLD.shifts.aggregation;
const shift = seed.shifts!.find((s) => s.id === SHIFT)!;
Object.assign(shift, { boxCapacity: SCANS + WARM_UP + 10, plannedQty: 10_000_000 });
const GTIN = seed.products!.find((p) => p.id === shift.productId)!.gtin14;
const markingCode = (serial: string) => `01${GTIN}21${serial}${GS}91EE10${GS}92benchcryptotail=`;

function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

// Runs in the page before its own scripts. `arrived[serial]` is when the
// event stream delivered the scan, `shown[serial]` when the first journal
// row showed its verdict, `painted[serial]` the next animation frame.
interface Bench {
  arrived: Record<string, number>;
  shown: Record<string, number>;
  painted: Record<string, number>;
  verdicts: Record<string, string>;
}

function pageHooks() {
  const bench: Bench = { arrived: {}, shown: {}, painted: {}, verdicts: {} };
  (window as unknown as { __bench: Bench }).__bench = bench;
  // A serial may be split between two chunks: each chunk is read with the
  // end of the one before, and the scan arrives with the chunk that ends it.
  const serialOf = /21(SV\d{7})/g;
  let tail = "";
  const read = ReadableStreamDefaultReader.prototype.read;
  ReadableStreamDefaultReader.prototype.read = function (this: ReadableStreamDefaultReader) {
    return read.call(this).then((result) => {
      if (typeof result.value === "string") {
        const now = performance.now();
        const text = tail + result.value;
        for (const m of text.matchAll(serialOf)) bench.arrived[m[1]!] ??= now;
        tail = text.slice(-16);
      }
      return result;
    });
  } as typeof read;
  const check = () => {
    const row = document.querySelector("[data-testid=journal-row]");
    const serial = /SV\d+/.exec(row?.textContent ?? "")?.[0];
    if (!row || !serial || bench.shown[serial] !== undefined || bench.arrived[serial] === undefined) return;
    bench.shown[serial] = performance.now();
    bench.verdicts[serial] = row.getAttribute("data-verdict") ?? "";
    requestAnimationFrame(() => (bench.painted[serial] = performance.now()));
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
}

function memoryOf(pid: number): { rssKb: number; pssKb: number } {
  let text = "";
  try {
    text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  } catch {
    // Gone meanwhile, or not ours to read.
  }
  const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? NaN);
  return { rssKb: field("Rss"), pssKb: field("Pss") };
}

// Every process below `root`, itself included.
function processTree(root: number): number[] {
  const parentOf = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parentOf.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, parent] of parentOf) if (parent === tree[i]) tree.push(pid);
  return tree;
}

function memoryOfTree(root: number, only: (pid: number) => boolean = () => true): { rssKb: number; pssKb: number; count: number } {
  const pids = processTree(root).filter(only);
  const all = pids.map(memoryOf).filter((m) => !Number.isNaN(m.pssKb));
  return { rssKb: all.reduce((a, m) => a + m.rssKb, 0), pssKb: all.reduce((a, m) => a + m.pssKb, 0), count: all.length };
}

const PAGE_TYPES: Record<string, string> = {
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

// The page's scripts and styles from `dist`: an asset the host asks for by
// its packed name goes out as the file of the same chunk name (what comes
// before its hash) there. The page itself still comes from the host, since a
// document the browser did not fetch itself may not reach loopback servers.
async function serveAssetsFrom(page: Page, hostUrl: string, dist: string): Promise<void> {
  const origin = new URL(hostUrl).origin;
  const files = readdirSync(join(dist, "assets"));
  const chunkOf = (name: string) => /^(.*)-[A-Za-z0-9_-]{8}(\.[a-z0-9]+)$/.exec(name);
  await page.route(
    (url) => url.origin === origin && url.pathname.startsWith("/assets/"),
    async (route) => {
      const wanted = chunkOf(basename(new URL(route.request().url()).pathname));
      const file = wanted ? files.find((f) => chunkOf(f)?.[1] === wanted[1] && extname(f) === wanted[2]) : undefined;
      if (!file) return route.continue();
      await route.fulfill({ status: 200, contentType: PAGE_TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(join(dist, "assets", file)) });
    },
  );
}

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
  hitCount?: number;
}

async function startProfiler(context: BrowserContext, page: Page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  return async (file: string, scans: number) => {
    const { profile } = (await cdp.send("Profiler.stop")) as unknown as {
      profile: { nodes: ProfileNode[]; startTime: number; endTime: number; samples: number[] };
    };
    writeFileSync(file, JSON.stringify(profile));
    const msPerSample = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
    const self = new Map<string, number>();
    for (const node of profile.nodes) {
      const f = node.callFrame;
      const name = `${f.functionName || "(anonymous)"} ${f.url ? `${basename(f.url)}:${f.lineNumber + 1}` : ""}`.trim();
      self.set(name, (self.get(name) ?? 0) + (node.hitCount ?? 0) * msPerSample);
    }
    console.log(`profile written to ${file}; the most time of their own, ms per scan:`);
    for (const [name, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log(`  ${(ms / scans).toFixed(2).padStart(7)}  ${name}`);
  };
}

async function main(): Promise<void> {
  const browser = await chromium.launch(browserLaunch);
  const bo = await startBackoffice({ seed, pinIterations: 10_000 });
  const host = await startDevhost();
  const context = await browser.newContext();
  // Chromium counts a machine whose only interface is loopback (the
  // benchmark's private namespace) as offline; the station window's own
  // engine does not (its network monitor), and this browser stands in for it.
  await context.addInitScript(() => Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => true }));
  const page = await context.newPage();
  if (PAGE_DIST) await serveAssetsFrom(page, host.url, PAGE_DIST);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const folder = mkdtempSync(join(tmpdir(), "dorvane-verdict-bench-"));
  const port = join(folder, "scanner0");
  const device = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "inherit"] });
  const scanner = (line: string) => void device.stdin!.write(`${line}\r\n`);
  try {
    // The server built into the interface is answered by the test server.
    await page.goto(`${host.url}/#devhost-token=${host.token}`);
    const pairing = await page.waitForSelector("[data-screen=pairing]", EVENT);
    const origin = new URL((await pairing.getAttribute("data-server-url")) || bo.url).origin;
    if (origin !== new URL(bo.url).origin)
      await page.route(
        (url) => url.origin === origin,
        async (route) => {
          const request = new URL(route.request().url());
          const response = await route.fetch({ url: bo.url + request.pathname + request.search });
          await route.fulfill({ response, headers: { ...response.headers(), "access-control-allow-origin": host.url } });
        },
      );
    for (let i = 0; i < 500 && !existsSync(port); i++) await new Promise((r) => setTimeout(r, 10));
    connectDevhost({ url: host.url, token: host.token });
    const db = createStationDb();
    await writeHardwareConfig(db, { ...(await readHardwareConfig(db)), scanners: [{ port, baud: 115200 }] });
    await page.addInitScript(pageHooks);
    await page.reload();
    await page.waitForSelector("[data-screen=pairing]", EVENT);

    const field = page.getByLabel(R.enroll.code, { exact: true });
    await field.fill(secrets.pairingCode);
    await field.press("Enter");
    await page.waitForSelector("[data-screen=login][data-online=true]", EVENT);
    const button = (name: string) => page.getByRole("button", { name, exact: true });
    const keypad = async (name: string, digits: string) => {
      const pad = page.getByRole("group", { name });
      for (const d of digits) await pad.getByRole("button", { name: d, exact: true }).click();
    };
    await button(R.login.useLogin).click();
    await keypad(R.login.loginKeypad, secrets.operator.login);
    await button(R.login.next).click();
    await keypad(R.login.pinKeypad, secrets.operator.pin);
    await button(R.login.submit).click();
    await page.locator(`[data-shift-id="${SHIFT}"]`).waitFor(EVENT);

    // Codes accepted before, made by SQLite itself in one statement (their
    // hashes need not be real ones to weigh on the indexes and the counts),
    // before the screen loads its accepted-key set.
    await db.run(
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO codes_mirror (code_hash, shift_id, gtin14, serial, scanned_at, box_id)
SELECT printf('%064x', i), ?, ?, 'OLD' || i, '2026-01-01T00:00:00.000Z', NULL FROM n`,
      [EXISTING, SAME_SHIFT ? SHIFT : "earlier-shift", GTIN],
    );

    scanner(`dorvane:shift:v1:${SHIFT}`);
    await page.locator(`[data-testid=work-screen][data-shift-id="${SHIFT}"]`).waitFor(EVENT);
    // Scans count from the moment the screen shows its open box.
    const capacity = String(shift.boxCapacity);
    await page.getByTestId("box-readout").getByText(R.box.progress.replace("{{items}}", "0").replace("{{capacity}}", capacity)).waitFor(EVENT);

    // Native calls the page makes while the timed scans run, by command.
    const calls = new Map<string, number>();
    let counting = false;
    page.on("request", (request) => {
      const command = /\/ipc\/([^?]+)/.exec(request.url())?.[1];
      if (counting && command) calls.set(command, (calls.get(command) ?? 0) + 1);
    });
    const toVerdict: number[] = [];
    const toPaint: number[] = [];
    const verdicts = new Map<string, number>();
    let stopProfiler: Awaited<ReturnType<typeof startProfiler>> | null = null;
    for (let i = -WARM_UP; i < SCANS; i++) {
      if (i === 0 && PROFILE) stopProfiler = await startProfiler(context, page);
      const serial = `SV${String(i + WARM_UP).padStart(7, "0")}`;
      scanner(markingCode(serial));
      await page
        .waitForFunction((s) => (window as unknown as { __bench: Bench }).__bench.painted[s] !== undefined, serial, { ...EVENT, polling: 5 })
        .catch(async (e: unknown) => {
          const seen = await page.evaluate((s) => {
            const b = (window as unknown as { __bench: Bench }).__bench;
            const row = document.querySelector("[data-testid=journal-row]");
            return { arrived: b.arrived[s], shown: b.shown[s], firstRow: row?.textContent, verdict: row?.getAttribute("data-verdict") };
          }, serial);
          throw new Error(`no verdict shown for ${serial}: ${JSON.stringify(seen)}`, { cause: e });
        });
      const t = await page.evaluate((s) => {
        const b = (window as unknown as { __bench: Bench }).__bench;
        return { arrived: b.arrived[s]!, shown: b.shown[s]!, painted: b.painted[s]!, verdict: b.verdicts[s]! };
      }, serial);
      verdicts.set(t.verdict, (verdicts.get(t.verdict) ?? 0) + 1);
      if (i < 0) continue;
      counting = true;
      toVerdict.push(t.shown - t.arrived);
      toPaint.push(t.painted - t.arrived);
    }
    counting = false;
    if (stopProfiler) await stopProfiler(PROFILE!, SCANS);
    const memory = memoryOfTree(host.pid);
    // Chromium is started by this program: its processes are ours by name.
    const isChromium = (pid: number) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("chrom");
      } catch {
        return false;
      }
    };
    const browserMemory = memoryOfTree(process.pid, isChromium);

    const fmt = (s: number[]) => `${percentile(s, 50).toFixed(1)} / ${percentile(s, 99).toFixed(1)} ms`;
    console.log(
      `codes already accepted: ${EXISTING} (${SAME_SHIFT ? "in the scanned shift" : "in an earlier shift"}); scans: ${SCANS} (after ${WARM_UP} warm-up scans); verdicts: ${[...verdicts].map(([v, n]) => `${v} ${n}`).join(", ")}`,
    );
    console.log(`| measure | value |`);
    console.log(`|---|---|`);
    console.log(`| scan event in the page to its verdict in the journal, p50 / p99 | ${fmt(toVerdict)} |`);
    console.log(`| the same to the next frame (painted), p50 / p99 | ${fmt(toPaint)} |`);
    const mb = (m: { rssKb: number; pssKb: number; count: number }) => `${(m.rssKb / 1024).toFixed(0)} / ${(m.pssKb / 1024).toFixed(0)} MB (${m.count} processes)`;
    console.log(`| development host after ${SCANS + WARM_UP} scans, RSS / PSS | ${mb(memory)} |`);
    console.log(`| Chromium, all its processes, RSS / PSS | ${mb(browserMemory)} |`);
    const perScan = [...calls].sort((a, b) => b[1] - a[1]).map(([c, n]) => `${decodeURIComponent(c)} ${(n / SCANS).toFixed(1)}`);
    console.log(`native calls per timed scan (those after the last verdict included): ${perScan.join(", ")}`);
    if (errors.length > 0) throw new Error(`the page failed: ${errors.join("; ")}`);
    if ((verdicts.get("ok") ?? 0) !== SCANS + WARM_UP) throw new Error("not every scan was accepted");
  } finally {
    disconnect();
    device.kill();
    await context.close();
    await host.stop();
    await browser.close();
    await bo.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e: unknown) => {
  console.error(e);
  process.exit(1);
});
