// How long a test waits for something it expects to happen in the page
// (a focus move, a panel opening): long enough for a loaded two-core
// machine; a test that waits this long has failed anyway.
export const PATIENCE_MS = 30_000;
export const patience = { timeout: PATIENCE_MS };
