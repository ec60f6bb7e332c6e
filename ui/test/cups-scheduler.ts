// A private CUPS scheduler for one test file: its own ServerRoot in a
// temporary folder, listening on 127.0.0.1 at a free port, started in the
// foreground and stopped by its process id. Clients reach it through
// CUPS_SERVER=`server`. It needs root (cupsd drops to the lp user).
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer, type AddressInfo } from "node:net";
import { join } from "node:path";
import { until } from "./pty-scanner";

export interface CupsScheduler {
  server: string;
  /** Runs a CUPS client program (lpadmin, lpstat) against this scheduler. */
  admin(program: string, args: string[]): string;
  addRawQueue(name: string, uri: string): void;
  stop(): Promise<void>;
}

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  await new Promise<void>((resolve) => server.close(() => resolve()));
  return port;
}

function lpUser(): { uid: number; gid: number } {
  const [, , uid, gid] = execFileSync("getent", ["passwd", "lp"], { encoding: "utf8" }).trim().split(":");
  return { uid: Number(uid), gid: Number(gid) };
}

export async function startCupsScheduler(): Promise<CupsScheduler> {
  const root = mkdtempSync("/tmp/dorvane-cupsd-");
  chmodSync(root, 0o755);
  const lp = lpUser();
  for (const d of ["spool", "spool/tmp", "cache", "state", "log", "ppd", "ssl"]) {
    const dir = join(root, d);
    mkdirSync(dir, { recursive: true });
    chownSync(dir, lp.uid, lp.gid);
    chmodSync(dir, 0o775);
  }
  const port = await freePort();
  writeFileSync(
    join(root, "cupsd.conf"),
    [
      `Listen 127.0.0.1:${port}`,
      "LogLevel warn",
      "Browsing Off",
      "DefaultAuthType None",
      "WebInterface No",
      "<Location />\n  Order allow,deny\n  Allow 127.0.0.1\n  AuthType None\n</Location>",
      "<Location /admin>\n  Order allow,deny\n  Allow 127.0.0.1\n  AuthType None\n</Location>",
      "<Policy default>\n  <Limit All>\n    AuthType None\n    Order deny,allow\n  </Limit>\n</Policy>",
      "",
    ].join("\n"),
  );
  writeFileSync(
    join(root, "cups-files.conf"),
    [
      `ServerRoot ${root}`,
      `RequestRoot ${root}/spool`,
      `CacheDir ${root}/cache`,
      `StateDir ${root}/state`,
      `TempDir ${root}/spool/tmp`,
      "ServerBin /usr/lib/cups",
      "DataDir /usr/share/cups",
      "User lp",
      "Group lp",
      "SystemGroup root",
      `Printcap ${root}/printcap`,
      `ErrorLog ${root}/log/error_log`,
      `AccessLog ${root}/log/access_log`,
      `PageLog ${root}/log/page_log`,
      "",
    ].join("\n"),
  );
  const server = `127.0.0.1:${port}`;
  const child: ChildProcess = spawn("/usr/sbin/cupsd", ["-f", "-c", join(root, "cupsd.conf"), "-s", join(root, "cups-files.conf")], { stdio: "ignore" });
  let exited = false;
  const ended = new Promise<void>((resolve) => child.once("exit", () => ((exited = true), resolve())));
  let listening = false;
  await until(() => {
    if (exited) throw new Error(`cupsd ended at start; see ${root}/log/error_log`);
    const probe = connect(port, "127.0.0.1");
    probe.once("connect", () => ((listening = true), probe.destroy()));
    probe.once("error", () => probe.destroy());
    return listening;
  }, "the CUPS scheduler to listen");
  const env = { ...process.env, CUPS_SERVER: server, HOME: root };
  const admin = (program: string, args: string[]) => execFileSync(program, args, { env, encoding: "utf8" });
  return {
    server,
    admin,
    addRawQueue: (name, uri) => void admin("/usr/sbin/lpadmin", ["-p", name, "-E", "-v", uri]),
    async stop() {
      if (!exited) child.kill("SIGTERM");
      await ended;
      rmSync(root, { recursive: true, force: true });
    },
  };
}
