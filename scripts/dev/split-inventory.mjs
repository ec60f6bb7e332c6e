#!/usr/bin/env node
// Splits the flat ui/src/floor/inventory/ folder into rooms by concern: each
// file goes where the table below says (git mv), every relative import in
// the repository that names a moved file, or is written in a moved file, is
// recomputed, a full path to a moved file in any tracked text is rewritten,
// and each room gets a README.md saying what lives there. A throwaway: it
// is run once more after the work that still reshapes the engine lands, and
// then deleted.
//
//   node scripts/dev/split-inventory.mjs [--root DIR] [--dry-run]
//
// It refuses a tree with uncommitted changes (the result must be one
// reviewable diff), a tree already split (a room of the table exists), and
// a flat folder holding a file the table does not name: it lists those, so
// the table is extended by hand instead of a file staying behind. After the
// moves it resolves every relative import again and fails unless each one
// still names the file it named before.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// The rooms, lowest first: a room's code uses only the rooms before it (the
// layer check holds this). `about` becomes the room's README.md.
const ROOMS = [
  {
    name: "protocol",
    about: [
      "The inventory protocol: the strict records the station and the server exchange",
      "(task list, manifest, code pages, events, batches, answers, progress pages) and",
      "their fixed limits, the parsers that give a record or the protocol's text for",
      "the record that failed, the digests that bind a snapshot and a batch, the",
      "source facts of a snapshot code, the classification of a scan before the server",
      "has answered, and the checks of a batch answer or progress page against what was",
      "asked. Plain functions over values: nothing here touches the store or the network.",
    ],
  },
  {
    name: "store",
    about: [
      "The inventory's reads and writes of the local store for the check and repack",
      "workflows: snapshot codes, claims, events, the terminal row and the outbox, and",
      "what the repack workflow reads back (boxes, journal rows, print attempts, reprint",
      "requests). One statement each with bound values; the workflows decide the order.",
    ],
  },
  {
    name: "check",
    about: [
      "The check-mode engine: each scan recorded as an event with a local verdict, the",
      "codes it covers claimed and the event queued for delivery, through a durable",
      "\"pending\" reservation that the recovery completes or fails after a crash; the",
      "terminal row of the operator who entered the inventory, the production date, and",
      "the counts and recent events the check screen shows.",
    ],
  },
  {
    name: "repack",
    about: [
      "The repack workflow: the inventory's own SSCC block in the station's pool, new",
      "boxes opened from an old box's SSCC and filled up to the inventory's capacity,",
      "each step one repack journal row; the box labels with their claimed print",
      "attempts, printers and outcomes; and the port through which the repack screen",
      "reaches all of it.",
    ],
  },
  {
    name: "delivery",
    about: [
      "Delivery of the queued events: the batch pinned before it is sent (plain, or as",
      "offline evidence), the server's answer stored as a receipt that releases the pin,",
      "retries, the server's progress stream stored page by page, and leaving the",
      "inventory once nothing is pending. receipts.ts makes a checked answer or page into",
      "the receipt row that the store's triggers check and apply, and holds the keys of",
      "the pin and of the floor-task pointer.",
    ],
  },
  {
    name: "join",
    about: [
      "Joining an inventory: its snapshot downloaded page by page into the task row's",
      "two slots, checked code by code and against its digests, and published; a later",
      "manifest of the same snapshot merged without handing out a used SSCC serial again;",
      "and the floor-task pointer that a join writes, the root reads at start and leaving",
      "removes.",
    ],
  },
  {
    name: "screens",
    existing: true,
    about: [
      "The inventory's floor screens: the check screen, the repack screen with its",
      "dialogs, the confirmation before joining an inventory of another line, the screen",
      "of the active inventory that picks one of the two, and the delivery loop a screen",
      "runs while it is open. They hold no rules of their own: every write goes through",
      "the rooms below.",
    ],
  },
];

