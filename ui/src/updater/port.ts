// The one door of the update controller to the native updater: the check,
// the download and install with its progress channel, the close of a
// candidate, and the program restart. Everything coming back is checked
// (see wire.ts) before anyone sees it.
import { Channel, invoke as bridgeInvoke } from "../bridge";
import {
  candidateIdOf,
  InvalidUpdateMessageError,
  ProgressSequence,
  readCheckAnswer,
  readProgressMessage,
  readRejection,
  type DiscoveryFallbackReason,
  type ProgressMessage,
  type UpdateOrigin,
} from "./wire";

export interface UpdateCandidateHandle {
  currentVersion: string;
  version: string;
  publishedAt: string;
  origin: UpdateOrigin;
  fallbackReason: DiscoveryFallbackReason | null;
  /** Answers only when the native side gave up; on success the program ends or restarts. */
  downloadAndInstall(onEvent: (message: ProgressMessage) => void): Promise<void>;
  close(): Promise<void>;
}

export interface StationUpdaterPort {
  check(): Promise<UpdateCandidateHandle | null>;
  relaunch(): Promise<void>;
}

export type UpdaterInvoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

/** A progress channel as the port needs it: what to pass as the argument, and how to stop it. */
export interface ProgressChannel {
  argument: unknown;
  close(): void;
}

export interface UpdaterPortOptions {
  invoke?: UpdaterInvoke;
  openChannel?: (onMessage: (message: unknown) => void) => ProgressChannel;
  now?: () => number;
}

// A call the transport itself failed: still the check failure of kind error
// for everyone else, but the install can tell it from a command's answer.
class TransportGone extends InvalidUpdateMessageError {
  constructor() {
    super("error");
  }
}

function bridgeChannel(onMessage: (message: unknown) => void): ProgressChannel {
  const channel = new Channel<unknown>(onMessage);
  return { argument: channel, close: () => channel.close() };
}

export function createStationUpdaterPort(options: UpdaterPortOptions = {}): StationUpdaterPort {
  const invoke = options.invoke ?? ((command, args) => bridgeInvoke(command, args));
  const openChannel = options.openChannel ?? bridgeChannel;
  const now = options.now ?? Date.now;

  // Every rejection of the three commands goes through the error check.
  const call = async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    try {
      return args === undefined ? await invoke(command) : await invoke(command, args);
    } catch (rejection) {
      throw rejection instanceof Error ? new TransportGone() : readRejection(rejection);
    }
  };

  const closeId = async (candidateId: string): Promise<void> => {
    const answer = await call("station_update_close", { request: { candidateId } });
    if (answer !== null) throw new InvalidUpdateMessageError("result");
  };

  const handleOf = (answer: ReturnType<typeof readCheckAnswer>): UpdateCandidateHandle => {
    let closing: Promise<void> | null = null;
    const close = () => (closing ??= closeId(answer.candidateId));
    return {
      currentVersion: answer.currentVersion,
      version: answer.version,
      publishedAt: answer.publishedAt,
      origin: answer.origin,
      fallbackReason: answer.fallbackReason,
      close,
      async downloadAndInstall(onEvent) {
        const sequence = new ProgressSequence();
        let progressError: Error | null = null;
        const channel = openChannel((raw) => {
          if (progressError) return;
          try {
            const message = readProgressMessage(raw);
            sequence.apply(message);
            onEvent(message);
          } catch (error) {
            progressError = error instanceof Error ? error : new InvalidUpdateMessageError("progress");
            void close().catch(() => undefined);
          }
        });
        let result: unknown;
        try {
          result = await call("station_update_download_and_install", { request: { candidateId: answer.candidateId }, progress: channel.argument });
        } catch (error) {
          // Once the package is in, the native side starts the installer and
          // ends the program without answering; a transport that breaks then
          // (the bridge rejects with an Error of its own, never a command
          // value) is that end, and the install stays where it is.
          if (!progressError && sequence.finished && error instanceof TransportGone) return new Promise<void>(() => undefined);
          throw progressError ?? error;
        } finally {
          channel.close();
        }
        if (progressError) throw progressError;
        if (result !== null || !sequence.finished) throw new InvalidUpdateMessageError("progress");
      },
    };
  };

  return {
    async check() {
      const answer = await call("station_update_check");
      if (answer === null) return null;
      try {
        return handleOf(readCheckAnswer(answer, now()));
      } catch (error) {
        const id = candidateIdOf(answer);
        if (id !== null) await closeId(id).catch(() => undefined);
        throw error;
      }
    },
    async relaunch() {
      await invoke("plugin:process|restart");
    },
  };
}
