// A release server on loopback for the update tests: the maker's release
// server ("primary") and the code host ("code") on the fixed ports the test
// build of the development host was made for, over HTTPS with the test
// certificate authority. It serves each origin's manifest and package, sends
// packages in delayed chunks, answers a chosen status or stalls on request,
// and logs every request. Packages are zips signed with Debian's minisign.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { IncomingMessage, ServerResponse } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { holdFixedPorts } from "../../test/build-port";

export interface UpdateTestBuild {
  releasePort: number;
  codePort: number;
  releaseRepo: string;
  devhost: string;
  publicKey: string;
  secretKey: string;
  caFile: string;
  serverCert: string;
  serverKey: string;
}

/** What scripts/build-update-devhost.sh left for the tests. */
export function updateTestBuild(): UpdateTestBuild {
  const dir = process.env.STATION_UPDATE_BUILD_DIR ?? resolve(__dirname, "../../../build-update");
  const file = join(dir, "update-test.json");
  try {
    return JSON.parse(readFileSync(file, "utf8")) as UpdateTestBuild;
  } catch {
    throw new Error(`no update test build at ${file}; run scripts/build-update-devhost.sh or set STATION_UPDATE_BUILD_DIR`);
  }
}

export type OriginName = "primary" | "code";
export type ReleasePart = "manifest" | "package";

export interface Fault {
  /** Answer this status with a short body. */
  status?: number;
  /** Send the head and this many body bytes, then go quiet until the server closes. */
  stallAfter?: number;
}

export interface Release {
  version: string;
  pubDate: string;
  /** The package bytes served (after any tampering). */
  bytes: Buffer;
  /** Base64 of the minisign signature file, as the manifest carries it. */
  signature: string;
}

export interface RequestLogEntry {
  origin: OriginName;
  method: string;
  path: string;
  status: number;
}

export interface ReleaseServer {
  publish(release: Release): void;
  fault(origin: OriginName, part: ReleasePart, fault: Fault | null): void;
  /** Packages go out in pieces of `size` bytes, `delayMs` apart. */
  chunking(size: number, delayMs: number): void;
  readonly requests: RequestLogEntry[];
  close(): Promise<void>;
}

const SETUP_NAME = "dorvane-station-setup.exe";
const packageName = (version: string) => `dorvane-station-${version}-windows-x86_64.nsis.zip`;

/**
 * Paths and full URLs of a release on both origins, as the station's
 * channel expects them.
 */
export function releasePaths(build: UpdateTestBuild, version: string) {
  const repo = `/${build.releaseRepo}/releases/download`;
  return {
    primary: {
      manifest: "/station/stable/latest.json",
      package: `/station/stable/releases/${version}/${packageName(version)}`,
      base: `https://127.0.0.1:${build.releasePort}`,
    },
    code: {
      manifest: `${repo}/station-stable-channel/latest.json`,
      package: `${repo}/station-v${version}/${packageName(version)}`,
      base: `https://localhost:${build.codePort}`,
    },
  };
}

