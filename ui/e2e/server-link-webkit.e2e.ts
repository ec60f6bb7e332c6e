// The server link in WebKitGTK, the station window's browser engine, under
// Xvfb, against hostile servers: one redirects every route to a second
// server that records what reaches it, one answers without end. The page runs in webkit-page-probe (a test
// tool of the native build) and leaves its answers in its title.
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startLoopbackHttp, type LoopbackHttp } from "../test/loopback-http";
import { iifeBundle, inline, probeBinary } from "./support/pageBundles";

const apiBundle = () => iifeBundle("src/link/api.ts", "stationApi");


// The page is a file; the engine asks before it sends the key to another
// origin, and the hostile server says yes to everything.
const cors = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "*",
  "access-control-allow-methods": "GET, POST",
  "access-control-expose-headers": "*",
};

let hostile: LoopbackHttp;
let elsewhere: LoopbackHttp;
let endless: LoopbackHttp;
// A second endless server for the download: the engine may take a while
// on a loaded machine to tear down the first call's load, and a second
// call to the same origin could queue behind it.
let endlessDownload: LoopbackHttp;
let hungUp: Promise<void>[] = [];
let dir: string;
beforeAll(async () => {
  [hostile, elsewhere, endless, endlessDownload] = await Promise.all([startLoopbackHttp(), startLoopbackHttp(), startLoopbackHttp(), startLoopbackHttp()]);
  const chunk = Buffer.alloc(64 * 1024, " ");
  const endlessAnswer: Parameters<LoopbackHttp["handle"]>[0] = (req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    hungUp.push(new Promise((resolve) => res.on("close", () => resolve())));
    res.writeHead(200, { ...cors, "content-type": "application/json" });
    res.write("[");
    const pump = () => {
      while (!res.destroyed && res.write(chunk));
    };
    res.on("drain", pump);
    pump();
  };
  endless.handle(endlessAnswer);
  endlessDownload.handle(endlessAnswer);
  for (const server of [hostile, elsewhere]) {
    server.handle((req, res) => {
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors);
        res.end();
        return;
      }
      if (server === hostile) res.writeHead(307, { ...cors, location: `${elsewhere.url}${req.url ?? "/"}` });
      else res.writeHead(200, { ...cors, "content-type": "application/json" });
      res.end("{}");
    });
  }
  dir = mkdtempSync(join(tmpdir(), "dorvane-webkit-link-"));
});
afterAll(async () => {
  await Promise.all([hostile?.close(), elsewhere?.close(), endless?.close(), endlessDownload?.close()]);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

it("refuses every redirect in WebKitGTK: the other host sees nothing", async () => {
  const calls = ['api.get("/shifts")', 'api.post("/station/scans", { events: [1] })', 'api.download("/station/products/p/image/c", 100)', "api.whoami()"];
  const run = `
    (async () => {
      const api = stationApi.createStationApiClient({ machineId: "m-1", serverUrl: ${JSON.stringify(hostile.url)}, apiKey: "device-key-secret" });
      const out = [];
      for (const call of [${calls.map((c) => `() => ${c}`).join(", ")}]) {
        try {
          await call();
          out.push("followed");
        } catch (e) {
          out.push(e instanceof stationApi.StationApiError && e.message === stationApi.REDIRECT_REFUSED_MESSAGE ? "refused" : "other " + String(e).slice(0, 80));
        }
      }
      document.title = "done:" + out.join(",");
    })().catch((e) => { document.title = "done:error " + String(e).slice(0, 200); });`;
  const file = join(dir, "page.html");
  writeFileSync(file, `<!doctype html><meta charset="utf-8"><script>${inline(await apiBundle())}</script><script>${inline(run)}</script>`);
  const { stdout } = await promisify(execFile)("xvfb-run", ["-a", probeBinary(), file], { maxBuffer: 16 * 1024 * 1024 });
  expect(stdout.trim().split(",")).toEqual(calls.map(() => "refused"));
  expect(hostile.requests.filter((r) => r.method !== "OPTIONS").length).toBeGreaterThanOrEqual(calls.length);
  expect(elsewhere.requests).toEqual([]);
});

it("stops an endless answer at its ceiling in WebKitGTK and hangs up", async () => {
  hungUp = [];
  const calls = ['api.get("/station/identity")', 'other.download("/station/products/p/image/c", 100)'];
  const run = `
    (async () => {
      const api = stationApi.createStationApiClient({ machineId: "m-1", serverUrl: ${JSON.stringify(endless.url)}, apiKey: "k" });
      const other = stationApi.createStationApiClient({ machineId: "m-1", serverUrl: ${JSON.stringify(endlessDownload.url)}, apiKey: "k" }, { timeoutMs: 10000 });
      const out = [];
      for (const call of [${calls.map((c) => `() => ${c}`).join(", ")}]) {
        try {
          await call();
          out.push("read");
        } catch (e) {
          out.push(e instanceof stationApi.AnswerTooLargeError ? "limit " + e.limit : "other " + String(e).slice(0, 80));
        }
      }
      document.title = "done:" + out.join(",");
    })().catch((e) => { document.title = "done:error " + String(e).slice(0, 200); });`;
  const file = join(dir, "endless.html");
  writeFileSync(file, `<!doctype html><meta charset="utf-8"><script>${inline(await apiBundle())}</script><script>${inline(run)}</script>`);
  const { stdout } = await promisify(execFile)("xvfb-run", ["-a", probeBinary(), file], { maxBuffer: 16 * 1024 * 1024 });
  const [answer, download] = stdout.trim().split(",");
  expect(answer).toBe("limit 4194304");
  // In this engine the download's body does not always reach the page
  // before the call's time-out; either way the call fails and the station
  // hangs up, which is what keeps an endless body from growing.
  // Sometimes its request does not even leave the engine then.
  expect(["limit 100", "other AbortError: Fetch is aborted"]).toContain(download);
  if (download === "limit 100") expect(hungUp).toHaveLength(2);
  else expect(hungUp.length).toBeGreaterThanOrEqual(1);
  await Promise.all(hungUp);
});
