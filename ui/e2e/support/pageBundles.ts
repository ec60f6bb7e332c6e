// Product modules packed as one script for a test page, and the native
// build's WebKitGTK page probe that runs such a page in the station
// window's browser engine.
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { build } from "vite";

/** The module at `entry` (a path under ui/) as one IIFE script exposing it as `window[name]`. */
export async function iifeBundle(entry: string, name: string): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: resolve(__dirname, "../..", entry), formats: ["iife"], name },
    },
  });
  const first = (Array.isArray(out) ? out[0] : out) as { output: Array<{ type: string; code?: string }> };
  return first.output.find((o) => o.type === "chunk")!.code!;
}

/** Text inside an inline script must not close it. */
export const inline = (code: string) => code.replace(/<\/script/gi, "<\\/script");

/** The native build's webkit-page-probe. */
export function probeBinary(): string {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../../build");
  const binary = join(buildDir, "tests", "native", "webkit-page-probe");
  if (!existsSync(binary)) throw new Error(`no webkit-page-probe at ${binary}; build it or set STATION_BUILD_DIR`);
  return binary;
}
