// The port against a stand-in native side: answers, rejections and progress
// messages of every shape, checked before anyone sees them.
import { describe, expect, it } from "vitest";
import { createStationUpdaterPort, type ProgressChannel } from "./port";
import { canonicalPublishedAt, InvalidUpdateMessageError, StationUpdaterCommandError, type ProgressMessage } from "./wire";

const NOW = Date.parse("2026-03-02T12:00:00.000Z");

const answer = (over: Record<string, unknown> = {}) => ({
  candidateId: "c-1",
  currentVersion: "2.1.0",
  version: "2.2.0",
  publishedAt: "2026-03-01T10:00:00.000Z",
  selectedOrigin: "yandex",
  fallbackReason: null,
  ...over,
});

interface Call {
  command: string;
  args?: Record<string, unknown>;
}

// A native side that answers the check with `check`, sends `messages` on the
// install's channel and then answers it with `install`.
function nativeSide(options: { check?: () => unknown; messages?: unknown[]; install?: () => unknown; close?: () => unknown }) {
  const calls: Call[] = [];
  let deliver: (message: unknown) => void = () => undefined;
  const openChannel = (onMessage: (message: unknown) => void): ProgressChannel => {
    deliver = onMessage;
    return { argument: { $channel: 7 }, close: () => (deliver = () => undefined) };
  };
  const invoke = async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    switch (command) {
      case "station_update_check":
        return options.check ? options.check() : answer();
      case "station_update_close":
        return options.close ? options.close() : null;
      case "station_update_download_and_install":
        for (const m of options.messages ?? []) deliver(m);
        return options.install ? options.install() : null;
      default:
        return null;
    }
  };
  const port = createStationUpdaterPort({ invoke, openChannel, now: () => NOW });
  const closes = () => calls.filter((c) => c.command === "station_update_close").map((c) => (c.args?.request as { candidateId: string }).candidateId);
  return { port, calls, closes };
}

const reject = (value: unknown) => () => Promise.reject(value);

describe("the check answer", () => {
  it("turns a good answer into a candidate, with the date in its canonical form", async () => {
    const { port, calls } = nativeSide({ check: () => answer({ publishedAt: "2026-03-01T10:00:00Z" }) });
    const candidate = await port.check();
    expect(calls[0]).toEqual({ command: "station_update_check", args: undefined });
    expect(candidate).toMatchObject({ currentVersion: "2.1.0", version: "2.2.0", publishedAt: "2026-03-01T10:00:00.000Z", origin: "yandex", fallbackReason: null });
  });

  it("answers null for no update", async () => {
    expect(await nativeSide({ check: () => null }).port.check()).toBeNull();
  });

  const refused: [string, Record<string, unknown> | unknown][] = [
    ["equal versions", answer({ version: "2.1.0" })],
    ["an older version", answer({ version: "2.0.9" })],
    ["beta against stable", answer({ version: "2.2.0-beta.1" })],
    ["a version with a leading zero", answer({ version: "2.02.0" })],
    ["a version beyond safe integers", answer({ version: "99999999999999999.0.0" })],
    ["yandex with a reason", answer({ fallbackReason: "primary-unavailable" })],
    ["an unknown reason", answer({ selectedOrigin: "github", fallbackReason: "because" })],
    ["an unknown origin", answer({ selectedOrigin: "gitlab" })],
    ["an extra key", answer({ notes: "x" })],
    ["a missing key", (() => { const a: Record<string, unknown> = answer(); delete a.fallbackReason; return a; })()],
    ["a date that is no date", answer({ publishedAt: "yesterday" })],
    ["a date of 30 February", answer({ publishedAt: "2026-02-30T10:00:00Z" })],
    ["a date 6 minutes ahead", answer({ publishedAt: new Date(NOW + 360_000).toISOString() })],
    ["a candidate id of 129 bytes", answer({ candidateId: "x".repeat(129) })],
    ["a candidate id of the wrong type", answer({ candidateId: 5 })],
    ["an array", [answer()]],
    ["a text", "2.2.0"],
    ["a number for a version", answer({ version: 2 })],
    ["a deeply nested version", answer({ version: JSON.parse("[".repeat(5000) + "]".repeat(5000)) })],
    ["a 4 MB candidate id", answer({ candidateId: "x".repeat(4 << 20) })],
    ["a 4 MB date", answer({ publishedAt: "2026-03-01T10:00:00Z".padEnd(4 << 20, "0") })],
    ["an object with a prototype", Object.assign(Object.create({ inherited: true }), answer())],
  ];
  it.each(refused)("%s is invalid metadata", async (_name, value) => {
    const { port } = nativeSide({ check: () => value });
    await expect(port.check()).rejects.toEqual(new InvalidUpdateMessageError("result"));
  });

  it("closes the candidate of a refused answer that carried a valid id", async () => {
    const { port, closes } = nativeSide({ check: () => answer({ candidateId: "c-equal", version: "2.1.0" }) });
    await expect(port.check()).rejects.toThrow("invalid station update result");
    expect(closes()).toEqual(["c-equal"]);
  });

  it("closes nothing for an answer without a usable id, and ignores a failing close", async () => {
    const noId = nativeSide({ check: () => answer({ candidateId: "" }) });
    await expect(noId.port.check()).rejects.toThrow("invalid station update result");
    expect(noId.closes()).toEqual([]);
    const failing = nativeSide({ check: () => answer({ version: "1.0.0" }), close: reject({ code: "internal", retryable: false }) });
    await expect(failing.port.check()).rejects.toThrow("invalid station update result");
  });

  it("accepts a date 5 minutes ahead, in any RFC 3339 form the native side accepts", async () => {
    for (const [text, canonical] of [
      [new Date(NOW + 300_000).toISOString(), new Date(NOW + 300_000).toISOString()],
      ["2026-03-01t12:00:00.5+02:00", "2026-03-01T10:00:00.500Z"],
      ["2026-03-01 10:00:00z", "2026-03-01T10:00:00.000Z"],
      ["2026-03-01T09:59:60Z", "2026-03-01T09:59:59.000Z"],
    ]) {
      const { port } = nativeSide({ check: () => answer({ publishedAt: text }) });
      expect((await port.check())?.publishedAt).toBe(canonical);
    }
  });
});

