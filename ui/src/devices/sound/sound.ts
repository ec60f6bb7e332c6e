// Operators scan without looking at the screen, so every verdict is also
// heard: three short synthesised tones, no audio files. A tone that cannot
// be played must never disturb scanning, so playing never fails.
import type { StationDb } from "../../store/station-db";

export type FeedbackTone = "ok" | "error" | "duplicate";

export interface SoundSettings {
  muted: boolean;
  volume: number;
}

export const feedbackTones: Readonly<Record<FeedbackTone, { frequency: number; duration: number; type: OscillatorType }>> = Object.freeze({
  ok: { frequency: 880, duration: 0.12, type: "sine" },
  error: { frequency: 220, duration: 0.45, type: "square" },
  duplicate: { frequency: 440, duration: 0.3, type: "triangle" },
});

export const SOUND_SETTINGS_KEY = "sound_settings";
// Exponential ramps cannot reach 0; this is inaudible.
export const TONE_END_GAIN = 0.0001;

export function defaultSoundSettings(): SoundSettings {
  return { muted: false, volume: 1 };
}

export type SoundDb = Pick<StationDb, "run" | "all">;

export async function readSoundSettings(db: SoundDb): Promise<SoundSettings> {
  let text: unknown;
  try {
    const rows = await db.all<{ value: unknown }>("SELECT value FROM station_meta WHERE key = ?", [SOUND_SETTINGS_KEY]);
    text = rows[0]?.value;
  } catch {
    // Before the schema exists, for instance.
    return defaultSoundSettings();
  }
  if (typeof text !== "string" || text === "") return defaultSoundSettings();
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaultSoundSettings();
  }
  const v = typeof stored === "object" && stored !== null ? (stored as Record<string, unknown>) : {};
  return {
    muted: typeof v.muted === "boolean" ? v.muted : false,
    volume: typeof v.volume === "number" ? v.volume : 1,
  };
}

export async function writeSoundSettings(db: SoundDb, settings: SoundSettings): Promise<void> {
  await db.run("INSERT INTO station_meta (key, value) VALUES (?,?)\n     ON CONFLICT(key) DO UPDATE SET value = excluded.value", [
    SOUND_SETTINGS_KEY,
    JSON.stringify({ muted: settings.muted, volume: settings.volume }),
  ]);
}

/** The parts of an audio context a tone needs; tests pass a recording stand-in. */
export type ToneContext = Pick<BaseAudioContext, "currentTime" | "destination" | "state" | "createOscillator" | "createGain"> & {
  resume?: () => Promise<void>;
};

export type ToneContextSupplier = () => ToneContext | null;

let shared: AudioContext | null | undefined;

/** One audio context for the whole interface, made on the first tone; null where the view has none. */
export const sharedAudioContext: ToneContextSupplier = () => {
  if (shared === undefined) {
    const Ctor = typeof globalThis.AudioContext === "function" ? globalThis.AudioContext : undefined;
    shared = Ctor ? new Ctor() : null;
  }
  return shared;
};

// Contexts not running that hold a tone scheduled to play once they run.
// The engine keeps a started oscillator until a running context has played
// it to its end, so a context that never runs (no audio device, or no user
// interaction yet) would keep one per scan, some 10 kB each, and sound them
// all at once when it starts: one waiting tone is enough.
const holdingTone = new WeakSet<ToneContext>();

export function playFeedbackTone(tone: FeedbackTone, settings: SoundSettings, context: ToneContextSupplier = sharedAudioContext): void {
  if (settings.muted || !(settings.volume > 0)) return;
  try {
    const ctx = context();
    if (!ctx) return;
    // Browsers hold audio until the page has had user interaction; the
    // tone is scheduled anyway and plays once the context runs.
    if (ctx.state === "suspended" && ctx.resume) {
      try {
        ctx.resume().catch(() => undefined);
      } catch {
        // Refused outright: the tone is still scheduled below.
      }
    }
    const waits = ctx.state !== "running";
    if (!waits) holdingTone.delete(ctx);
    else if (holdingTone.has(ctx)) return;
    const { frequency, duration, type } = feedbackTones[tone];
    const now = ctx.currentTime;
    const oscillator = ctx.createOscillator();
    oscillator.type = type;
    oscillator.frequency.setValueAtTime(frequency, now);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(Math.min(1, Math.max(0, settings.volume)), now);
    gain.gain.exponentialRampToValueAtTime(TONE_END_GAIN, now + duration);
    oscillator.connect(gain);
    gain.connect(ctx.destination);
    oscillator.start(now);
    oscillator.stop(now + duration);
    if (waits) holdingTone.add(ctx);
  } catch {
    // A tone is feedback only.
  }
}
