// One JSON record under one key of `station_meta`, written as a
// compare-and-set on the text it was computed from: a write made from a value
// that changed meanwhile changes nothing, and the caller reads back to learn
// which value stands.
import type { StationDb } from "../../store/station-db";

export type MetaExec = Pick<StationDb, "run" | "all">;

export async function readMetaText(exec: Pick<StationDb, "all">, key: string): Promise<string | null> {
  const rows = await exec.all<{ value: string | null }>("SELECT value FROM station_meta WHERE key = ?", [key]);
  return rows[0]?.value ?? null;
}

/** Stores `next` under `key` only while the stored text is still `expected` (null: no value yet). */
export async function compareAndSetMeta(exec: MetaExec, key: string, expected: string | null, next: string): Promise<void> {
  if (expected === null) {
    await exec.run("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING", [key, next]);
  } else {
    await exec.run("UPDATE station_meta SET value = ? WHERE key = ? AND value = ?", [next, key, expected]);
  }
}

/** The members of a stored record, all of them and no other; null for anything else. */
export function exactMembers(value: unknown, members: readonly string[]): Record<string, unknown> | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const keys = Object.keys(value);
  if (keys.length !== members.length || !members.every((m) => keys.includes(m))) return null;
  return value as Record<string, unknown>;
}

export const isText = (v: unknown): v is string => typeof v === "string";

/** The parsed JSON of a stored text, or undefined when it is not JSON. */
export function jsonOf(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}