/** A zip of `members` (name → bytes), written with the zip tool. */
export function makeZip(members: Record<string, string | Buffer>, modes: Record<string, number> = {}): Buffer {
  const dir = mkdtempSync(join(tmpdir(), "dorvane-release-"));
  try {
    for (const [name, content] of Object.entries(members)) writeFileSync(join(dir, name), content, { mode: modes[name] ?? 0o644 });
    execFileSync("zip", ["-q", "-X", join(dir, "package.zip"), ...Object.keys(members)], { cwd: dir });
    return readFileSync(join(dir, "package.zip"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The test installer: a shell script that writes its arguments, one a line, to `outFile`. */
export function recordingInstaller(outFile: string): Buffer {
  return makeZip({ [SETUP_NAME]: `#!/bin/sh\nprintf '%s\\n' "$@" > '${outFile.replace(/'/g, "")}'\n` }, { [SETUP_NAME]: 0o755 });
}

/** Signs `bytes` with the test key; answers the base64 of the signature file. */
export function signPackage(build: UpdateTestBuild, bytes: Buffer): string {
  const dir = mkdtempSync(join(tmpdir(), "dorvane-sign-"));
  try {
    const file = join(dir, "package");
    writeFileSync(file, bytes);
    execFileSync("minisign", ["-S", "-s", build.secretKey, "-m", file, "-x", `${file}.minisig`, "-t", "dorvane station test package"], { stdio: "ignore" });
    return readFileSync(`${file}.minisig`).toString("base64");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export async function startReleaseServer(build: UpdateTestBuild): Promise<ReleaseServer> {
  let release: Release | null = null;
  const faults = new Map<string, Fault>();
  let chunk = { size: 16_384, delayMs: 0 };
  const requests: RequestLogEntry[] = [];
  const stalled = new Set<ServerResponse>();

  const manifest = (origin: OriginName): string => {
    const r = release!;
    const paths = releasePaths(build, r.version)[origin];
    return JSON.stringify({
      version: r.version,
      notes: "test release",
      pub_date: r.pubDate,
      platforms: { "windows-x86_64": { url: paths.base + paths.package, signature: r.signature } },
    });
  };

  const send = (origin: OriginName, req: IncomingMessage, res: ServerResponse, status: number, body: Buffer, fault: Fault | undefined, chunked: boolean) => {
    requests.push({ origin, method: req.method ?? "", path: req.url ?? "", status });
    res.writeHead(status, { "content-type": chunked ? "application/octet-stream" : "application/json", "content-length": String(body.length) });
    if (fault?.stallAfter !== undefined) {
      res.write(body.subarray(0, fault.stallAfter));
      stalled.add(res);
      return;
    }
    if (!chunked || chunk.delayMs === 0) {
      res.end(body);
      return;
    }
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      const piece = body.subarray(at, at + chunk.size);
      at += piece.length;
      if (at >= body.length) res.end(piece);
      else {
        res.write(piece);
        setTimeout(next, chunk.delayMs);
      }
    };
    next();
  };

  const handler = (origin: OriginName) => (req: IncomingMessage, res: ServerResponse) => {
    const path = req.url ?? "";
    const paths = release ? releasePaths(build, release.version)[origin] : null;
    const part: ReleasePart | null = paths && path === paths.manifest ? "manifest" : paths && path === paths.package ? "package" : null;
    if (req.method !== "GET" || part === null) {
      send(origin, req, res, 404, Buffer.from("not here"), undefined, false);
      return;
    }
    const fault = faults.get(`${origin}:${part}`);
    if (fault?.status !== undefined) {
      send(origin, req, res, fault.status, Buffer.from("fault"), undefined, false);
      return;
    }
    const body = part === "manifest" ? Buffer.from(manifest(origin)) : release!.bytes;
    send(origin, req, res, 200, body, fault, part === "package");
  };

  const tls = { cert: readFileSync(build.serverCert), key: readFileSync(build.serverKey) };
  const listen = (origin: OriginName, port: number) =>
    new Promise<Server>((done, failed) => {
      const server = createServer(tls, handler(origin));
      // Idle connections stay past the client's own keep-alive (see the test server's).
      server.keepAliveTimeout = 60_000;
      server.headersTimeout = 65_000;
      server.once("error", failed);
      server.listen(port, "127.0.0.1", () => done(server));
    });
  // The ports are fixed by the update build, so a second run of the tests
  // on this machine waits here for them instead of failing on them.
  const releasePorts = await holdFixedPorts([build.releasePort, build.codePort]);
  const servers: Server[] = [];
  try {
    servers.push(await listen("primary", build.releasePort));
    servers.push(await listen("code", build.codePort));
  } catch (error) {
    for (const s of servers) s.close();
    releasePorts();
    throw error;
  }

  return {
    publish(next) {
      release = next;
    },
    fault(origin, part, fault) {
      if (fault === null) faults.delete(`${origin}:${part}`);
      else faults.set(`${origin}:${part}`, fault);
    },
    chunking(size, delayMs) {
      chunk = { size, delayMs };
    },
    requests,
    async close() {
      for (const res of stalled) res.destroy();
      await Promise.all(
        servers.map(
          (s) =>
            new Promise<void>((done) => {
              s.closeAllConnections();
              s.close(() => done());
            }),
        ),
      );
      releasePorts();
    },
  };
}
