// Reading what a station sends to the inventory routes: an object with
// exactly the members it may have, and page limits within the protocol's.
import { HttpError } from "../http.js";

export type Json = Record<string, unknown>;

export const isRecord = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
export const bad = (message: string, code = "BAD_REQUEST") => new HttpError(400, message, code);
export const HEX64 = /^[0-9a-f]{64}$/;

export function onlyKeys(record: Json, required: readonly string[], optional: readonly string[]): void {
  for (const k of Object.keys(record)) if (!required.includes(k) && !optional.includes(k)) throw bad(`unknown member ${k.slice(0, 64)}`);
  for (const k of required) if (!(k in record)) throw bad(`${k} is missing`);
}

export function pageLimit(text: string | null, max: number): number {
  if (text === null) return max;
  if (!/^[1-9][0-9]{0,3}$/.test(text) || Number(text) > max) throw bad(`limit must be a whole number from 1 to ${max}`);
  return Number(text);
}
