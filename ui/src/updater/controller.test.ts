// The update controller over a stand-in native side and a stand-in
// `station_meta`, on fake timers: when it checks, what it remembers, and
// how a check and an install end.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StationDb } from "../store/station-db";
import { createStationUpdater, type StationUpdater, type StationUpdaterInputs } from "./controller";
import { createStationUpdaterPort, type ProgressChannel, type StationUpdaterPort } from "./port";
import { readUpdateRecord, UPDATE_STATE_KEY, updateSeverity, type UpdateCheckRecord } from "./record";

const START = Date.parse("2026-03-02T12:00:00.000Z");
const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const iso = (ms: number) => new Date(ms).toISOString();

function metaDb(initial?: unknown) {
  const meta = new Map<string, unknown>();
  if (initial !== undefined) meta.set(UPDATE_STATE_KEY, typeof initial === "string" ? initial : JSON.stringify(initial));
  let failWrites = false;
  const db: StationDb = {
    async run(sql, values = []) {
      if (failWrites) throw new Error("disk full");
      expect(sql).toBe("INSERT INTO station_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      meta.set(values[0] as string, values[1]);
    },
    async all<Row>(sql: string, values: readonly unknown[] = []) {
      expect(sql).toBe("SELECT value FROM station_meta WHERE key = ?");
      return (meta.has(values[0] as string) ? [{ value: meta.get(values[0] as string) }] : []) as Row[];
    },
    atomic: async () => [],
  };
  return {
    db,
    stored: () => (meta.has(UPDATE_STATE_KEY) ? (JSON.parse(meta.get(UPDATE_STATE_KEY) as string) as UpdateCheckRecord) : null),
    failWrites: (on: boolean) => (failWrites = on),
  };
}

const record = (over: Partial<UpdateCheckRecord> = {}): UpdateCheckRecord => ({
  schemaVersion: 1,
  lastAttemptAt: null,
  lastSuccessfulCheckAt: null,
  available: null,
  ...over,
});

const offer = (over: Record<string, unknown> = {}) => ({
  candidateId: "c-1",
  currentVersion: "2.1.0",
  version: "2.2.0",
  publishedAt: iso(START - DAY),
  selectedOrigin: "yandex",
  fallbackReason: null,
  ...over,
});

// The native side: each check takes the next of `checks` (a value, or a
// rejection when it is a function), each install sends `messages`.
function nativeSide(checks: unknown[], install: { messages?: unknown[]; gate?: Promise<void>; result?: () => unknown } = {}) {
  const commands: string[] = [];
  const closed: string[] = [];
  let relaunched = 0;
  let deliver: (m: unknown) => void = () => undefined;
  const openChannel = (onMessage: (m: unknown) => void): ProgressChannel => {
    deliver = onMessage;
    return { argument: { $channel: 1 }, close: () => undefined };
  };
  let installing: (() => void) | null = null;
  const invoke = async (command: string, args?: Record<string, unknown>) => {
    commands.push(command);
    if (command === "station_update_check") {
      const next = checks.length > 1 ? checks.shift() : checks[0];
      if (typeof next === "function") return (next as () => unknown)();
      return next;
    }
    if (command === "station_update_close") {
      closed.push((args!.request as { candidateId: string }).candidateId);
      installing?.();
      return null;
    }
    if (command === "station_update_download_and_install") {
      for (const m of install.messages ?? []) deliver(m);
      if (install.gate) {
        // Held until the test opens the gate, or a close cancels it.
        const cancelled = new Promise<"cancelled">((resolve) => (installing = () => resolve("cancelled")));
        const how = await Promise.race([install.gate.then(() => "open" as const), cancelled]);
        if (how === "cancelled") return Promise.reject({ code: "candidate-invalid", retryable: false });
      }
      return install.result ? install.result() : null;
    }
    if (command === "plugin:process|restart") relaunched += 1;
    return null;
  };
  const port = createStationUpdaterPort({ invoke, openChannel, now: () => Date.now() });
  return { port, commands, closed, relaunched: () => relaunched, checks: () => commands.filter((c) => c === "station_update_check").length };
}

let updater: StationUpdater | null = null;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => {
  updater?.dispose();
  updater = null;
  vi.useRealTimers();
});

