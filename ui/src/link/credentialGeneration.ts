// The in-memory lifetime of one device key. A generation is active while its
// key may be used; once sealing starts it never becomes active again. Writers
// hold a commit lease for one local write, and sealing waits for every lease
// so that no write of a retired key lands after the retirement.

export type GenerationPhase = "active" | "sealing" | "sealed";

export interface CredentialGeneration {
  readonly phase: GenerationPhase;
  readonly sealed: boolean;
  readonly rejectionPublished: boolean;
}

export interface CommitLease {
  readonly generation: CredentialGeneration;
  readonly active: boolean;
  release(): void;
}

export interface CredentialRejectedEvent {
  machineId: string;
  generation: CredentialGeneration;
}

export type PersistSealing = (generation: CredentialGeneration) => Promise<void>;

interface GenerationState {
  phase: GenerationPhase;
  activeCommits: number;
  rejectionPublished: boolean;
  ownership: Promise<string> | null;
  persistSealing: PersistSealing | null;
  sealingIntent: Promise<void> | null;
  settle: Promise<void> | null;
  resolveSettle: (() => void) | null;
}

const generationStates = new WeakMap<CredentialGeneration, GenerationState>();

const OWNERSHIP_PREFIX = "dorvane:station-credential-owner:v1";

/** The ownership digest local records keep for the credential `apiKey`. */
export async function ownershipDigest(apiKey: string): Promise<string> {
  const bytes = new TextEncoder().encode(`${OWNERSHIP_PREFIX}\u0000${apiKey}`);
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The promise still fails for whoever awaits it; this only keeps a digest
// nobody asked for from surfacing as an unhandled rejection.
function quietly<T>(promise: Promise<T>): Promise<T> {
  promise.catch(() => undefined);
  return promise;
}

function stateOf(generation: CredentialGeneration): GenerationState {
  const state = generationStates.get(generation);
  if (!state) throw new Error("unknown credential generation");
  return state;
}

export function createCredentialGeneration(apiKey?: string, persistSealing?: PersistSealing): CredentialGeneration {
  const state: GenerationState = {
    phase: "active",
    activeCommits: 0,
    rejectionPublished: false,
    ownership: apiKey ? quietly(ownershipDigest(apiKey)) : null,
    persistSealing: persistSealing ?? null,
    sealingIntent: null,
    settle: null,
    resolveSettle: null,
  };
  const generation: CredentialGeneration = Object.freeze({
    get phase() {
      return state.phase;
    },
    get sealed() {
      return state.phase !== "active";
    },
    get rejectionPublished() {
      return state.rejectionPublished;
    },
  });
  generationStates.set(generation, state);
  return generation;
}

export function isGenerationActive(generation: CredentialGeneration): boolean {
  return stateOf(generation).phase === "active";
}

export async function generationOwnership(generation: CredentialGeneration): Promise<string | undefined> {
  const ownership = stateOf(generation).ownership;
  return ownership ? await ownership : undefined;
}

export function acquireCommitLease(generation: CredentialGeneration): CommitLease | undefined {
  const state = stateOf(generation);
  if (state.phase !== "active") return undefined;
  state.activeCommits += 1;
  let active = true;
  return {
    generation,
    get active() {
      return active;
    },
    release() {
      if (!active) return;
      active = false;
      state.activeCommits -= 1;
      if (state.activeCommits === 0 && state.phase === "sealing") {
        state.phase = "sealed";
        state.resolveSettle?.();
      }
    },
  };
}

/** Seals the generation; answers whether this call started the sealing. */
export async function sealCredentialGeneration(generation: CredentialGeneration): Promise<boolean> {
  const state = stateOf(generation);
  let started = false;
  if (state.phase === "active") {
    started = true;
    state.rejectionPublished = true;
    if (state.activeCommits === 0) {
      state.phase = "sealed";
    } else {
      state.phase = "sealing";
      state.settle = new Promise<void>((resolve) => {
        state.resolveSettle = resolve;
      });
    }
  }
  if (!state.sealingIntent && state.persistSealing) {
    state.sealingIntent = state.persistSealing(generation);
  }
  if (state.sealingIntent) {
    const intent = state.sealingIntent;
    try {
      await intent;
    } catch (err) {
      // A later call records the sealing again.
      if (state.sealingIntent === intent) state.sealingIntent = null;
      throw err;
    }
  }
  if (state.settle) await state.settle;
  return started;
}

/**
 * Retires a generation whose key the server refused. Of several concurrent
 * callers exactly one reports the rejection, because the flag is set before
 * anything is awaited.
 */
export async function rejectCredentialGeneration(
  event: CredentialRejectedEvent,
  onCredentialRejected?: (event: CredentialRejectedEvent) => void,
): Promise<void> {
  const first = !stateOf(event.generation).rejectionPublished;
  try {
    await sealCredentialGeneration(event.generation);
  } finally {
    if (first) onCredentialRejected?.(event);
  }
}

// A gate in front of one piece of work (a floor task): while open it hands
// out leases and counts them; once closed it refuses new ones and lets the
// caller wait until the leases already given out are released.
export interface WorkLease {
  release(): void;
}

export interface WorkGate {
  open(): void;
  acquire(): WorkLease | undefined;
  close(): Promise<void>;
  idle(): Promise<void>;
}

export function createWorkGate(): WorkGate {
  let closed = false;
  let held = 0;
  let waiters: Array<() => void> = [];
  const idle = (): Promise<void> => {
    if (held === 0) return Promise.resolve();
    return new Promise<void>((resolve) => waiters.push(resolve));
  };
  return {
    open() {
      closed = false;
    },
    acquire() {
      if (closed) return undefined;
      held += 1;
      let released = false;
      return {
        release() {
          if (released) return;
          released = true;
          held -= 1;
          if (held === 0) {
            const done = waiters;
            waiters = [];
            done.forEach((resolve) => resolve());
          }
        },
      };
    },
    close() {
      closed = true;
      return idle();
    },
    idle,
  };
}

// Work on the floor that must come to rest before the operator changes or
// the credential retires: `idle()` waits for what is under way, `close()`
// (when offered) also stops anything new from starting.
export interface FloorWork {
  idle(): Promise<unknown>;
  close?(): Promise<unknown>;
}

export interface FloorWorkRegistry {
  register(work: FloorWork): () => void;
  current(): FloorWork[];
}

export function createFloorWorkRegistry(): FloorWorkRegistry {
  // A work registered twice (two screens sharing one queue, say) stays
  // listed until both registrations are undone.
  const counts = new Map<FloorWork, number>();
  return {
    register(work) {
      counts.set(work, (counts.get(work) ?? 0) + 1);
      let undone = false;
      return () => {
        if (undone) return;
        undone = true;
        const left = (counts.get(work) ?? 1) - 1;
        if (left > 0) counts.set(work, left);
        else counts.delete(work);
      };
    },
    current() {
      return [...counts.keys()];
    },
  };
}

export const floorWorkBarrierMs = 5_000;

export class FloorWorkBarrierTimeoutError extends Error {
  constructor() {
    super("floor work barrier timed out");
    this.name = "FloorWorkBarrierTimeoutError";
  }
}

export function raceFloorWorkBarrier(
  waits: ReadonlyArray<Promise<unknown>>,
  timeoutMs: number = floorWorkBarrierMs,
): Promise<void> {
  if (waits.length === 0) return Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new FloorWorkBarrierTimeoutError()), timeoutMs);
  });
  return Promise.race([Promise.all(waits).then(() => undefined), timeout]).finally(() => clearTimeout(timer));
}