describe("rejections", () => {
  const good: [string, boolean, string][] = [
    ["origins-unavailable", true, "origins-unavailable"],
    ["policy-denied", false, "policy-denied"],
    ["candidate-expired", false, "candidate-expired"],
    ["internal", false, "internal"],
  ];
  it.each(good)("%s with retryable %s becomes the command error", async (code, retryable) => {
    const { port } = nativeSide({ check: reject({ code, retryable }) });
    const error = await port.check().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(StationUpdaterCommandError);
    expect(error).toMatchObject({ name: "StationUpdaterCommandError", message: "station update request failed", code, retryable });
  });

  const bad: [string, unknown][] = [
    ["a wrong retryable", { code: "policy-denied", retryable: true }],
    ["origins-unavailable not retryable", { code: "origins-unavailable", retryable: false }],
    ["an unknown code", { code: "teapot", retryable: false }],
    ["an extra key", { code: "internal", retryable: false, message: "x" }],
    ["a text", "network down"],
    ["null", null],
    ["a retryable text", { code: "internal", retryable: "false" }],
  ];
  it.each(bad)("%s is invalid metadata of kind error", async (_name, value) => {
    const { port } = nativeSide({ check: reject(value) });
    await expect(port.check()).rejects.toEqual(new InvalidUpdateMessageError("error"));
  });
});

const started = (contentLength: number | null) => ({ event: "Started", data: { contentLength } });
const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });
const fallback = (reason = "http") => ({ event: "Fallback", data: { from: "yandex", to: "github", reason } });
const finished = { event: "Finished" };

async function install(messages: unknown[], result: () => unknown = () => null) {
  const side = nativeSide({ messages, install: result });
  const candidate = (await side.port.check())!;
  const seen: ProgressMessage[] = [];
  const outcome = await candidate.downloadAndInstall((m) => seen.push(m)).then(
    () => "ok",
    (e: unknown) => e,
  );
  return { outcome, seen, side };
}