function start(db: StationDb, port: StationUpdaterPort, over: Partial<StationUpdaterInputs> = {}) {
  let inputs: StationUpdaterInputs = {
    enabled: true,
    updateCenterVisible: true,
    db,
    activeShift: false,
    pendingOutbox: 0,
    port,
    updateOperationBlocked: () => false,
    activeShiftGuard: () => false,
    ...over,
  };
  const made = createStationUpdater(inputs);
  updater = made;
  made.setInputs(inputs);
  return {
    updater: made,
    set(change: Partial<StationUpdaterInputs>) {
      inputs = { ...inputs, ...change };
      made.setInputs(inputs);
    },
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("the stored record", () => {
  const unreadable: [string, unknown][] = [
    ["an extra key", { ...record(), note: "x" }],
    ["a second-precision time", record({ lastAttemptAt: "2026-03-02T11:00:00Z" })],
    ["a time 6 minutes ahead", record({ lastAttemptAt: iso(START + 360_000) })],
    ["another schema", { ...record(), schemaVersion: 2 }],
    ["a bad version", record({ available: { version: "v2", publishedAt: iso(START) } })],
    ["an available with an extra key", record({ available: { version: "2.2.0", publishedAt: iso(START), origin: "yandex" } as never })],
    ["bad JSON", "{"],
    ["too long", JSON.stringify(record()).padEnd(2049, " ")],
    ["deeply nested", "[".repeat(100_000)],
  ];
  it.each(unreadable)("%s reads as none", async (_name, stored) => {
    const { db } = metaDb(stored);
    expect(await readUpdateRecord(db, START)).toBeNull();
  });

  it("reads a record 5 minutes ahead", async () => {
    const good = record({ lastAttemptAt: iso(START + 300_000) });
    expect(await readUpdateRecord(metaDb(good).db, START)).toEqual(good);
  });
});

describe("severity", () => {
  const at = (ageMs: number) => updateSeverity(record({ available: { version: "2.2.0", publishedAt: iso(START - ageMs) } }), START);
  it.each([
    [30 * DAY, "urgent"],
    [30 * DAY - 1, "warn"],
    [7 * DAY, "warn"],
    [7 * DAY - 1, "info"],
    [DAY, "info"],
    [0, "info"],
    [-1, "none"],
  ])("an update %i ms old is %s", (age, severity) => {
    expect(at(age)).toBe(severity);
  });
  it("is none without an update", () => {
    expect(updateSeverity(null, START)).toBe("none");
    expect(updateSeverity(record(), START)).toBe("none");
  });
});

describe("checks at start and by the timer", () => {
  it("checks at start when no attempt is recorded, and records what it found", async () => {
    const store = metaDb();
    const side = nativeSide([offer()]);
    const { updater } = start(store.db, side.port);
    await settle();
    expect(side.checks()).toBe(1);
    expect(store.stored()).toEqual({ schemaVersion: 1, lastAttemptAt: iso(START), lastSuccessfulCheckAt: iso(START), available: { version: "2.2.0", publishedAt: iso(START - DAY) } });
    expect(updater.getState()).toMatchObject({ phase: "idle", severity: "info", origin: "yandex", error: null });
  });

  it("23 hours after the last attempt: no check at start, one an hour later, then the next a day after that", async () => {
    const store = metaDb(record({ lastAttemptAt: iso(START - 23 * HOUR) }));
    const side = nativeSide([null]);
    start(store.db, side.port);
    await settle();
    expect(side.checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(HOUR - 1);
    expect(side.checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(side.checks()).toBe(1);
    expect(store.stored()?.lastAttemptAt).toBe(iso(START + HOUR));
    await vi.advanceTimersByTimeAsync(DAY);
    expect(side.checks()).toBe(2);
  });

  it("checks at start when an update is recorded, even when not due", async () => {
    const store = metaDb(record({ lastAttemptAt: iso(START - HOUR), available: { version: "2.2.0", publishedAt: iso(START - DAY) } }));
    const side = nativeSide([offer()]);
    start(store.db, side.port);
    await settle();
    expect(side.checks()).toBe(1);
  });

  it("does nothing while disabled or while a shift entry is under way", async () => {
    const side = nativeSide([null]);
    const disabled = start(metaDb().db, side.port, { enabled: false });
    await settle();
    expect(side.checks()).toBe(0);
    disabled.updater.dispose();
    start(metaDb().db, side.port, { updateOperationBlocked: () => true });
    await settle();
    expect(side.checks()).toBe(0);
  });

  it("caps a far timer at the largest delay a timer takes", async () => {
    const store = metaDb(record({ lastAttemptAt: iso(START + 300_000) }));
    const spy = vi.spyOn(globalThis, "setTimeout");
    start(store.db, nativeSide([null]).port);
    await settle();
    const delays = spy.mock.calls.map((c) => c[1]);
    expect(delays).toContain(DAY + 300_000);
    expect(Math.max(...delays.filter((d): d is number => typeof d === "number"))).toBeLessThanOrEqual(2_147_483_647);
    spy.mockRestore();
  });
});

describe("a check's failures", () => {
  const recorded = () => metaDb(record({ lastAttemptAt: iso(START - 2 * DAY), lastSuccessfulCheckAt: iso(START - 2 * DAY), available: { version: "2.2.0", publishedAt: iso(START - DAY) } }));

  it("an unreachable release server keeps the recorded update and shows check-failed", async () => {
    const store = recorded();
    const side = nativeSide([() => Promise.reject({ code: "origins-unavailable", retryable: true })]);
    const { updater } = start(store.db, side.port);
    await settle();
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "check-failed" });
    expect(store.stored()).toMatchObject({ lastAttemptAt: iso(START), available: { version: "2.2.0" } });
    expect(updater.getState().persisted?.available?.version).toBe("2.2.0");
  });

  it("a policy refusal forgets it", async () => {
    const store = recorded();
    const side = nativeSide([() => Promise.reject({ code: "policy-denied", retryable: false })]);
    const { updater } = start(store.db, side.port);
    await settle();
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "policy-denied", severity: "none" });
    expect(store.stored()).toMatchObject({ lastAttemptAt: iso(START), lastSuccessfulCheckAt: iso(START - 2 * DAY), available: null });
  });

  it("equal versions give invalid-metadata and close that candidate", async () => {
    const store = recorded();
    const side = nativeSide([offer({ candidateId: "same", version: "2.1.0" })]);
    const { updater } = start(store.db, side.port);
    await settle();
    expect(updater.getState().error).toBe("invalid-metadata");
    expect(side.closed).toEqual(["same"]);
    expect(store.stored()?.available).toBeNull();
  });

  it.each([
    ["a wrong retryable", { code: "integrity-failed", retryable: true }, "invalid-metadata"],
    ["an expired candidate", { code: "candidate-expired", retryable: false }, "candidate-invalid"],
    ["an internal failure", { code: "internal", retryable: false }, "internal-error"],
  ])("%s shows %s", async (_name, rejection, code) => {
    const side = nativeSide([() => Promise.reject(rejection)]);
    const { updater } = start(metaDb().db, side.port);
    await settle();
    expect(updater.getState().error).toBe(code);
  });

  it("a record that cannot be written stops the check with state-write-failed", async () => {
    const store = metaDb();
    store.failWrites(true);
    const side = nativeSide([offer()]);
    const { updater } = start(store.db, side.port);
    await settle();
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "state-write-failed" });
    expect(side.checks()).toBe(0);
  });
});

