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

async function ownershipDigest(apiKey: string): Promise<string> {
  const bytes = new TextEncoder().encode(`${OWNERSHIP_PREFIX}\u0000${apiKey}`);
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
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
    ownership: apiKey ? ownershipDigest(apiKey) : null,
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
