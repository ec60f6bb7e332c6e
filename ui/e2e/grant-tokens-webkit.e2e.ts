// Grant tokens from the real test server, verified by the grant modules in
// WebKitGTK, the station window's browser engine, under Xvfb: a page with
// the modules and the table runs in webkit-page-probe (a test tool of the
// native build) and leaves its answers in its title.
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startBackoffice, type Backoffice } from "../../backoffice/src/index";
import { caseInputs } from "../test/grantTokenCases";
import { iifeBundle, inline, probeBinary } from "./support/pageBundles";

const KEY = "device-key-1";
const seed = {
  tenants: [{ id: "tenant-1", organizationName: "Org" }],
  devices: [{ id: "device-1", tenantId: "tenant-1", name: "Station", lineId: null, apiKey: KEY }],
};

const grantsBundle = () => iifeBundle("src/link/grants/index.ts", "stationGrants");


let bo: Backoffice;
let dir: string;
beforeAll(async () => {
  bo = await startBackoffice({ seed, pinIterations: 10_000 });
  dir = mkdtempSync(join(tmpdir(), "dorvane-webkit-grants-"));
});
afterAll(async () => {
  await bo?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

it("tells every server-made token apart as the table says, in WebKitGTK", async () => {
  const origin = new URL(bo.url).origin;
  const inputs = await caseInputs(bo.url, bo.controlToken, KEY, () => bo.control.reset(seed));
  const run = `
    (async () => {
      const inputs = ${JSON.stringify(inputs)};
      const out = [];
      if (!window.crypto || !window.crypto.subtle) out.push("no web crypto");
      for (const i of inputs) {
        const result = await stationGrants.verifyGrant(i.token, i.keys, ${JSON.stringify(origin)});
        out.push(result.ok ? "ok" : result.reason);
      }
      // Short answers only: a window title is cut after about a thousand characters.
      document.title = "done:" + out.join(",");
    })().catch((e) => { document.title = "done:error " + String(e).slice(0, 200); });`;
  const file = join(dir, "page.html");
  writeFileSync(file, `<!doctype html><meta charset="utf-8"><script>${inline(await grantsBundle())}</script><script>${inline(run)}</script>`);
  const { stdout } = await promisify(execFile)("xvfb-run", ["-a", probeBinary(), file], { maxBuffer: 16 * 1024 * 1024 });
  const answers = stdout.trim().split(",");
  expect(answers.map((a, n) => [inputs[n]?.name ?? "", a])).toEqual(inputs.map((i) => [i.name, i.expected]));
});
