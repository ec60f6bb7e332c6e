#!/usr/bin/env node
// Reads the relative imports of the interface (ui/src) and the test server
// (backoffice/src) and fails on an import circle, on an interface folder
// importing a folder it may not use (the README's layout table), on a room
// of a split folder importing a later room of it, and on product code
// importing the test tree. Type-only imports count: a circle of
// types still ties two files together for whoever reads them.
//
//   node scripts/check-layers.mjs [--root DIR]
//
// Test files (*.test.ts, *.test.tsx) are left out: nothing imports them,
// and they may reach into any layer to set one up.
import { readFileSync, readdirSync, statSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

// What each top folder of ui/src may import, besides itself: a folder, or
// one piece of another folder ("devices/codes"). Keep in step with the
// "may use" column of the README's layout table.
export const UI_LAYERS = {
  bridge: [],
  foundation: ["bridge"],
  // The GS1 and marking-code rules are plain functions the SSCC pool and the
  // bundle ingest check their numbers with.
  store: ["bridge", "foundation", "devices/codes"],
  devices: ["bridge", "foundation", "store"],
  link: ["bridge", "foundation", "store", "devices"],
  floor: ["bridge", "foundation", "store", "devices", "link"],
  updater: ["bridge", "foundation", "store", "devices", "link"],
  host: ["bridge", "foundation", "store", "devices", "link", "floor", "updater"],
};

// Sub-folders that may use more than their folder, each for a reason of its
// own. A new entry here is a new arrow against the layers: give it a reason.
export const UI_EXCEPTIONS = {
  // The bundle download keeps a shift's execution scope as its boxes saw it
  // while a closed box's label print blocks the shift; that print state is
  // the floor's box record, read where the floor reads it.
  "link/shiftBundle": ["floor/boxes/reads.ts"],
  // Product photos are fetched through the server link.
  "store/images": ["link"],
};

// Folders split into rooms, each list lowest first: a room's code may use
// the rooms before it and no later one, and every file of the folder stands
// in one of its rooms. Keep in step with the folder's entry in the README's
// layout table.
export const UI_ROOMS = {
  // The protocol's values, the store's reads and writes, the check-mode
  // engine, the repack workflow (its SSCC block too, which joining and
  // leaving set up and take away), the delivery of what both queue, joining,
  // and the screens over all of them.
  "floor/inventory": ["protocol", "store", "check", "repack", "delivery", "join", "screens"],
};

const SOURCE = /\.(ts|tsx|mts|cts|js|jsx|mjs)$/;
const TEST = /\.test\.(ts|tsx|mts|js|mjs)$/;
const EXTENSIONS = [".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs", ".d.ts"];

const here = path.dirname(fileURLToPath(import.meta.url));
// The interface's own TypeScript reads the imports: comments, strings and
// dynamic imports are told apart as the compiler tells them.
const ts = createRequire(path.join(here, "..", "ui", "package.json"))("typescript");

function listSources(dir) {
  const out = [];
  if (!existsSync(dir)) return out;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listSources(full));
    else if (SOURCE.test(entry.name) && !TEST.test(entry.name) && !entry.name.endsWith(".d.ts")) out.push(full);
  }
  return out;
}

