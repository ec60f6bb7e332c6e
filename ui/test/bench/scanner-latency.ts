// Benchmark (not a test): a serial scanner through the development host. A
// pseudo-terminal made by socat plays the scanner; the real reader thread
// frames its lines and the page gets them as station://scan events. Prints
// the latency from a write on the terminal to the event in the page (median
// and p99, one line at a time) and how many lines per second arrive when the
// scanner sends without pause.
//
//   cd ui && STATION_BUILD_DIR=../build npx vite-node test/bench/scanner-latency.ts
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDevhost } from "../devhost-process";
import { connectDevhost, disconnect, invoke, listen } from "../../src/bridge";
import { rerunInPrivateNetwork } from "../private-network";

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 400);
const BURST = Number(process.env.BENCH_BURST ?? 5000);
const WARM_UP = 25;

function quantile(samples: number[], q: number): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
}

async function main(): Promise<void> {
  const host = await startDevhost();
  const folder = mkdtempSync(join(tmpdir(), "dorvane-scanner-bench-"));
  const port = join(folder, "scanner0");
  const device = spawn("socat", ["-u", "STDIN", `PTY,link=${port},rawer`], { stdio: ["pipe", "ignore", "inherit"] });
  try {
    connectDevhost({ url: host.url, token: host.token });
    for (let i = 0; i < 500 && !existsSync(port); i++) await new Promise((r) => setTimeout(r, 10));

    let waiting: ((line: string) => void) | null = null;
    let received = 0;
    await listen<string>("station://scan", (e) => {
      received++;
      waiting?.(e.payload);
    });
    let connected!: () => void;
    const isConnected = new Promise<void>((r) => (connected = r));
    await listen<{ scanners: { status: string }[] }>("station://scanner-status", (e) => {
      if (e.payload.scanners[0]?.status === "connected") connected();
    });
    await invoke("configure_scanners", { scanners: [{ port, baud: 115200 }] });
    await isConnected;

    const samples: number[] = [];
    for (let i = -WARM_UP; i < ROUNDS; i++) {
      const code = `0104601234567893215BENCH${i}`;
      const arrived = new Promise<void>((done) => (waiting = (line) => line === code && done()));
      const start = performance.now();
      device.stdin!.write(code + "\r\n");
      await arrived;
      if (i >= 0) samples.push(performance.now() - start);
    }
    waiting = null;

    const base = received;
    const burstStart = performance.now();
    let all!: () => void;
    const allArrived = new Promise<void>((r) => (all = r));
    waiting = () => received - base >= BURST && all();
    let text = "";
    for (let i = 0; i < BURST; i++) text += `0104601234567893215BURST${String(i).padStart(6, "0")}\r\n`;
    device.stdin!.write(text);
    await allArrived;
    const burstSeconds = (performance.now() - burstStart) / 1000;

    console.log(`scan latency, write to page event (${ROUNDS} lines): median ${quantile(samples, 0.5).toFixed(2)} ms, p99 ${quantile(samples, 0.99).toFixed(2)} ms`);
    console.log(`lines per second, ${BURST} lines sent without pause: ${Math.round(BURST / burstSeconds)}`);
    await invoke("close_scanner");
  } finally {
    disconnect();
    device.kill();
    await host.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

rerunInPrivateNetwork(__filename);
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
