// Keeps the native kiosk lockdown in step with what the operator asks for.
// Changes run one after another on one chain; asking again for the target
// already asked for joins that change instead of running the command twice.
import { invoke as bridgeInvoke } from "../bridge";

export type WindowMode = "windowed" | "locked";

export interface WindowModeSnapshot {
  mode: WindowMode;
  pending: boolean;
  error: null | "enter" | "exit";
}

export interface WindowModeOptions {
  dev?: boolean;
  invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  logError?: (message: string, error: unknown) => void;
}

export interface WindowModeController {
  start(): () => void;
  enter(): Promise<void>;
  exit(): Promise<void>;
  subscribe(listener: (snapshot: WindowModeSnapshot) => void): () => void;
  getSnapshot(): WindowModeSnapshot;
  clearError(): void;
  whenSettled(): Promise<void>;
  isLockdownEnabled(): boolean;
}

export function createWindowModeController(options: WindowModeOptions = {}): WindowModeController {
  const dev = options.dev ?? false;
  const invoke = options.invoke ?? ((command: string, args?: Record<string, unknown>) => bridgeInvoke(command, args));
  const logError = options.logError ?? ((message: string, error: unknown) => console.error(message, error));

  let snapshot: WindowModeSnapshot = { mode: "windowed", pending: false, error: null };
  // What the native side is known to be in; null after a failure, when it
  // may be either, so the next request of any target runs its command.
  let applied: boolean | null = false;
  let requested: boolean | null = null;
  let chain: Promise<void> = Promise.resolve();
  const listeners = new Set<(snapshot: WindowModeSnapshot) => void>();

  const publish = (next: WindowModeSnapshot) => {
    snapshot = next;
    // One broken screen must not stop the change or the other listeners.
    for (const listener of [...listeners]) {
      try {
        listener(snapshot);
      } catch (error) {
        logError("station: window mode listener failed", error);
      }
    }
  };

  const step = async (target: boolean) => {
    if (applied === target) return;
    const command = target ? "enter_lockdown" : "exit_lockdown";
    publish({ mode: snapshot.mode, pending: true, error: null });
    try {
      await invoke(command);
    } catch (error) {
      applied = null;
      if (requested === target) requested = null;
      publish({ mode: snapshot.mode, pending: false, error: target ? "enter" : "exit" });
      logError(`station: ${command} failed`, error);
      return;
    }
    applied = target;
    publish({ mode: target ? "locked" : "windowed", pending: false, error: null });
  };

  const request = (target: boolean): Promise<void> => {
    if (dev) return Promise.resolve();
    if (requested === target) return chain;
    requested = target;
    chain = chain.then(() => step(target));
    return chain;
  };

  return {
    start() {
      void request(true);
      return () => {};
    },
    enter: () => request(true),
    exit: () => request(false),
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getSnapshot: () => snapshot,
    clearError() {
      if (snapshot.error !== null) publish({ ...snapshot, error: null });
    },
    whenSettled: () => chain,
    isLockdownEnabled: () => !dev,
  };
}
