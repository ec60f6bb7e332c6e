// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { defaultSoundSettings, playFeedbackTone, readSoundSettings, writeSoundSettings, type SoundDb, type ToneContext } from "./sound";

function soundDb(value?: string, failing = false) {
  const runs: unknown[][] = [];
  const db: SoundDb = {
    async all<Row>(sql: string, values: readonly unknown[] = []) {
      if (failing) throw new Error("no such table: station_meta");
      expect([sql, ...values]).toEqual(["SELECT value FROM station_meta WHERE key = ?", "sound_settings"]);
      return (value === undefined ? [] : [{ value }]) as Row[];
    },
    async run(sql: string, values: readonly unknown[] = []) {
      runs.push([sql, ...values]);
    },
  };
  return { db, runs };
}

describe("sound settings", () => {
  it.each([
    ["no row", undefined, false, { muted: false, volume: 1 }],
    ["an empty value", "", false, { muted: false, volume: 1 }],
    ["a value that is not JSON", "{muted", false, { muted: false, volume: 1 }],
    ["a failing read", undefined, true, { muted: false, volume: 1 }],
    ["a text muted and a volume 0.5", '{"muted":"yes","volume":0.5}', false, { muted: false, volume: 0.5 }],
    ["a volume beyond 1, kept as stored", '{"muted":true,"volume":3}', false, { muted: true, volume: 3 }],
    ["a volume that is a text", '{"volume":"0.3"}', false, { muted: false, volume: 1 }],
    ["JSON null", "null", false, { muted: false, volume: 1 }],
  ])("%s reads as %j", async (_name, value, failing, expected) => {
    expect(await readSoundSettings(soundDb(value, failing).db)).toEqual(expected);
  });

  it("writes the settings as an upsert", async () => {
    const { db, runs } = soundDb();
    await writeSoundSettings(db, { muted: false, volume: 0.7 });
    expect(runs).toEqual([
      [
        "INSERT INTO station_meta (key, value) VALUES (?,?)\n     ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        "sound_settings",
        '{"muted":false,"volume":0.7}',
      ],
    ]);
  });

  it("passes a write failure on", async () => {
    const { db } = soundDb();
    db.run = () => Promise.reject("database is locked");
    await expect(writeSoundSettings(db, defaultSoundSettings())).rejects.toBe("database is locked");
  });
});

// Records what a tone asks of the audio context.
function recordingContext(state: AudioContextState = "running", now = 2) {
  const log: unknown[][] = [];
  const param = (name: string) => ({
    setValueAtTime: (v: number, t: number) => log.push([name, "set", v, t]),
    exponentialRampToValueAtTime: (v: number, t: number) => log.push([name, "ramp", v, t]),
  });
  const destination = { name: "destination" };
  const gain = { gain: param("gain"), connect: (to: unknown) => log.push(["gain", "connect", to === destination ? "destination" : to]) };
  const oscillator = {
    type: "sine",
    frequency: param("frequency"),
    connect: (to: unknown) => log.push(["oscillator", "connect", to === gain ? "gain" : to]),
    start: (t: number) => log.push(["oscillator", "start", t]),
    stop: (t: number) => log.push(["oscillator", "stop", t]),
  };
  const resume = vi.fn(() => Promise.reject(new Error("not allowed")));
  const ctx = {
    currentTime: now,
    destination,
    state,
    resume,
    createOscillator: vi.fn(() => {
      log.push(["createOscillator"]);
      return oscillator;
    }),
    createGain: vi.fn(() => gain),
  };
  return { ctx: ctx as unknown as ToneContext, log, oscillator, resume, createOscillator: ctx.createOscillator };
}