function isFile(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

// Resolves a relative specifier the way the bundler and NodeNext both do
// for this code: as written, ".js" standing for ".ts", a bare name with an
// extension added, or a folder's index.
function resolve(fromFile, specifier) {
  // A bundler query ("./label.zpl?raw") names the file before it.
  const base = path.resolve(path.dirname(fromFile), specifier.replace(/[?#].*$/, ""));
  const candidates = [base];
  const ext = path.extname(base);
  if (ext === ".js" || ext === ".jsx" || ext === ".mjs") {
    const stem = base.slice(0, -ext.length);
    candidates.push(stem + ".ts", stem + ".tsx", stem + ".mts");
  }
  for (const e of EXTENSIONS) candidates.push(base + e);
  for (const e of EXTENSIONS) candidates.push(path.join(base, "index" + e));
  return candidates.find(isFile) ?? null;
}

function importsOf(file) {
  const text = readFileSync(file, "utf8");
  const info = ts.preProcessFile(text, true, true);
  return info.importedFiles.map((f) => f.fileName).filter((s) => s.startsWith("./") || s.startsWith("../"));
}

// Circles among the files, each given once as the list of its files in
// import order (Tarjan's strongly connected components, then one path round
// each component).
function findCircles(graph) {
  let index = 0;
  const indices = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const components = [];
  const strong = (v) => {
    indices.set(v, index);
    low.set(v, index);
    index += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!indices.has(w)) {
        strong(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), indices.get(w)));
      }
    }
    if (low.get(v) === indices.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      const selfImport = (graph.get(v) ?? new Set()).has(v);
      if (component.length > 1 || selfImport) components.push(component);
    }
  };
  for (const v of [...graph.keys()].sort()) if (!indices.has(v)) strong(v);
  return components.map((component) => {
    const members = new Set(component);
    const start = [...component].sort()[0];
    // Shortest way back to the start, inside the component.
    const previous = new Map([[start, null]]);
    const queue = [start];
    let closing = null;
    while (queue.length > 0 && closing === null) {
      const v = queue.shift();
      for (const w of [...(graph.get(v) ?? [])].sort()) {
        if (!members.has(w)) continue;
        if (w === start) {
          closing = v;
          break;
        }
        if (!previous.has(w)) {
          previous.set(w, v);
          queue.push(w);
        }
      }
    }
    const loop = [];
    for (let v = closing; v !== null; v = previous.get(v)) loop.unshift(v);
    return { loop, members: [...component].sort() };
  });
}

// The room a file of ui/src stands in, when its folder is split into rooms:
// the folder, its rooms, and the room (null for a file beside the rooms).
function roomOf(relativePath) {
  const parts = relativePath.split(path.sep);
  for (const [folder, rooms] of Object.entries(UI_ROOMS)) {
    const depth = folder.split("/").length;
    if (parts.slice(0, depth).join("/") !== folder || parts.length <= depth) continue;
    return { folder, rooms, room: parts.length === depth + 1 ? null : parts[depth] };
  }
  return null;
}

