// The window tests and window benchmarks start the test server on the port
// the interface was built for, and end-to-end files run side by side: two of
// them would collide on that one port. Each holder marks the port with a
// file of its own (created exclusively, so only one wins) and removes it
// once its server has closed; a test that finds the mark watches the folder
// and starts the moment the mark goes, within a bound, with a message naming
// the holder when the bound passes.
import { randomUUID } from "node:crypto";
import { linkSync, mkdirSync, readFileSync, unlinkSync, watch, writeFileSync, type FSWatcher } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackoffice, type Backoffice, type BackofficeOptions } from "../../backoffice/src/index";

/** Long enough for another window test to run to its end on a loaded machine. */
export const BUILD_PORT_PATIENCE_MS = 240_000;

const HOLDERS = join(tmpdir(), "dorvane-build-port-holders");

export class BuildPortWaitFailed extends Error {
  override readonly name = "BuildPortWaitFailed";
}

interface Mark {
  readonly path: string;
  readonly token: string;
}

const markPath = (port: number) => join(HOLDERS, String(port));

function readHolder(path: string): { pid: number; token: string } | null {
  try {
    const [pid, token] = readFileSync(path, "utf8").split(" ");
    return { pid: Number(pid), token: token ?? "" };
  } catch {
    return null;
  }
}

function alive(pid: number): boolean {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code === "EPERM";
  }
}

/** Takes the mark, or answers null when a living holder has it. A dead holder's mark is cleared. */
function tryMark(port: number): Mark | null {
  const path = markPath(port);
  const token = randomUUID();
  // The mark appears whole or not at all: written beside it, then linked in
  // place (a link fails when the mark exists). A mark created empty and then
  // written could be read empty by another taker, which would think its
  // holder dead and take the port too.
  const draft = `${path}.${token}`;
  writeFileSync(draft, `${process.pid} ${token}`);
  try {
    linkSync(draft, path);
    return { path, token };
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== "EEXIST") throw error;
  } finally {
    unlinkSync(draft);
  }
  const holder = readHolder(path);
  if (holder && !alive(holder.pid)) {
    // Left by a run that was killed before it could clear it.
    try {
      unlinkSync(path);
    } catch {
      // another waiter cleared it first
    }
    return tryMark(port);
  }
  return null;
}

function release(mark: Mark): void {
  if (readHolder(mark.path)?.token !== mark.token) return;
  try {
    unlinkSync(mark.path);
  } catch {
    // already gone
  }
}

/** Resolves once the port's mark is removed (or renamed), or rejects when the bound passes. */
function markGone(port: number, patienceMs: number): { gone: Promise<void>; stop: () => void } {
  let watcher: FSWatcher | null = null;
  let timer: NodeJS.Timeout | null = null;
  const stop = () => {
    watcher?.close();
    if (timer) clearTimeout(timer);
  };
  const gone = new Promise<void>((resolve, reject) => {
    watcher = watch(HOLDERS, (event, name) => {
      if (event === "rename" && name === String(port)) resolve();
    });
    watcher.on("error", reject);
    timer = setTimeout(() => {
      const holder = readHolder(markPath(port));
      reject(
        new BuildPortWaitFailed(
          `waited ${Math.round(patienceMs / 1000)} s for the fixed test port ${port}: ` +
            (holder ? `process ${holder.pid} (another test or benchmark) still holds it` : "its holder never let it go"),
        ),
      );
    }, patienceMs);
  });
  return { gone, stop };
}

async function takeMark(port: number, patienceMs: number): Promise<Mark> {
  mkdirSync(HOLDERS, { recursive: true });
  const giveUpAt = Date.now() + patienceMs;
  for (;;) {
    // Watch before looking, so a removal between the look and the watch is not missed.
    const waiting = markGone(port, Math.max(1, giveUpAt - Date.now()));
    try {
      const mark = tryMark(port);
      if (mark) return mark;
      await waiting.gone;
    } finally {
      waiting.stop();
    }
  }
}

/**
 * Holds fixed ports that tests of another run on this machine may want at
 * the same time (the update tests' release server), waiting while a
 * living holder has any of them. Ports are taken in one order, so two
 * holders never wait on each other. Answers the release.
 */
export async function holdFixedPorts(ports: readonly number[], patienceMs = BUILD_PORT_PATIENCE_MS): Promise<() => void> {
  const marks: Mark[] = [];
  const clear = () => {
    for (const mark of marks.splice(0)) release(mark);
    process.off("exit", clear);
  };
  process.once("exit", clear);
  try {
    for (const port of [...new Set(ports)].sort((a, b) => a - b)) marks.push(await takeMark(port, patienceMs));
  } catch (error) {
    clear();
    throw error;
  }
  return clear;
}

/**
 * Starts the test server on the build's port, waiting while another window
 * test or benchmark holds that port. Closing the answer frees the port for
 * the next one.
 */
export async function startBackofficeOnBuildPort(
  options: BackofficeOptions & { port: number },
  patienceMs = BUILD_PORT_PATIENCE_MS,
): Promise<Backoffice> {
  const clear = await holdFixedPorts([options.port], patienceMs);
  let bo: Backoffice;
  try {
    bo = await startBackoffice(options);
  } catch (error) {
    clear();
    throw error;
  }
  return {
    ...bo,
    async close() {
      try {
        await bo.close();
      } finally {
        clear();
      }
    },
  };
}
