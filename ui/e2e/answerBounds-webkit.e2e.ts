// The length gates of strict answers in WebKitGTK, the station window's
// browser engine, under Xvfb: the inventory task list and the product-label
// receipt, each given a list of a million wrong elements and a 15 MiB text
// in the page's only thread, refuse without reading an element of the list.
// The page leaves its answers in its title; the figures are printed.
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, expect, it } from "vitest";
import { iifeBundle, inline, probeBinary } from "./support/pageBundles";

let dir: string;
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "dorvane-webkit-bounds-"));
});
afterAll(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const ID = "00000000-0000-4000-8000-000000000007";
const task = {
  inventoryId: ID,
  inventoryNumber: "INV-7",
  productName: "Kefir",
  productPrintName: null,
  mode: "check",
  lineId: ID,
  lineName: "Line 1",
  productionDateFrom: "2026-11-01",
  productionDateTo: "2026-11-30",
};

it("refuses a million-element list unread and a 15 MiB text, for the task list and the label receipt, in WebKitGTK", async () => {
  const run = `
    (() => {
      const out = [];
      const counting = () => {
        let reads = 0;
        const list = new Proxy(new Array(1000000).fill(0), {
          get(t, k, r) { if (typeof k === "string" && /^\\d+$/.test(k)) reads++; return Reflect.get(t, k, r); },
        });
        return { list, reads: () => reads };
      };
      const huge = "x".repeat(15 * 1024 * 1024);
      const cases = [
        ["task list items", answerBounds.InventoryTaskListSchema, (l) => ({ items: l })],
        ["task list product name", answerBounds.InventoryTaskListSchema, () => ({ items: [{ ...${JSON.stringify(task)}, productName: huge }] })],
        ["receipt event ids", answerBounds.ProductLabelReceiptSchema, (l) => ({ protocol: "validation-dm-duplicate-v1", acceptedEventIds: l, quarantined: [] })],
        ["receipt quarantined", answerBounds.ProductLabelReceiptSchema, (l) => ({ protocol: "validation-dm-duplicate-v1", acceptedEventIds: [], quarantined: l })],
      ];
      for (const [name, schema, make] of cases) {
        const { list, reads } = counting();
        const value = make(list);
        const start = performance.now();
        const refused = !schema.safeParse(value).success;
        const ms = performance.now() - start;
        out.push(name + "=" + (refused ? "refused" : "taken") + "/" + reads() + "/" + ms.toFixed(1));
      }
      document.title = "done:" + out.join(",");
    })();`;
  const file = join(dir, "page.html");
  const bundle = await iifeBundle("e2e/support/answerBoundsEntry.ts", "answerBounds");
  writeFileSync(file, `<!doctype html><meta charset="utf-8"><script>${inline(bundle)}</script><script>${inline(run)}</script>`);
  const { stdout } = await promisify(execFile)("xvfb-run", ["-a", probeBinary(), file], { maxBuffer: 16 * 1024 * 1024 });
  const answers = stdout.trim().split(",").map((a) => a.split(/[=/]/));
  console.log(`window engine (name, answer, elements read, ms): ${JSON.stringify(answers)}`);
  expect(answers.map(([name, answer, reads]) => [name, answer, reads])).toEqual([
    ["task list items", "refused", "0"],
    ["task list product name", "refused", "0"],
    ["receipt event ids", "refused", "0"],
    ["receipt quarantined", "refused", "0"],
  ]);
});
