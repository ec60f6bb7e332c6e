// The server a new station pairs with when nothing else is known: a
// setting of each build, like the cabinet address. Set it in the
// environment of the interface build (`VITE_DEFAULT_SERVER_ORIGIN=...`);
// the run command points it at the bundled back-office test server.
import { parseServerOrigin } from "../link/serverOrigin";

declare global {
  interface ImportMetaEnv {
    readonly VITE_DEFAULT_SERVER_ORIGIN?: string;
  }
}

export const BUILT_IN_SERVER_ORIGIN = "https://cabinet.dorvane.ru";

/** A setting that is not a plain http(s) origin falls back to the built-in one. */
export function serverOriginSetting(value: string | undefined): string {
  return parseServerOrigin(value) ?? BUILT_IN_SERVER_ORIGIN;
}

export const defaultServerOrigin: string = serverOriginSetting(import.meta.env.VITE_DEFAULT_SERVER_ORIGIN);