export function checkLayers(root) {
  const problems = [];
  const rel = (p) => path.relative(root, p).split(path.sep).join("/");
  const trees = [
    { dir: path.join(root, "ui", "src"), layers: UI_LAYERS, exceptions: UI_EXCEPTIONS },
    // The test server has no layers of its own; only circles are refused there.
    { dir: path.join(root, "backoffice", "src"), layers: null, exceptions: {} },
  ];
  const testTrees = [path.join(root, "ui", "test"), path.join(root, "ui", "e2e"), path.join(root, "backoffice", "test")];
  let files = 0;
  for (const tree of trees) {
    const graph = new Map();
    for (const file of listSources(tree.dir)) {
      files += 1;
      const targets = new Set();
      graph.set(file, targets);
      const fromLayer = path.relative(tree.dir, file).split(path.sep)[0];
      if (tree.layers && !path.relative(tree.dir, file).includes(path.sep)) {
        problems.push(`${rel(file)} stands at the top of ${rel(tree.dir)}, outside every layer: move it into one of ${Object.keys(tree.layers).join(", ")}`);
      } else if (tree.layers && !(fromLayer in tree.layers)) {
        problems.push(`${rel(file)} is in ${rel(tree.dir)}/${fromLayer}/, a folder the layer table of scripts/check-layers.mjs does not name: add it there and to the README's layout table`);
      }
      const fromRoom = tree.layers ? roomOf(path.relative(tree.dir, file)) : null;
      if (fromRoom !== null && fromRoom.room === null) {
        problems.push(`${rel(file)} stands in ${rel(tree.dir)}/${fromRoom.folder}/ outside its rooms: move it into one of ${fromRoom.rooms.join(", ")}`);
      } else if (fromRoom !== null && !fromRoom.rooms.includes(fromRoom.room)) {
        problems.push(
          `${rel(file)} is in ${rel(tree.dir)}/${fromRoom.folder}/${fromRoom.room}/, a room UI_ROOMS of scripts/check-layers.mjs does not name: add it there and to the README's layout table`,
        );
      }
      for (const specifier of importsOf(file)) {
        const target = resolve(file, specifier);
        if (target === null) {
          problems.push(`${rel(file)} imports "${specifier}", which names no file`);
          continue;
        }
        if (testTrees.some((t) => target.startsWith(t + path.sep)) || TEST.test(target)) {
          problems.push(`${rel(file)} imports ${rel(target)}: product code may not import test code`);
          continue;
        }
        if (!target.startsWith(tree.dir + path.sep)) continue;
        targets.add(target);
        if (!tree.layers) continue;
        const toRoom = roomOf(path.relative(tree.dir, target));
        if (fromRoom?.room && toRoom?.folder === fromRoom.folder && toRoom.room && toRoom.room !== fromRoom.room) {
          const below = fromRoom.rooms.slice(0, Math.max(0, fromRoom.rooms.indexOf(fromRoom.room)));
          if (!below.includes(toRoom.room)) {
            problems.push(
              `${rel(file)} imports ${rel(target)}: ${fromRoom.folder}/${fromRoom.room}/ may not use ${fromRoom.folder}/${toRoom.room}/ ` +
                `(it may use ${below.length > 0 ? below.map((r) => r + "/").join(", ") : "no other room"}); move the shared piece down or pass it in from above`,
            );
          }
        }
        const toLayer = path.relative(tree.dir, target).split(path.sep)[0];
        if (toLayer === fromLayer || !(fromLayer in tree.layers) || !(toLayer in tree.layers)) continue;
        const fromPath = rel(file).slice(rel(tree.dir).length + 1);
        const toPath = rel(target).slice(rel(tree.dir).length + 1);
        const allowed = [
          ...tree.layers[fromLayer],
          ...Object.entries(tree.exceptions).flatMap(([folder, more]) => (fromPath.startsWith(folder + "/") ? more : [])),
        ];
        if (!allowed.some((a) => toPath === a || toPath.startsWith(a + "/"))) {
          problems.push(
            `${rel(file)} imports ${rel(target)}: ${fromLayer}/ may not use ${toLayer}/ ` +
              `(it may use ${allowed.length > 0 ? allowed.map((l) => (path.extname(l) ? l : l + "/")).join(", ") : "no other folder"}); ` +
              `move the shared piece down or pass it in from above`,
          );
        }
      }
    }
    for (const { loop, members } of findCircles(graph)) {
      const names = loop.map(rel);
      const others = members.length > loop.length ? ` (with ${members.length - loop.length} more file(s) in the same knot: ${members.map(rel).filter((m) => !names.includes(m)).join(", ")})` : "";
      problems.push(`import circle: ${[...names, names[0]].join(" -> ")}${others}`);
    }
  }
  return { files, problems };
}

const invoked = process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url);
if (invoked) {
  const args = process.argv.slice(2);
  let root = path.resolve(here, "..");
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === "--root" && args[i + 1]) root = path.resolve(args[(i += 1)]);
    else {
      console.error(`check-layers: unknown argument ${args[i]}; usage: node scripts/check-layers.mjs [--root DIR]`);
      process.exit(2);
    }
  }
  const { files, problems } = checkLayers(root);
  if (problems.length > 0) {
    for (const p of problems) console.error(`check-layers: ${p}`);
    console.error(`check-layers: ${problems.length} problem(s) in ${files} files`);
    process.exit(1);
  }
  console.log(`check-layers: ${files} files, no import circle, every import within the layers`);
}
