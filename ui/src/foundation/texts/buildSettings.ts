// Texts that differ per build rather than per language. Set them in the
// environment of the interface build (for example `VITE_CABINET_ADDRESS=...
// npm run build`, or a `.env.production` file beside package.json); the
// defaults below are used when a build does not set them.

declare global {
  interface ImportMetaEnv {
    readonly VITE_CABINET_ADDRESS?: string;
  }
}

const DEFAULT_CABINET_ADDRESS = "cabinet.dorvane.ru";

function setting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim();
  // An empty value would leave an empty text in the catalogue, which the text
  // service treats as missing and would show the bare key instead.
  return trimmed ? trimmed : fallback;
}

/** The address of the administration site operators create pairing codes on. */
export const cabinetAddress: string = setting(import.meta.env.VITE_CABINET_ADDRESS, DEFAULT_CABINET_ADDRESS);
