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

describe("design tokens", () => {
  const tokens = read(join(here, "tokens.css"));
  const light = declarations(/:root\s*{([^}]*)}/.exec(tokens)![1]!);
  const dark = declarations(/\[data-theme="dark"\]\s*{([^}]*)}/.exec(tokens)![1]!);
  const isColour = (value: string) => /^#[0-9a-f]{3,8}$/i.test(value);

  it("the dark set overrides every colour of the light set and nothing else", () => {
    const lightColours = [...light].filter(([, v]) => isColour(v)).map(([k]) => k).sort();
    expect([...dark.keys()].sort()).toEqual(lightColours);
    expect(lightColours.length).toBeGreaterThanOrEqual(39);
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
