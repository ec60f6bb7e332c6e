// One chain for the whole program: every roster replacement and seal waits
// until the one before it has finished, successfully or not, so a seal never
// interleaves with a replacement and two replacements never share a slot.

let tail: Promise<unknown> = Promise.resolve();

export function enqueueRosterOperation<T>(operation: () => Promise<T>): Promise<T> {
  const run = tail.then(operation);
  tail = run.catch(() => undefined);
  return run;
}
