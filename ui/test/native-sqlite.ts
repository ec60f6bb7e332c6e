// SQLite's own figures, from the native benchmark program of the build, on
// a folder of the caller's choice (the station's own data folder, so both
// sides share the disk).
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

export interface NativeSqlite {
  selectMs: number;
  commitMs: number;
}

export async function nativeSqlite(folder: string, rounds: number): Promise<NativeSqlite> {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../build");
  const binary = join(buildDir, "tests", "native", "sqlite-commit-bench");
  if (!existsSync(binary)) throw new Error(`no ${binary}; build it or set STATION_BUILD_DIR`);
  const { stdout } = await promisify(execFile)(binary, [folder, String(rounds)]);
  return JSON.parse(stdout) as NativeSqlite;
}

/** `rounds` of SQLite's own one-row commit in `folder`, each one's time in milliseconds. */
export async function nativeCommits(folder: string, rounds: number): Promise<number[]> {
  const buildDir = process.env.STATION_BUILD_DIR ?? resolve(__dirname, "../../build");
  const binary = join(buildDir, "tests", "native", "sqlite-commit-bench");
  if (!existsSync(binary)) throw new Error(`no ${binary}; build it or set STATION_BUILD_DIR`);
  const { stdout } = await promisify(execFile)(binary, [folder, String(rounds), "each"]);
  return (JSON.parse(stdout) as { commitsMs: number[] }).commitsMs;
}
