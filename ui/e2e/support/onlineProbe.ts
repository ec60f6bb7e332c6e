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
// What the probe was doing, named in its error.
let doing = "waiting for the page to draw";
try {
  const flag = (expected: boolean, what: string) =>
    window.session.until<boolean>(`return navigator.onLine === ${expected}`, what).then(() => expected);
  await window.session.waitFor("body *");
  doing = "reading the online flag";
  // Read as an object, so a read that meets the page between two documents looks again.
  report.onLineAtStart = (await window.session.until<{ onLine: boolean }>("return { onLine: navigator.onLine }", "the online flag")).onLine;
  doing = "listening for online and offline";
  // Run once only: a second run would count every event twice.
  await window.session.execute(
    `window.__linkEvents = [];
     addEventListener("online", () => window.__linkEvents.push("online"));
     addEventListener("offline", () => window.__linkEvents.push("offline"));`,
  );
  doing = "stepping the cable";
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
  report.error = `while ${doing}: ${String(e)}`;
} finally {
  await window.close();
}
console.log(`ONLINE-PROBE ${JSON.stringify(report)}`);
