// The scans scripts/scan.sh types for an inventory of the demo, one a line
// on stdout: the inventory's own codes and old boxes as the running test
// server lists them (its control route /inventories/scans, with the
// control token the run command keeps in the demo folder). Where the last
// call stopped is kept in the demo folder, so the next call goes on from
// there. Usage: node inventory-scans.mjs <demo folder> <number> <what>
//   N      the next N codes: of a check, its codes outside boxes; of a
//          repack, the bottles of the old box scanned last
//   box    the next old box's SSCC (of a repack: the box the bottles come from)
//   again  the last scan once more
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [demoDir, number, what] = process.argv.slice(2);
const fail = (text) => {
  console.error(`scan: ${text}`);
  process.exit(1);
};
if (!demoDir || !number || !what) fail("usage: --inventory NUMBER N|box|again");
// The number goes into a file name: the form the server gives them.
if (!/^[A-Za-z0-9-]{1,32}$/.test(number)) fail(`an inventory number is letters, digits and '-' (got ${JSON.stringify(number.slice(0, 40))})`);
if (!/^([1-9][0-9]{0,3}|box|again)$/.test(what)) fail("--inventory takes a number of codes from 1 to 9999, 'box' or 'again'");

const readText = (file) => {
  try {
    return readFileSync(join(demoDir, file), "utf8").trim();
  } catch {
    fail(`no ${file} in ${demoDir}; start the demo with scripts/run-station.sh`);
  }
};
const server = readText("server-url");
const token = readText("control-token");

let list;
try {
  const answer = await fetch(`${server}/__control/inventories/scans?number=${encodeURIComponent(number)}`, {
    headers: { "x-control-token": token },
    signal: AbortSignal.timeout(30_000),
  });
  const body = await answer.json();
  if (!answer.ok) fail(`the test server answered ${answer.status}: ${body?.message ?? ""}`);
  list = body;
} catch (e) {
  fail(`could not ask the test server at ${server}: ${e instanceof Error ? e.message : String(e)}`);
}

const stateFile = join(demoDir, "inventories", `${number}.json`);
let state = { code: 0, box: 0, openBox: null, boxCode: 0, last: null };
try {
  state = { ...state, ...JSON.parse(readFileSync(stateFile, "utf8")) };
} catch {
  // First call of this demo run for the inventory.
}

const lines = [];
if (what === "again") {
  if (state.last === null) fail(`nothing was scanned for ${number} yet`);
  lines.push(state.last);
} else if (what === "box") {
  const box = list.boxes[state.box];
  if (!box) fail(`${number} has no more boxes to scan (${list.boxes.length} listed)`);
  lines.push(box.sscc);
  state = { ...state, box: state.box + 1, openBox: state.box, boxCode: 0 };
} else {
  const count = Number(what);
  if (list.mode === "repack") {
    const box = state.openBox === null ? undefined : list.boxes[state.openBox];
    if (!box) fail(`a repack takes bottles from an old box: scan one first with --inventory ${number} box`);
    const codes = box.codes.slice(state.boxCode, state.boxCode + count);
    if (codes.length < count) fail(`the old box ${box.sscc} has ${box.codes.length - state.boxCode} more bottles; scan the next box first`);
    lines.push(...codes);
    state = { ...state, boxCode: state.boxCode + count };
  } else {
    const codes = list.codes.slice(state.code, state.code + count);
    if (codes.length < count) fail(`${number} has ${list.codes.length - state.code} more codes to scan`);
    lines.push(...codes);
    state = { ...state, code: state.code + count };
  }
}
state.last = lines.at(-1);

mkdirSync(join(demoDir, "inventories"), { recursive: true });
writeFileSync(`${stateFile}.new`, JSON.stringify(state));
renameSync(`${stateFile}.new`, stateFile);
for (const line of lines) console.log(line);