// Each file of the flat folder and where it goes: a room ("check/") keeps
// the name, a path renames it. Tests go with their code.
export const MAPPING = {
  "records.ts": "protocol/",
  "errors.ts": "protocol/",
  "protocol.ts": "protocol/parsers.ts",
  "protocol.test.ts": "protocol/parsers.test.ts",
  "digests.ts": "protocol/",
  "digests.test.ts": "protocol/",
  "checks.ts": "protocol/",
  "checks.test.ts": "protocol/",
  "classify.ts": "protocol/",
  "classify.test.ts": "protocol/",
  "sourceFacts.ts": "protocol/",
  "sourceFacts.test.ts": "protocol/",
  "index.ts": "protocol/",

  "engineStore.ts": "store/",
  "repackStore.ts": "store/",

  "engine.ts": "check/",
  "engine.devhost.test.ts": "check/",
  "checkScanWrite.devhost.test.ts": "check/",
  "operatorTurns.devhost.test.ts": "check/",
  "progress.ts": "check/",

  "repack.ts": "repack/",
  "repack.devhost.test.ts": "repack/",
  "repackPool.ts": "repack/",
  "repackPool.devhost.test.ts": "repack/",
  "repackPort.ts": "repack/",
  "repackPrint.ts": "repack/",
  "printOutcomeStarts.devhost.test.ts": "repack/",

  "syncPin.ts": "delivery/",
  "answer.ts": "delivery/",
  "receipts.ts": "delivery/",
  "receipts.devhost.test.ts": "delivery/",
  "delivery.ts": "delivery/",
  "delivery.devhost.test.ts": "delivery/",
  "deliveryEvidence.devhost.test.ts": "delivery/",
  "progressPoll.ts": "delivery/",
  "progressRepeat.devhost.test.ts": "delivery/",
  "leave.ts": "delivery/",
  "leave.devhost.test.ts": "delivery/",

  "bundle.ts": "join/",
  "bundle.devhost.test.ts": "join/",
  "bundleCrash.devhost.test.ts": "join/",
  "manifestMerge.ts": "join/",
  "manifestMerge.test.ts": "join/",
  "floorTask.ts": "join/",
  "repackJoinCrash.devhost.test.ts": "join/",
  "upperCaseIds.devhost.test.ts": "join/",

  "InventoryRepackScreen.tsx": "screens/",
  "InventoryRepackScreen.test.tsx": "screens/",
  "repack.css": "screens/",
};

const INVENTORY = "ui/src/floor/inventory";
const SOURCE = /\.(ts|tsx|mts|cts|js|jsx|mjs|cjs)$/;
const EXTENSIONS = [".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs", ".d.ts"];

function fail(lines) {
  for (const line of [].concat(lines)) console.error(`split-inventory: ${line}`);
  process.exit(1);
}

function parseArgs(argv) {
  const options = { root: path.resolve(here, "..", ".."), dryRun: false };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === "--root" && argv[i + 1]) options.root = path.resolve(argv[(i += 1)]);
    else if (argv[i] === "--dry-run") options.dryRun = true;
    else fail(`unknown argument ${argv[i]}; usage: node scripts/dev/split-inventory.mjs [--root DIR] [--dry-run]`);
  }
  return options;
}

function git(root, args) {
  return execFileSync("git", args, { cwd: root, encoding: "utf8", maxBuffer: 256 * 1024 * 1024 });
}