describe("progress", () => {
  const accepted: [string, unknown[]][] = [
    ["Started 100, Progress 60, Fallback, Started 100, Progress 40, Finished", [started(100), chunk(60), fallback(), started(100), chunk(40), finished]],
    ["an unknown length", [started(null), chunk(1), chunk(5), finished]],
    ["the length learnt after the fallback", [started(null), chunk(10), fallback("timeout"), started(30), chunk(20), finished]],
    ["a fallback before any byte", [started(null), fallback("network"), started(null), chunk(3), finished]],
  ];
  it.each(accepted)("accepts %s and hands every message on", async (_name, messages) => {
    const { outcome, seen, side } = await install(messages);
    expect(outcome).toBe("ok");
    expect(seen).toEqual(messages);
    const call = side.calls.find((c) => c.command === "station_update_download_and_install")!;
    expect(call.args).toEqual({ request: { candidateId: "c-1" }, progress: { $channel: 7 } });
  });

  const refused: [string, unknown[]][] = [
    ["a second Fallback", [started(100), chunk(60), fallback(), started(100), fallback(), chunk(40), finished]],
    ["Finished at 90 of 100", [started(100), chunk(90), finished]],
    ["anything after Finished", [started(1), chunk(1), finished, chunk(1)]],
    ["two Started before a fallback", [started(10), started(10), chunk(10), finished]],
    ["a peer Started after peer progress", [started(100), chunk(10), fallback(), chunk(10), started(100), chunk(80), finished]],
    ["a peer length other than the known one", [started(100), chunk(10), fallback(), started(99), chunk(89), finished]],
    ["a length below the bytes so far", [started(null), chunk(10), fallback(), started(5), finished]],
    ["a fallback once the length was reached", [started(10), chunk(10), fallback(), started(10), finished]],
    ["progress before Started", [chunk(1), started(1), finished]],
    ["progress beyond the length", [started(10), chunk(11), finished]],
    ["bytes beyond the package limit", [started(null), chunk(536_870_912), chunk(1), finished]],
    ["Finished without a byte", [started(null), finished]],
    ["Finished without Started", [finished]],
    ["a zero chunk", [started(null), chunk(0), finished]],
    ["a fractional chunk", [started(null), chunk(1.5), finished]],
    ["a zero length", [started(0), finished]],
    ["a text length", [{ event: "Started", data: { contentLength: "10" } }, finished]],
    ["an extra key", [{ event: "Started", data: { contentLength: 1 }, at: 1 }, chunk(1), finished]],
    ["Finished with data", [started(1), chunk(1), { event: "Finished", data: {} }]],
    ["a fallback the other way", [started(1), { event: "Fallback", data: { from: "github", to: "yandex", reason: "http" } }, finished]],
    ["an unknown fallback reason", [started(1), fallback("dns"), finished]],
    ["an unknown event", [started(1), { event: "Paused", data: {} }, chunk(1), finished]],
    ["no Finished", [started(2), chunk(2)]],
  ];
  it.each(refused)("refuses %s with invalid progress and closes the candidate", async (_name, messages) => {
    const { outcome, side } = await install(messages);
    expect(outcome).toEqual(new InvalidUpdateMessageError("progress"));
    if (messages.length > 2) expect(side.closes()).toContain("c-1");
  });

  it("stops handing on messages after the first bad one", async () => {
    const { seen } = await install([started(10), chunk(11), chunk(5), finished]);
    expect(seen).toEqual([started(10)]);
  });

  it("refuses an answer other than null after Finished", async () => {
    const { outcome } = await install([started(1), chunk(1), finished], () => ({ ok: true }));
    expect(outcome).toEqual(new InvalidUpdateMessageError("progress"));
  });

  it("ends a rejected install with its progress error when one was recorded, else with the command's error", async () => {
    const broken = await install([started(1), chunk(2)], () => Promise.reject({ code: "installation-failed", retryable: false }));
    expect(broken.outcome).toEqual(new InvalidUpdateMessageError("progress"));
    const plain = await install([started(1)], () => Promise.reject({ code: "integrity-failed", retryable: false }));
    expect(plain.outcome).toMatchObject({ code: "integrity-failed" });
  });
});

describe("the end of the program", () => {
  it("after Finished, a transport that breaks is the program ending: the install never settles", async () => {
    const side = nativeSide({ messages: [started(1), chunk(1), finished], install: () => Promise.reject(new TypeError("Failed to fetch")) });
    const candidate = (await side.port.check())!;
    const settled = await Promise.race([candidate.downloadAndInstall(() => undefined).then(() => "settled", () => "settled"), new Promise((r) => setTimeout(() => r("pending"), 50))]);
    expect(settled).toBe("pending");
  });

  it("before Finished, a broken transport is invalid metadata of kind error", async () => {
    const { outcome } = await install([started(2), chunk(1)], () => Promise.reject(new TypeError("Failed to fetch")));
    expect(outcome).toBeInstanceOf(InvalidUpdateMessageError);
    expect(outcome).toMatchObject({ message: "invalid station update error" });
  });
});

describe("the candidate's close", () => {
  it("closes once however often it is asked, and wants a null answer", async () => {
    const { port, closes } = nativeSide({});
    const candidate = (await port.check())!;
    await Promise.all([candidate.close(), candidate.close()]);
    expect(closes()).toEqual(["c-1"]);
    const odd = nativeSide({ close: () => "closed" });
    await expect((await odd.port.check())!.close()).rejects.toEqual(new InvalidUpdateMessageError("result"));
  });
});

describe("release dates", () => {
  it.each([
    ["2026-03-01T10:00:00Z", "2026-03-01T10:00:00.000Z"],
    ["2026-03-01T10:00:00.123456Z", "2026-03-01T10:00:00.123Z"],
    ["2026-03-01T01:30:00-02:30", "2026-03-01T04:00:00.000Z"],
    ["0050-01-01T00:00:00Z", "0050-01-01T00:00:00.000Z"],
    ["2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"],
    ["2026-02-29T00:00:00Z", null],
    ["2026-03-01T24:00:00Z", null],
    ["2026-03-01T10:00:00", null],
    ["2026-03-01T10:00:00+2:00", null],
    ["2026-03-01T10:00:00.Z", null],
    ["\uD800", null],
    ["2026-03-01T10:00:00Z".padEnd(100, "0"), null],
  ])("%s reads as %s", (text, canonical) => {
    expect(canonicalPublishedAt(text)).toBe(canonical);
  });
});
