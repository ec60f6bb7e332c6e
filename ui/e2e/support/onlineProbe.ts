// Run inside a private network namespace whose only interface is loopback:
// opens the real station window and reports, as one line of JSON, the
// page's online flag and, when the namespace can make a virtual cable, the
// online/offline events as that cable's interface gains an address and
// loses its carrier. No default route exists at any point.
import { execFileSync } from "node:child_process";
import { openStationWindow } from "../../test/webdriver";

function ip(...args: string[]): boolean {
  try {
    execFileSync("ip", args, { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const window = await openStationWindow();
const report: { onLineAtStart?: boolean; cable?: string; steps?: Array<{ step: string; onLine: boolean }>; events?: string[]; error?: string } = {};
try {
  const flag = (expected: boolean, what: string) =>
    window.session.until<boolean>(`return navigator.onLine === ${expected}`, what).then(() => expected);
  await window.session.waitFor("body *");
  report.onLineAtStart = await window.session.execute<boolean>("return navigator.onLine");
  await window.session.execute(
    `window.__linkEvents = [];
     addEventListener("online", () => window.__linkEvents.push("online"));
     addEventListener("offline", () => window.__linkEvents.push("offline"));`,
  );
  if (!ip("link", "add", "cable0", "type", "veth", "peer", "name", "cable1")) {
    report.cable = "this namespace cannot make a veth pair";
  } else {
    report.cable = "veth";
    report.steps = [];
    ip("link", "set", "cable0", "up");
    ip("link", "set", "cable1", "up");
    report.steps.push({ step: "line interface up, no address", onLine: await flag(false, "offline with a line interface but no address") });
    ip("addr", "add", "10.77.0.1/24", "dev", "cable0");
    report.steps.push({ step: "address, no gateway", onLine: await flag(true, "online with an address and no default route") });
    ip("link", "set", "cable1", "down");
    report.steps.push({ step: "carrier lost", onLine: await flag(false, "offline once the carrier is lost") });
    report.events = await window.session.execute<string[]>("return window.__linkEvents");
  }
} catch (e) {
  report.error = String(e);
} finally {
  await window.close();
}
console.log(`ONLINE-PROBE ${JSON.stringify(report)}`);