function isFile(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

const posix = (p) => p.split(path.sep).join("/");

// The file a relative specifier names, as the bundler and the layer check
// resolve it, and the form it was written in, so the new one keeps it.
function resolveSpecifier(fromFile, specifier, exists) {
  const query = specifier.match(/[?#].*$/)?.[0] ?? "";
  const bare = specifier.slice(0, specifier.length - query.length);
  const base = path.resolve(path.dirname(fromFile), bare);
  const ext = path.extname(base);
  if (exists(base)) return { target: base, form: "exact", query };
  if (ext === ".js" || ext === ".jsx" || ext === ".mjs") {
    const stem = base.slice(0, -ext.length);
    for (const e of [".ts", ".tsx", ".mts"]) if (exists(stem + e)) return { target: stem + e, form: "js", query, written: ext };
  }
  for (const e of EXTENSIONS) if (exists(base + e)) return { target: base + e, form: "bare", query };
  for (const e of EXTENSIONS) if (exists(path.join(base, "index" + e))) return { target: path.join(base, "index" + e), form: "index", query };
  return null;
}

function writeSpecifier(fromFile, target, how) {
  let to = target;
  if (how.form === "js") to = target.replace(/\.(ts|tsx|mts)$/, how.written);
  else if (how.form === "bare") to = target.replace(/(\.d)?\.(ts|tsx|mts|js|jsx|mjs)$/, "");
  else if (how.form === "index") to = /^index\.[^/]+$/.test(path.basename(target)) ? path.dirname(target) : target.replace(/\.(ts|tsx|mts|js|jsx|mjs)$/, "");
  let spec = posix(path.relative(path.dirname(fromFile), to));
  if (!spec.startsWith("../")) spec = "./" + spec;
  return spec + how.query;
}

// Every relative module specifier of a file, with the place of its text
// between the quotes: imports and exports (type-only too), import types,
// dynamic imports, require, the module calls of the test runner
// (vi.mock, vi.importActual and the like) and a file's URL beside the
// module (new URL("./x", import.meta.url)).
function specifiersOf(ts, file, text) {
  const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : file.endsWith(".jsx") ? ts.ScriptKind.JSX : /\.(js|mjs|cjs)$/.test(file) ? ts.ScriptKind.JS : ts.ScriptKind.TS;
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  const found = [];
  const take = (literal) => {
    if (!literal || !ts.isStringLiteralLike(literal)) return;
    const value = literal.text;
    if (!value.startsWith("./") && !value.startsWith("../")) return;
    found.push({ value, start: literal.getStart(source) + 1, end: literal.getEnd() - 1 });
  };
  const moduleCall = (expression) => {
    if (expression.kind === ts.SyntaxKind.ImportKeyword) return true;
    if (ts.isIdentifier(expression)) return expression.text === "require";
    return ts.isPropertyAccessExpression(expression) && ts.isIdentifier(expression.expression) && ["vi", "vitest", "jest"].includes(expression.expression.text);
  };
  const visit = (node) => {
    if (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) take(node.moduleSpecifier);
    else if (ts.isImportEqualsDeclaration(node) && ts.isExternalModuleReference(node.moduleReference)) take(node.moduleReference.expression);
    else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument)) take(node.argument.literal);
    else if (ts.isCallExpression(node) && moduleCall(node.expression)) take(node.arguments[0]);
    else if (ts.isNewExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === "URL" && node.arguments?.length === 2) take(node.arguments[0]);
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

function edit(text, edits) {
  let out = text;
  for (const e of [...edits].sort((a, b) => b.start - a.start)) out = out.slice(0, e.start) + e.value + out.slice(e.end);
  return out;
}

function planMoves(root) {
  const dir = path.join(root, INVENTORY);
  if (!existsSync(dir)) fail(`${INVENTORY} is not there; run from the repository or give --root`);
  const built = ROOMS.filter((r) => !r.existing && existsSync(path.join(dir, r.name))).map((r) => `${INVENTORY}/${r.name}/`);
  if (built.length > 0) fail(`the tree is already split (its rooms ${built.join(", ")} are there); nothing to do`);
  const rooms = new Set(ROOMS.map((r) => r.name));
  const unknown = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) {
      if (!ROOMS.some((r) => r.existing && r.name === entry.name)) unknown.push(`${INVENTORY}/${entry.name}/ (a folder)`);
    } else if (!(entry.name in MAPPING)) unknown.push(`${INVENTORY}/${entry.name}`);
  }
  if (unknown.length > 0) {
    fail([
      `the table does not say where these go; add them to MAPPING in scripts/dev/split-inventory.mjs and run again:`,
      ...unknown.map((u) => `  ${u}`),
    ]);
  }
  const moves = new Map();
  const absent = [];
  for (const [name, to] of Object.entries(MAPPING)) {
    const from = path.join(dir, name);
    const room = to.split("/")[0];
    if (!rooms.has(room)) fail(`MAPPING sends ${name} to ${to}, which is not a room of the table`);
    if (!isFile(from)) {
      absent.push(name);
      continue;
    }
    const dest = to.endsWith("/") ? path.join(dir, to, name) : path.join(dir, to);
    if (existsSync(dest)) fail(`${posix(path.relative(root, dest))} already exists; the tree is already split or the table is wrong`);
    moves.set(from, dest);
  }
  if (moves.size === 0) fail(`none of the files of the table is in ${INVENTORY}; the tree is already split`);
  return { moves, absent };
}

function trackedFiles(root) {
  return git(root, ["ls-files", "-z"]).split("\0").filter((f) => f.length > 0 && !f.split("/").includes("node_modules"));
}

function main() {
  const { root, dryRun } = parseArgs(process.argv.slice(2));
  // The interface's own TypeScript reads the imports, from this checkout.
  const ts = createRequire(path.join(here, "..", "..", "ui", "package.json"))("typescript");
  if (!dryRun) {
    const dirty = git(root, ["status", "--porcelain"]).trim();
    if (dirty.length > 0) fail(`the tree has uncommitted changes; commit them first, so the split is one diff of its own:\n${dirty}`);
  }
  const { moves, absent } = planMoves(root);
  const newPlace = (file) => moves.get(file) ?? file;
  const self = path.resolve(fileURLToPath(import.meta.url));

  const tracked = trackedFiles(root).map((f) => path.join(root, f));
  const before = new Set(tracked);
  const existedBefore = (p) => before.has(p) || isFile(p);

  // The imports: what each one names now, and what it must say after.
  const rewrites = new Map();
  const expected = [];
  for (const file of tracked) {
    if (!SOURCE.test(file) || file === self || !isFile(file)) continue;
    const text = readFileSync(file, "utf8");
    const edits = [];
    for (const s of specifiersOf(ts, file, text)) {
      const how = resolveSpecifier(file, s.value, existedBefore);
      if (how === null) {
        const aimed = path.resolve(path.dirname(file), s.value.replace(/[?#].*$/, ""));
        if (aimed.startsWith(path.join(root, INVENTORY) + path.sep)) fail(`${posix(path.relative(root, file))} imports "${s.value}", which names no file today; mend it before the split`);
        continue;
      }
      const target = newPlace(how.target);
      const value = writeSpecifier(newPlace(file), target, how);
      expected.push({ file: newPlace(file), value, target, was: `${posix(path.relative(root, file))}: "${s.value}"` });
      if (value !== s.value) edits.push({ start: s.start, end: s.end, value });
    }
    if (edits.length > 0) rewrites.set(file, { text, edits });
  }

  // Paths of moved files with their extension in any tracked text (docs,
  // scripts, comments) are unambiguous, so they follow the move. Any other
  // mention (no extension, an absolute path) is only listed, for a hand.
  const pathRewrites = new Map();
  const mentions = new Set();
  const movedNames = [...moves.keys()].map((from) => ({ from: posix(path.relative(root, from)), to: posix(path.relative(root, moves.get(from))) }));
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  for (const file of tracked) {
    if (file === self || !isFile(file) || statSync(file).size > 4 * 1024 * 1024) continue;
    const buffer = readFileSync(file);
    if (buffer.includes(0)) continue;
    let text = rewrites.has(file) ? edit(rewrites.get(file).text, rewrites.get(file).edits) : buffer.toString("utf8");
    let changed = false;
    for (const { from, to } of movedNames) {
      const inner = from.slice("ui/src/".length);
      const full = new RegExp(`(?<![\\w./-])((?:ui/)?(?:src/)?)${escape(inner)}(?![\\w-])`, "g");
      text = text.replace(full, (_, prefix) => {
        changed = true;
        return prefix + to.slice("ui/src/".length);
      });
    }
    const lines = text.split("\n");
    for (const { from } of movedNames) {
      const stem = path.basename(from).replace(/\.(test\.tsx?|devhost\.test\.tsx?|tsx?|css)$/, "");
      const loose = new RegExp(`floor/inventory/${escape(stem)}(?![\\w/-])`);
      lines.forEach((line, i) => {
        if (loose.test(line)) mentions.add(`${posix(path.relative(root, file))}:${i + 1}: ${line.trim()}`);
      });
    }
    if (changed) pathRewrites.set(file, text);
  }

  const summary = [
    `${moves.size} file(s) to move, ${rewrites.size} file(s) with imports to rewrite, ${pathRewrites.size} file(s) naming a moved path`,
    ...(absent.length > 0 ? [`in the table but not in this tree (left out): ${absent.join(", ")}`] : []),
    ...(mentions.size > 0 ? ["a moved file is still named on these lines, as no import and no path from the repository (look at them by hand):", ...[...mentions].map((m) => `  ${m}`)] : []),
  ];
  if (dryRun) {
    for (const [from, to] of moves) console.log(`move ${posix(path.relative(root, from))} -> ${posix(path.relative(root, to))}`);
    for (const [file, { edits }] of rewrites) for (const e of edits) console.log(`import in ${posix(path.relative(root, file))} -> "${e.value}"`);
    for (const line of summary) console.log(line);
    return;
  }

  for (const [from, to] of moves) {
    mkdirSync(path.dirname(to), { recursive: true });
    git(root, ["mv", posix(path.relative(root, from)), posix(path.relative(root, to))]);
  }
  const written = new Set();
  for (const [file, { text, edits }] of rewrites) {
    writeFileSync(newPlace(file), pathRewrites.get(file) ?? edit(text, edits));
    written.add(file);
  }
  for (const [file, text] of pathRewrites) if (!written.has(file)) writeFileSync(newPlace(file), text);
  for (const room of ROOMS) {
    const readme = path.join(root, INVENTORY, room.name, "README.md");
    writeFileSync(readme, `# ${INVENTORY.slice("ui/src/".length)}/${room.name}/\n\n${room.about.join("\n")}\n`);
  }
  git(root, ["add", "-A", "--", INVENTORY, ...[...written, ...pathRewrites.keys()].map((f) => posix(path.relative(root, newPlace(f))))]);

  // Every import again, in the moved tree: each must name the file it named.
  const wrong = [];
  for (const e of expected) {
    const how = resolveSpecifier(e.file, e.value, isFile);
    if (how === null || how.target !== e.target) wrong.push(`${e.was} became "${e.value}" in ${posix(path.relative(root, e.file))}, which names ${how ? posix(path.relative(root, how.target)) : "no file"}`);
  }
  const left = readdirSync(path.join(root, INVENTORY), { withFileTypes: true }).filter((d) => !d.isDirectory()).map((d) => d.name);
  if (left.length > 0) wrong.push(`left at the top of ${INVENTORY}: ${left.join(", ")}`);
  if (wrong.length > 0) fail([...wrong, "the moves are staged; undo them with: git reset --hard HEAD"]);
  for (const line of summary) console.log(`split-inventory: ${line}`);
  console.log(`split-inventory: every import names the file it named before; the moves are staged`);
}

main();
