import { describe, expect, it } from "vitest";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = join(here, "..", "..", "..");
const read = (path: string) => readFileSync(path, "utf8");

interface Face {
  family: string;
  weight: string;
  file: string;
  range: string;
  sources: string[];
}

function faces(css: string): Face[] {
  return [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => {
    const get = (name: string) => new RegExp(`${name}:\\s*([^;]+);`).exec(body!)?.[1]?.trim() ?? "";
    const sources = [...body!.matchAll(/url\("([^"]+)"\)\s*format\("([^"]+)"\)/g)].map((m) => `${m[2]}:${m[1]}`);
    return {
      family: get("font-family").replace(/"/g, ""),
      weight: get("font-weight"),
      file: sources[0] ?? "",
      range: get("unicode-range"),
      sources,
    };
  });
}

describe("font faces", () => {
  const list = faces(read(join(here, "fonts.css")));

  it("are 24 sans and 15 mono faces, upright, WOFF2 before WOFF, swapping", () => {
    expect(list.filter((f) => f.family === "IBM Plex Sans")).toHaveLength(24);
    expect(list.filter((f) => f.family === "IBM Plex Mono")).toHaveLength(15);
    const css = read(join(here, "fonts.css"));
    expect(css.match(/font-style: normal;/g)).toHaveLength(39);
    expect(css.match(/font-display: swap;/g)).toHaveLength(39);
    for (const face of list) {
      expect(face.sources).toHaveLength(2);
      expect(face.sources[0]).toMatch(/^woff2:.*\.woff2$/);
      expect(face.sources[1]).toMatch(/^woff:.*\.woff$/);
    }
  });

  it("each name a packed file and the unicode range published for that subset", () => {
    for (const face of list) {
      const [, pkg, file] = /^woff2:@fontsource\/([^/]+)\/files\/(.+)\.woff2$/.exec(face.file)!;
      const published = read(join(uiRoot, "node_modules", "@fontsource", pkg!, `${face.weight}.css`));
      const block = new RegExp(`/\\* ${file} \\*/[\\s\\S]*?unicode-range: ([^;]+);`).exec(published);
      expect(block, file).not.toBeNull();
      expect(face.range, file).toBe(block![1]);
      expect(() => readFileSync(join(uiRoot, "node_modules", "@fontsource", pkg!, "files", `${file}.woff`))).not.toThrow();
    }
  });
});

function declarations(block: string): Map<string, string> {
  return new Map([...block.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

// Every colour token: name, light value, dark value.
const COLOURS: ReadonlyArray<readonly [string, string, string]> = [
  ["--surface-page", "#fafaf8", "#131216"],
  ["--surface-card", "#fff", "#1c1b21"],
  ["--surface-panel", "#f0efea", "#232228"],
  ["--surface-inverse", "#17161a", "#fafaf8"],
  ["--fg-1", "#17161a", "#fafaf8"],
  ["--fg-2", "#45433e", "#b6b3ab"],
  ["--fg-3", "#6b6862", "#8e8b83"],
  ["--fg-disabled", "#a5a29a", "#5b5952"],
  ["--fg-on-inverse", "#fafaf8", "#17161a"],
  ["--line", "#e0ded7", "#2e2d33"],
  ["--line-strong", "#c9c6bd", "#45444b"],
  ["--scrollbar-thumb", "#45433e70", "#b6b3ab66"],
  ["--scrollbar-thumb-hover", "#45433eb3", "#b6b3abad"],
  ["--accent", "#0faf56", "#3ddc7a"],
  ["--accent-module", "#3ddc7a", "#3ddc7a"],
  ["--ok-fg", "#116335", "#3ddc7a"],
  ["--ok-bg", "#e7f6ec", "#142e1d"],
  ["--ok-border", "#cfe8d8", "#1f4a2e"],
  ["--ok-solid", "#0faf56", "#3ddc7a"],
  ["--fg-on-ok-solid", "#0b2a17", "#0b2a17"],
  ["--err-fg", "#a1231a", "#ff6b5e"],
  ["--err-bg", "#fdeae7", "#391a16"],
  ["--err-border", "#f2d4d0", "#5c2a24"],
  ["--err-solid", "#c0392b", "#ff6b5e"],
  ["--fg-on-err-solid", "#fff", "#391a16"],
  ["--warn-fg", "#8a4c07", "#ffb84d"],
  ["--warn-bg", "#fdf0dc", "#33250e"],
  ["--warn-border", "#efdfbe", "#543e19"],
  ["--warn-solid", "#dd9420", "#ffb84d"],
  ["--fg-on-warn-solid", "#33250e", "#33250e"],
  ["--info-fg", "#1a4f9c", "#6db2ff"],
  ["--info-bg", "#e5effc", "#152740"],
  ["--info-border", "#d2e2f7", "#234066"],
  ["--info-solid", "#2e6fd0", "#6db2ff"],
  ["--done-fg", "#3f5e4a", "#9cc2a9"],
  ["--done-bg", "#edf2ee", "#1a251d"],
  ["--done-border", "#dae4dd", "#2c3d32"],
  ["--focus-ring", "#1a4f9c", "#6db2ff"],
];

describe("design tokens", () => {
  const tokens = read(join(here, "tokens.css"));
  const light = declarations(/:root\s*{([^}]*)}/.exec(tokens)![1]!);
  const dark = declarations(/\[data-theme="dark"\]\s*{([^}]*)}/.exec(tokens)![1]!);
  const isColour = (value: string) => /^#[0-9a-f]{3,8}$/i.test(value);

  it("the dark set overrides every colour of the light set and nothing else", () => {
    const lightColours = [...light].filter(([, v]) => isColour(v)).map(([k]) => k).sort();
    expect([...dark.keys()].sort()).toEqual(lightColours);
    expect(lightColours).toHaveLength(COLOURS.length);
  });

  it("holds exactly these colours in the light and the dark theme", () => {
    const colours = (set: Map<string, string>) => [...set].filter(([, v]) => isColour(v)).sort(([a], [b]) => a.localeCompare(b));
    const byName = [...COLOURS].sort(([a], [b]) => a.localeCompare(b));
    expect(colours(light)).toEqual(byName.map(([name, lightValue]) => [name, lightValue]));
    expect(colours(dark)).toEqual(byName.map(([name, , darkValue]) => [name, darkValue]));
  });

  it("defines every token that the kit and the style sheets use", () => {
    const defined = new Set([...light.keys(), "--dv-scrollbar-thumb"]);
    const sources = [
      ...readdirSync(here).filter((f) => f.endsWith(".css")).map((f) => join(here, f)),
      ...readdirSync(join(here, "..", "widgets"))
        .filter((f) => /\.tsx?$/.test(f) && !f.includes(".test."))
        .map((f) => join(here, "..", "widgets", f)),
    ];
    const missing = new Set<string>();
    for (const file of sources) {
      for (const [, name] of read(file).matchAll(/var\((--[\w-]+)/g)) {
        if (!defined.has(name!) && !name!.startsWith("--radix-")) missing.add(`${name} in ${file}`);
      }
    }
    expect([...missing]).toEqual([]);
  });
});