describe("feedback tones", () => {
  it("plays the error tone: square 220 Hz for 0.45 s, gain from the volume down to 0.0001", () => {
    const audio = recordingContext();
    playFeedbackTone("error", { muted: false, volume: 0.6 }, () => audio.ctx);
    expect(audio.oscillator.type).toBe("square");
    expect(audio.log).toEqual([
      ["createOscillator"],
      ["frequency", "set", 220, 2],
      ["gain", "set", 0.6, 2],
      ["gain", "ramp", 0.0001, 2.45],
      ["oscillator", "connect", "gain"],
      ["gain", "connect", "destination"],
      ["oscillator", "start", 2],
      ["oscillator", "stop", 2.45],
    ]);
  });

  it.each([
    ["ok", "sine", 880, 0.12],
    ["duplicate", "triangle", 440, 0.3],
  ] as const)("plays %s as %s at %d Hz for %d s", (tone, type, frequency, duration) => {
    const audio = recordingContext("running", 0);
    playFeedbackTone(tone, { muted: false, volume: 1 }, () => audio.ctx);
    expect(audio.oscillator.type).toBe(type);
    expect(audio.log).toContainEqual(["frequency", "set", frequency, 0]);
    expect(audio.log).toContainEqual(["oscillator", "stop", duration]);
  });

  it("plays a stored volume of 3 at full gain", () => {
    const audio = recordingContext();
    playFeedbackTone("ok", { muted: false, volume: 3 }, () => audio.ctx);
    expect(audio.log).toContainEqual(["gain", "set", 1, 2]);
  });

  it.each([
    [{ muted: true, volume: 1 }],
    [{ muted: false, volume: 0 }],
    [{ muted: false, volume: -0.5 }],
  ])("creates no oscillator for %j", (settings) => {
    const audio = recordingContext();
    playFeedbackTone("ok", settings, () => audio.ctx);
    expect(audio.createOscillator).not.toHaveBeenCalled();
  });

  it("asks a suspended context to resume, ignores its refusal and schedules the tone anyway", async () => {
    const audio = recordingContext("suspended");
    playFeedbackTone("ok", { muted: false, volume: 1 }, () => audio.ctx);
    expect(audio.resume).toHaveBeenCalledTimes(1);
    expect(audio.log).toContainEqual(["oscillator", "start", 2]);
    await new Promise((r) => setTimeout(r, 0));
  });

  it("keeps one tone waiting in a context that does not run, and schedules each again once it runs", () => {
    const audio = recordingContext("suspended");
    for (let i = 0; i < 10; i++) playFeedbackTone(i % 2 ? "error" : "ok", { muted: false, volume: 1 }, () => audio.ctx);
    expect(audio.createOscillator).toHaveBeenCalledTimes(1);
    expect(audio.resume).toHaveBeenCalledTimes(10);

    (audio.ctx as { state: AudioContextState }).state = "running";
    for (let i = 0; i < 3; i++) playFeedbackTone("ok", { muted: false, volume: 1 }, () => audio.ctx);
    expect(audio.createOscillator).toHaveBeenCalledTimes(4);

    // Suspended again (the device went away): one new tone waits.
    (audio.ctx as { state: AudioContextState }).state = "suspended";
    for (let i = 0; i < 3; i++) playFeedbackTone("duplicate", { muted: false, volume: 1 }, () => audio.ctx);
    expect(audio.createOscillator).toHaveBeenCalledTimes(5);
  });

  it("never throws: no context, or a context that fails", () => {
    expect(() => playFeedbackTone("ok", { muted: false, volume: 1 }, () => null)).not.toThrow();
    const broken = recordingContext();
    broken.ctx.createGain = () => {
      throw new Error("context closed");
    };
    expect(() => playFeedbackTone("error", { muted: false, volume: 1 }, () => broken.ctx)).not.toThrow();
    expect(() =>
      playFeedbackTone("error", { muted: false, volume: 1 }, () => {
        throw new Error("no audio device");
      }),
    ).not.toThrow();
  });

  it("plays nothing where the view has no audio context", () => {
    // Node offers none, so the shared supplier answers null.
    expect(() => playFeedbackTone("duplicate", { muted: false, volume: 1 })).not.toThrow();
  });
});
