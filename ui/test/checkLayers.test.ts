// The layer check of the test command, run as the test command runs it, on
// small trees made for each case.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";

const SCRIPT = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/check-layers.mjs");
const trees: string[] = [];

function tree(files: Record<string, string>): string {
  const root = mkdtempSync(join(tmpdir(), "layers-"));
  trees.push(root);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), text);
  }
  return root;
}

function check(root: string): { status: number | null; out: string; err: string } {
  const run = spawnSync(process.execPath, [SCRIPT, "--root", root], { encoding: "utf8" });
  return { status: run.status, out: run.stdout, err: run.stderr };
}

// A tree that keeps every rule: imports down the layers, a type import, an
// import inside a comment and a string that only looks like one.
const CLEAN = {
  "ui/src/bridge/index.ts": "export const invoke = () => 1;\n",
  "ui/src/store/station-db.ts": 'import { invoke } from "../bridge";\nexport const db = invoke;\n',
  "ui/src/link/api.ts": 'import type { db } from "../store/station-db";\nexport type Api = typeof db;\n',
  "ui/src/store/images/productImages.ts": 'import type { Api } from "../../link/api";\nexport type Images = Api;\n',
  "ui/src/floor/screen.tsx":
    '// import { App } from "../host/App";\nimport { db } from "../store/station-db";\nexport const text = \'import "../host/App"\';\nexport const screen = db;\n',
  "ui/src/floor/screen.test.ts": 'import { App } from "../host/App";\nimport "../../test/fixtures/world";\nexport { App };\n',
  "ui/src/host/App.tsx": 'import { screen } from "../floor/screen";\nexport const App = screen;\n',
  "ui/test/fixtures/world.ts": 'import { db } from "../../src/store/station-db";\nexport const world = db;\n',
  "backoffice/src/state.ts": "export const state = {};\n",
  "backoffice/src/server.ts": 'import { state } from "./state.js";\nexport const server = state;\n',
};

afterEach(() => {
  for (const root of trees.splice(0)) rmSync(root, { recursive: true, force: true });
});

describe("the layer check", () => {
  it("passes a tree whose imports run down the layers, its tests and comments left out", () => {
    const run = check(tree(CLEAN));
    expect(run.err).toBe("");
    expect(run.status).toBe(0);
    expect(run.out).toContain("no import circle");
  });

  it("fails on a circle, naming its files in order, a type-only import counted", () => {
    const run = check(
      tree({
        ...CLEAN,
        "ui/src/store/a.ts": 'import { b } from "./b";\nexport const a = 1;\nexport const c = b;\n',
        "ui/src/store/b.ts": 'import type { a } from "./a";\nexport const b: typeof a = 2;\n',
        "backoffice/src/state.ts": 'import type { server } from "./server.js";\nexport const state = {} as typeof server;\n',
      }),
    );
    expect(run.status).toBe(1);
    expect(run.err).toContain("import circle: ui/src/store/a.ts -> ui/src/store/b.ts -> ui/src/store/a.ts");
    expect(run.err).toContain("import circle: backoffice/src/server.ts -> backoffice/src/state.ts -> backoffice/src/server.ts");
  });

  it("fails on an import from a lower layer into a higher one, naming both files", () => {
    const run = check(
      tree({
        ...CLEAN,
        "ui/src/store/roster.ts": 'import type { Api } from "../link/api";\nexport type Roster = Api;\n',
        "ui/src/link/replacement/drain.ts": 'export async function drain() {\n  return import("../../floor/screen");\n}\n',
      }),
    );
    expect(run.status).toBe(1);
    expect(run.err).toContain("ui/src/store/roster.ts imports ui/src/link/api.ts: store/ may not use link/");
    expect(run.err).toContain("ui/src/link/replacement/drain.ts imports ui/src/floor/screen.tsx: link/ may not use floor/");
    // The product photos' own exception covers that folder alone.
    expect(run.err).not.toContain("ui/src/store/images/productImages.ts");
    expect(run.err).not.toContain("import circle");
  });

  it("fails on product code that imports the test tree", () => {
    const run = check(tree({ ...CLEAN, "ui/src/link/pairing.ts": 'import { world } from "../../test/fixtures/world";\nexport const pairing = world;\n' }));
    expect(run.status).toBe(1);
    expect(run.err).toContain("ui/src/link/pairing.ts imports ui/test/fixtures/world.ts: product code may not import test code");
  });

  // The inventory's rooms: each may use the rooms before it, and the rest of
  // the floor may use any of them.
  const ROOMS = {
    ...CLEAN,
    "ui/src/floor/inventory/protocol/records.ts": "export const record = 1;\n",
    "ui/src/floor/inventory/check/engine.ts": 'import { record } from "../protocol/records";\nexport const engine = record;\n',
    "ui/src/floor/inventory/screens/Check.tsx": 'import { engine } from "../check/engine";\nexport const Check = engine;\n',
    "ui/src/floor/tasks/join.ts": 'import { engine } from "../inventory/check/engine";\nexport const join = engine;\n',
  };

  it("passes rooms that use the rooms before them, and the floor using any room", () => {
    const run = check(tree(ROOMS));
    expect(run.err).toBe("");
    expect(run.status).toBe(0);
  });

  it("fails on a room that uses a later room, naming both files", () => {
    const run = check(
      tree({
        ...ROOMS,
        "ui/src/floor/inventory/protocol/records.ts": 'import type { engine } from "../check/engine";\nexport const record: typeof engine = 1;\n',
        "ui/src/floor/inventory/check/engine.ts": 'import { Check } from "../screens/Check";\nexport const engine = 1;\nexport const shown = Check;\n',
      }),
    );
    expect(run.status).toBe(1);
    expect(run.err).toContain(
      "ui/src/floor/inventory/protocol/records.ts imports ui/src/floor/inventory/check/engine.ts: floor/inventory/protocol/ may not use floor/inventory/check/ (it may use no other room)",
    );
    expect(run.err).toContain(
      "ui/src/floor/inventory/check/engine.ts imports ui/src/floor/inventory/screens/Check.tsx: floor/inventory/check/ may not use floor/inventory/screens/ (it may use protocol/, store/)",
    );
  });

  it("fails on a file beside the rooms of a split folder and on a room the table does not name", () => {
    const run = check(
      tree({
        ...ROOMS,
        "ui/src/floor/inventory/newThing.ts": "export const thing = 1;\n",
        "ui/src/floor/inventory/misc/helper.ts": "export const helper = 1;\n",
      }),
    );
    expect(run.status).toBe(1);
    expect(run.err).toContain("ui/src/floor/inventory/newThing.ts stands in ui/src/floor/inventory/ outside its rooms");
    expect(run.err).toContain("ui/src/floor/inventory/misc/helper.ts is in ui/src/floor/inventory/misc/, a room");
  });

  it("fails on a folder the layer table does not name", () => {
    const run = check(tree({ ...CLEAN, "ui/src/misc/helpers.ts": "export const helper = 1;\n" }));
    expect(run.status).toBe(1);
    expect(run.err).toContain("ui/src/misc/helpers.ts is in ui/src/misc/");
  });
});
