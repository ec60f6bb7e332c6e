// Benchmarks run in a private network namespace whose only interface is
// loopback: nothing they start can be reached from outside or reach out,
// the ports they take cannot meet another program's, and the station's
// online state is measured where there is no default route, as on a line
// network without a gateway. A benchmark calls this before its work: run
// outside such a namespace, it runs itself again inside one (unshare -n,
// which needs root) and ends with that run's exit status; where no
// namespace can be made it says so and goes on where it is.
import { spawnSync } from "node:child_process";
import { dirname, resolve } from "node:path";

const MARK = "DORVANE_PRIVATE_NETWORK";

export function rerunInPrivateNetwork(file: string): void {
  if (process.env[MARK] === "1") return;
  const probe = spawnSync("unshare", ["-n", "--", "ip", "link", "set", "lo", "up"], { encoding: "utf8" });
  if (probe.error || probe.status !== 0) {
    const why = probe.error?.message ?? (probe.stderr.trim() || `unshare -n ended ${probe.status}`);
    console.warn(`benchmark: no private network namespace here (${why}); running on the machine's own network`);
    return;
  }
  const ui = resolve(dirname(file), "..", "..");
  const run = spawnSync(
    "unshare",
    ["-n", "--", "sh", "-c", 'ip link set lo up && exec npx vite-node "$0" "$@"', file, ...process.argv.slice(2)],
    { cwd: ui, stdio: "inherit", env: { ...process.env, [MARK]: "1" } },
  );
  process.exit(run.status ?? 1);
}
