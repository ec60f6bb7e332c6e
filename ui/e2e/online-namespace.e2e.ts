// The station window in a network namespace whose only interface is
// loopback, as on a line network without a gateway or with the server
// beside the station: the page counts as online although no default route
// exists, and its online/offline events still follow the interfaces.
import { spawn, spawnSync } from "node:child_process";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

function namespacesUnavailable(): string | null {
  const probe = spawnSync("unshare", ["-n", "--", "ip", "link", "set", "lo", "up"], { encoding: "utf8" });
  if (probe.error) return `unshare cannot run (${probe.error.message})`;
  if (probe.status !== 0) return `no private network namespace here (unshare -n: ${probe.stderr.trim() || `exit ${probe.status}`}); needs root or user namespaces`;
  return null;
}

const unavailable = namespacesUnavailable();
if (unavailable) console.warn(`online-namespace: skipped: ${unavailable}`);

function runProbe(): Promise<{ code: number | null; out: string; err: string }> {
  const ui = resolve(__dirname, "..");
  const child = spawn("unshare", ["-n", "--", "sh", "-c", 'ip link set lo up && exec npx vite-node e2e/support/onlineProbe.ts'], {
    cwd: ui,
    env: process.env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (d: Buffer) => (out += d.toString()));
  child.stderr.on("data", (d: Buffer) => (err += d.toString()));
  return new Promise((done) => child.once("exit", (code) => done({ code, out, err })));
}

describe.skipIf(unavailable !== null)("the station's online flag without a default route", () => {
  it("is true with only loopback, and goes off and on with a line interface's address and carrier", async () => {
    const { code, out, err } = await runProbe();
    const line = out.split("\n").find((l) => l.startsWith("ONLINE-PROBE "));
    expect(line, `probe ended ${code}: ${err.slice(-2000)}`).toBeDefined();
    const report = JSON.parse(line!.slice("ONLINE-PROBE ".length));
    expect(report.onLineAtStart, `navigator.onLine with only loopback (the probe: ${report.error ?? "no error"})`).toBe(true);
    if (report.cable !== "veth") {
      console.warn(`online-namespace: the cable steps were left out: ${report.cable}`);
      return;
    }
    expect(report.error, "the cable steps").toBeUndefined();
    expect(report.steps.map((s: { onLine: boolean }) => s.onLine)).toEqual([false, true, false]);
    expect(report.events).toEqual(["offline", "online", "offline"]);
  });
});
