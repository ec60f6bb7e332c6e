// A read started before its answer is needed, so that the store works on
// it while other reads are under way. Awaiting it later fails with its own
// error, at the point where a read made one after another would have
// failed; a read nobody comes to await (an earlier check already answered)
// fails quietly instead of as an unhandled rejection.
export function startRead<T>(read: Promise<T>): Promise<T> {
  read.catch(() => undefined);
  return read;
}