// Runs a work's call so that a synchronous throw becomes a failed wait
// instead of escaping past the barrier.
function settleOf(call: () => Promise<unknown>): Promise<unknown> {
  try {
    return Promise.resolve(call());
  } catch (error) {
    return Promise.reject(error);
  }
}

export function waitForFloorWorkIdle(
  works: ReadonlyArray<FloorWork>,
  timeoutMs: number = floorWorkBarrierMs,
): Promise<void> {
  return raceFloorWorkBarrier(
    works.map((work) => settleOf(() => work.idle())),
    timeoutMs,
  );
}

export interface FloorWorkQuiescence {
  wait(timeoutMs?: number): Promise<void>;
  /** Resolves once every work came to rest or failed, however long that takes. */
  readonly settled: Promise<void>;
}

// Closing starts at once, before anyone waits, so no new floor work slips in
// between the decision to quiesce and the wait.
export function quiesceFloorWork(works: ReadonlyArray<FloorWork>): FloorWorkQuiescence {
  const waits = works.map((work) => quietly(settleOf(() => (work.close ? work.close() : work.idle()))));
  return {
    wait: (timeoutMs = floorWorkBarrierMs) => raceFloorWorkBarrier(waits, timeoutMs),
    settled: Promise.allSettled(waits).then(() => undefined),
  };
}