const started = (n: number | null) => ({ event: "Started", data: { contentLength: n } });
const chunk = (n: number) => ({ event: "Progress", data: { chunkLength: n } });

describe("install", () => {
  async function offered(install: Parameters<typeof nativeSide>[1] = {}, checks: unknown[] = [offer()], over: Partial<StationUpdaterInputs> = {}) {
    const store = metaDb();
    const side = nativeSide(checks, install);
    const run = start(store.db, side.port, over);
    await settle();
    expect(run.updater.getState().persisted?.available?.version).toBe("2.2.0");
    return { store, side, ...run };
  }

  it("checks again, downloads with progress, installs and restarts", async () => {
    const { updater, side } = await offered({ messages: [started(100), chunk(60), { event: "Fallback", data: { from: "yandex", to: "github", reason: "http" } }, started(100), chunk(40), { event: "Finished" }] });
    const phases: string[] = [];
    updater.subscribe(() => phases.push(updater.getState().phase));
    await updater.install();
    expect(side.checks()).toBe(2);
    expect(side.closed).toEqual(["c-1", "c-1"]);
    expect(side.relaunched()).toBe(1);
    expect(updater.getState()).toMatchObject({ phase: "restarting", downloadedBytes: 100, totalBytes: 100, packageFallbackReason: "http", error: null });
    expect([...new Set(phases)]).toEqual(["checking", "downloading", "installing", "restarting"]);
  });

  it("a feed date in another form is the same target", async () => {
    const { updater, side } = await offered({ messages: [started(1), chunk(1), { event: "Finished" }] }, [offer({ publishedAt: "2026-03-01T12:00:00Z" })]);
    await updater.install();
    expect(side.relaunched()).toBe(1);
  });

  it("a changed release fails with target-changed", async () => {
    const { updater, side } = await offered({}, [offer(), offer({ candidateId: "c-2", version: "2.3.0" })]);
    await expect(updater.install()).rejects.toThrow("station update target changed");
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "target-changed", origin: null });
    expect(side.closed).toContain("c-2");
    expect(side.commands).not.toContain("station_update_download_and_install");
  });

  it("a broken progress sequence fails with invalid-metadata", async () => {
    const { updater, side } = await offered({ messages: [started(100), chunk(90), { event: "Finished" }] });
    await expect(updater.install()).rejects.toThrow("invalid station update progress");
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "invalid-metadata" });
    expect(side.relaunched()).toBe(0);
  });

  it("a failed installation shows install-failed", async () => {
    const { updater } = await offered({ messages: [started(1), chunk(1), { event: "Finished" }], result: () => Promise.reject({ code: "installation-failed", retryable: false }) });
    await expect(updater.install()).rejects.toThrow("station update request failed");
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "install-failed" });
  });

  it("during a shift publishes active-shift and changes nothing else", async () => {
    const { updater, side, store, set } = await offered();
    set({ activeShift: true });
    await settle();
    const before = { record: store.stored(), commands: side.commands.length };
    await expect(updater.install()).rejects.toThrow("active shift");
    await settle();
    expect(updater.getState()).toMatchObject({ phase: "idle", error: "active-shift" });
    expect(updater.getState().persisted?.available?.version).toBe("2.2.0");
    expect(store.stored()).toEqual(before.record);
    expect(side.commands.slice(before.commands)).not.toContain("station_update_download_and_install");
    expect(side.commands.slice(before.commands)).not.toContain("station_update_check");
  });

  it("a floor task id alone guards it too", async () => {
    const { updater, side } = await offered({}, [offer()], { activeShiftGuard: () => true });
    await expect(updater.install()).rejects.toThrow("active shift");
    expect(side.commands).not.toContain("station_update_download_and_install");
  });

  it("while a shift entry is under way it is refused", async () => {
    let blocked = false;
    const { updater } = await offered({}, [offer()], { updateOperationBlocked: () => blocked });
    blocked = true;
    await expect(updater.install()).rejects.toThrow("station update operation blocked");
  });

  it("with the centre closed it is cancelled", async () => {
    const { updater } = await offered({}, [offer()], { updateCenterVisible: false });
    await expect(updater.install()).rejects.toThrow("station update operation cancelled");
  });

  it("cancel mid-download closes the candidate and returns to idle with no error", async () => {
    const gate = new Promise<void>(() => undefined);
    const { updater, side } = await offered({ messages: [started(100), chunk(10)], gate });
    const installing = updater.install().catch((e: unknown) => e);
    await settle();
    expect(updater.getState()).toMatchObject({ phase: "downloading", downloadedBytes: 10, totalBytes: 100 });
    await updater.cancel();
    expect(await installing).toMatchObject({ message: "station update operation cancelled" });
    expect(updater.getState()).toMatchObject({ phase: "idle", error: null, origin: null });
    expect(side.closed.at(-1)).toBe("c-1");
    expect(side.relaunched()).toBe(0);
  });

  it("the centre closing mid-download cancels it", async () => {
    const gate = new Promise<void>(() => undefined);
    const { updater, set } = await offered({ messages: [started(null)], gate });
    const installing = updater.install().catch((e: unknown) => e);
    await settle();
    set({ updateCenterVisible: false });
    await settle();
    expect(await installing).toBeInstanceOf(Error);
    expect(updater.getState().phase).toBe("idle");
  });

  it("with no recorded update does nothing", async () => {
    const side = nativeSide([null]);
    const { updater } = start(metaDb().db, side.port);
    await settle();
    await updater.install();
    expect(side.checks()).toBe(1);
  });

  it("a second install joins the first", async () => {
    const { updater, side } = await offered({ messages: [started(1), chunk(1), { event: "Finished" }] });
    await Promise.all([updater.install(), updater.install()]);
    expect(side.relaunched()).toBe(1);
  });
});
